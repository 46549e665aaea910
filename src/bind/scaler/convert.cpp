#include "bind/scaler/convert.h"

#include "bind/interop.h"

#include <pybind11/numpy.h>

#include <string>
#include <utility>

namespace rq::bind::scaler {

constexpr const char* kSharedLimits = "overall";

bool is_series(py::handle data) { return py::isinstance(data, root_global("pd").attr("Series")); }

// Limits are matched to columns by name, so every column needs a name of its own.
py::list column_names(py::handle data) {
    py::list names;
    if (is_series(data)) {
        py::object name = data.attr("name");
        names.append(name.is_none() ? py::object(py::int_(0)) : name);
        return names;
    }
    names = py::list(data.attr("columns"));
    if (py::len(py::set(names)) != py::len(names)) {
        throw py::value_error("the table has columns of the same name; limits are kept per column name");
    }
    return names;
}

Table as_table(py::handle data) {
    Table t;
    t.source = py::reinterpret_borrow<py::object>(data);
    t.is_series = is_series(data);
    t.index = data.attr("index");
    t.columns = column_names(data);
    t.cells = strided_values(data);
    return t;
}

// Symbols of the rows: index level 1, one per row.
Groups sorted_row_symbols(py::handle index, std::size_t rows) {
    Groups symbols = sorted_groups(index.attr("get_level_values")(1));
    if (symbols.codes.size() != rows) {
        throw py::value_error("the index has " + std::to_string(symbols.codes.size()) + " symbols for " +
                              std::to_string(rows) + " rows");
    }
    return symbols;
}

// A 2-d array of limits as a column-major float64 view (copies only when needed).
HeldView limits_view(py::handle limits) {
    auto arr = f_array<double>(limits);
    if (arr.ndim() != 2) throw py::value_error("limits must be two-dimensional");
    return column_major_values(arr);
}

// The table form of `data`: a series becomes its one-column table.
py::object table_object(const Table& t) { return t.is_series ? t.source.attr("to_frame")() : t.source; }

py::object rebuild(const Table& t, std::vector<double>&& values) {
    return make_like(t.source, std::move(values), t.cells.rows, t.cells.cols);
}

// Every axis of length one dropped from the table form: one column gives a series named by
// it, one row of several columns a series over the column names, one cell the bare number.
py::object squeeze(const Table& t, const py::object& result) {
    return (t.is_series ? result.attr("to_frame")() : result).attr("squeeze")();
}

py::dict rows_to_dict(const std::vector<py::object>& rows, const py::list& columns,
                      const std::function<py::object(std::size_t, std::size_t)>& cell) {
    py::dict out;
    for (std::size_t g = 0; g < rows.size(); ++g) {
        py::dict inner;
        for (std::size_t j = 0; j < columns.size(); ++j) inner[columns[j]] = cell(g, j);
        out[rows[g]] = inner;
    }
    return out;
}

py::dict as_dict(py::handle obj, const char* what) {
    if (!py::isinstance<py::dict>(obj)) {
        throw py::type_error(std::string(what) + " must be a dict, not " +
                             py::cast<std::string>(py::type::of(obj).attr("__name__")));
    }
    return py::reinterpret_borrow<py::dict>(obj);
}

// Position of each column name among the data's columns.
py::dict column_positions(const py::list& columns) {
    py::dict pos;
    for (std::size_t j = 0; j < columns.size(); ++j) pos[columns[j]] = py::int_(j);
    return pos;
}

// Limits of the data's columns from one row of the statistics, by name; `has_limit`
// marks the columns the row has a limit for, `unknown` keeps a name the data lacks.
void read_limit_row(py::handle row, const py::dict& pos, double* out, std::vector<char>& has_limit,
                    py::object& unknown) {
    for (auto cell : as_dict(row, "a row of scaler limits")) {
        if (!pos.contains(cell.first)) {
            if (!unknown) unknown = py::reinterpret_borrow<py::object>(cell.first);
            continue;
        }
        const auto j = py::cast<std::size_t>(pos[cell.first]);
        out[j] = py::cast<double>(cell.second);
        has_limit[j] = 1;
    }
}

LimitTable limit_table(py::handle mapping, const Groups& symbols, const py::list& columns) {
    const py::dict rows = as_dict(mapping, "scaler limits");
    const py::dict pos = column_positions(columns);
    LimitTable t;
    t.cols = columns.size();
    t.values.assign(symbols.count() * t.cols, core::common::kNaN);
    std::vector<char> has_limit(t.cols, 0);
    py::object unknown;
    std::size_t s = 0;
    for (auto sym : symbols.uniques) {
        if (!rows.contains(sym)) {
            // Shared limits sit under "overall" alone, which the training run gives every symbol.
            if (rows.contains(kSharedLimits)) {
                throw py::key_error("symbol " + py::repr(sym).cast<std::string>() +
                                    " has no scaler limits: these were fitted with is_limits_shared and sit under "
                                    "'overall' alone; give each symbol of the data those limits");
            }
            refuse_unseen_symbol(sym, "scaler limits");
        }
        read_limit_row(rows[sym], pos, t.values.data() + s * t.cols, has_limit, unknown);
        ++s;
    }
    if (s == 0) return t;  // no rows: nothing to look up
    for (std::size_t j = 0; j < t.cols; ++j) {
        if (!has_limit[j]) throw py::key_error("no limits for column " + py::repr(columns[j]).cast<std::string>());
    }
    if (unknown) {
        throw py::value_error("limits of column " + py::repr(unknown).cast<std::string>() +
                              ", which the data does not have");
    }
    return t;
}

// One row of limits per row of data, picked by symbol.
py::array pick_limit_rows(py::handle mapping, const Groups& symbols, const py::list& columns) {
    const LimitTable table = limit_table(mapping, symbols, columns);
    const std::size_t cols = table.cols, n = symbols.codes.size();
    std::vector<double> out(n * cols);
    for (std::size_t j = 0; j < cols; ++j) {
        double* dst = out.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = table.values[static_cast<std::size_t>(symbols.codes[i]) * cols + j];
        }
    }
    return owned_matrix(std::move(out), n, cols);
}

void check_limit_shape(std::size_t rows, std::size_t cols, const Table& t) {
    if (rows != t.cells.rows || cols != t.cells.cols) {
        throw py::value_error("limits of shape (" + std::to_string(rows) + ", " + std::to_string(cols) +
                              ") do not match data of shape (" + std::to_string(t.cells.rows) + ", " +
                              std::to_string(t.cells.cols) + ")");
    }
}

}  // namespace rq::bind::scaler
