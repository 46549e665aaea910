// Body of the `scaler` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"
#include "bind/groups.h"
#include "bind/interop.h"
#include "core/common/numeric.h"
#include "core/scaler/limits.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind {

namespace {

namespace scaler = core::scaler;

// A table or series seen as a column-major float64 table.
struct Table {
    py::object source;  // the caller's object
    bool is_series = false;
    py::object index;
    py::list columns;  // a series' one column is its name (0 when it has none)
    core::common::ConstView cells;
    py::object owner;  // keeps the cells' buffer alive
};

// The values of a table or series as float64 cells in their own memory order (a copy
// only when they are not float64 already, or not laid out in whole doubles).
core::common::ConstView cells_of(py::handle data, py::object& owner) {
    py::object values = data.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("copy") = false);
    auto arr = py::array_t<double>::ensure(values);
    if (!arr) throw py::error_already_set();
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    for (py::ssize_t k = 0; k < arr.ndim(); ++k) {
        if (arr.strides(k) % item != 0) {
            arr = c_array<double>(arr.attr("copy")());
            break;
        }
    }
    const core::common::ConstView c{arr.data(), arr.ndim() > 0 ? static_cast<std::size_t>(arr.shape(0)) : 0,
                                    arr.ndim() > 1 ? static_cast<std::size_t>(arr.shape(1)) : 1,
                                    arr.ndim() > 0 ? arr.strides(0) / item : 1,
                                    arr.ndim() > 1 ? arr.strides(1) / item : 0};
    owner = std::move(arr);
    return c;
}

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
    t.cells = cells_of(data, t.owner);
    return t;
}

// Symbols of the rows: index level 1, one per row.
Groups row_symbols(py::handle index, std::size_t rows) {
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

// ---- fitting -------------------------------------------------------------------------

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

// The statistics' row keys: "overall", or each symbol in ascending order.
std::vector<py::object> stats_rows(bool shared, const Groups& symbols) {
    std::vector<py::object> rows;
    if (shared) {
        rows.push_back(py::str("overall"));
    } else {
        for (auto u : symbols.uniques) rows.push_back(py::reinterpret_borrow<py::object>(u));
    }
    return rows;
}

py::dict fixed_stats(py::handle vlimits, const std::vector<py::object>& rows, const py::list& columns) {
    py::object lo = vlimits[py::int_(0)], hi = vlimits[py::int_(1)];
    py::dict stats;
    stats["lower"] = rows_to_dict(rows, columns, [&](std::size_t, std::size_t) { return lo; });
    stats["upper"] = rows_to_dict(rows, columns, [&](std::size_t, std::size_t) { return hi; });
    return stats;
}

py::dict quantile_stats(py::handle qlimits, const Table& t, const Groups& symbols, bool shared,
                        const std::vector<py::object>& rows) {
    const double q_lo = py::cast<double>(qlimits[py::int_(0)]);
    const double q_hi = py::cast<double>(qlimits[py::int_(1)]);
    // Limits fitted at a lower level above the upper one would cross, and clipping between them
    // would give every value the same bound.
    if (q_lo > q_hi) {
        throw py::value_error("qlimits: the lower level " + py::str(qlimits[py::int_(0)]).cast<std::string>() +
                              " is above the upper level " + py::str(qlimits[py::int_(1)]).cast<std::string>());
    }
    const std::size_t n = t.cells.rows, cols = t.cells.cols, ng = rows.size();
    std::vector<std::int64_t> zeros;
    const std::int64_t* codes = symbols.codes.data();
    if (shared) {
        zeros.assign(n, 0);
        codes = zeros.data();
    }
    scaler::GroupIndex index = scaler::bucket_rows(codes, n, ng);
    std::vector<double> lower(ng * cols), upper(ng * cols);  // group-major per column
    for (std::size_t j = 0; j < cols; ++j) {
        scaler::fit_column_limits(t.cells, j, index, q_lo, q_hi, lower.data() + j * ng, upper.data() + j * ng);
    }
    auto at = [ng](const std::vector<double>& v) {
        return [&v, ng](std::size_t g, std::size_t j) -> py::object { return py::float_(v[j * ng + g]); };
    };
    py::dict stats;
    stats["lower"] = rows_to_dict(rows, t.columns, at(lower));
    stats["upper"] = rows_to_dict(rows, t.columns, at(upper));
    return stats;
}

py::dict fit_stats(py::handle self, py::handle data) {
    py::object vlimits = self.attr("vlimits");
    py::object qlimits = self.attr("qlimits");
    const bool shared = is_truthy(self.attr("is_limits_shared"));
    Table t = as_table(data);
    Groups symbols = row_symbols(t.index, t.cells.rows);
    const std::vector<py::object> rows = stats_rows(shared, symbols);
    if (is_truthy(vlimits)) return fixed_stats(vlimits, rows, t.columns);
    return quantile_stats(qlimits, t, symbols, shared, rows);
}

// ---- limits of the rows --------------------------------------------------------------

// Limits of each distinct symbol of the data, one row per symbol of `symbols` and one
// column per column of the data, matched by name. A symbol without a row, or a column
// that none of the symbols' rows has a limit for, fails the lookup; limits of a column
// the data lacks are refused; a column missing from some rows only reads NaN there (no
// limit on that side).
struct LimitTable {
    std::vector<double> values;  // row-major, symbols x columns
    std::size_t cols = 0;
};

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
            throw py::key_error("[" + py::repr(sym).cast<std::string>() + "] not in index");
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

py::tuple prepare_lower_and_upper(py::handle stats, py::handle data) {
    Groups symbols = row_symbols(data.attr("index"), py::len(data));
    const py::list columns = column_names(data);
    py::array lower = pick_limit_rows(stats[py::str("lower")], symbols, columns);
    py::array upper = pick_limit_rows(stats[py::str("upper")], symbols, columns);
    return py::make_tuple(lower, upper);
}

// ---- transforms ----------------------------------------------------------------------

// The library's own prepare_lower_and_upper, set once the class exists.
PyObject* own_prepare = nullptr;

void check_limit_shape(std::size_t rows, std::size_t cols, const Table& t) {
    if (rows != t.cells.rows || cols != t.cells.cols) {
        throw py::value_error("limits of shape (" + std::to_string(rows) + ", " + std::to_string(cols) +
                              ") do not match data of shape (" + std::to_string(t.cells.rows) + ", " +
                              std::to_string(t.cells.cols) + ")");
    }
}

struct TanhScales {
    double inner = 1.0;
    double outer = 1.0;
};

// Limits looked up per symbol in place, without spelling out a limit for every cell.
void transform_by_symbol(const Table& t, py::handle stats, std::optional<TanhScales> tanh, double* out) {
    Groups symbols = row_symbols(t.index, t.cells.rows);
    const LimitTable lower = limit_table(stats[py::str("lower")], symbols, t.columns);
    const LimitTable upper = limit_table(stats[py::str("upper")], symbols, t.columns);
    const std::int64_t* codes = symbols.codes.data();
    if (tanh) {
        scaler::tanh_by_group(t.cells, codes, lower.values.data(), upper.values.data(), tanh->inner, tanh->outer, out);
    } else {
        scaler::clip_by_group(t.cells, codes, lower.values.data(), upper.values.data(), out);
    }
}

// Limits of every cell, as an override of prepare_lower_and_upper returns them.
void transform_by_cell(const Table& t, py::handle limits, std::optional<TanhScales> tanh, double* out) {
    HeldView lower = limits_view(limits[py::int_(0)]);
    HeldView upper = limits_view(limits[py::int_(1)]);
    check_limit_shape(lower.rows, lower.cols, t);
    check_limit_shape(upper.rows, upper.cols, t);
    if (tanh) {
        scaler::tanh_cells(t.cells, lower.data, upper.data, tanh->inner, tanh->outer, out);
    } else {
        scaler::clip_cells(t.cells, lower.data, upper.data, out);
    }
}

// Clip (no scales) or tanh transform of a table or series.
py::object transform_lower_upper(py::handle self, py::handle stats, py::handle data, std::optional<TanhScales> tanh) {
    Table t = as_table(data);
    std::vector<double> out(t.cells.rows * t.cells.cols);
    py::object prepare = self.attr("prepare_lower_and_upper");
    if (prepare.ptr() == own_prepare) {
        transform_by_symbol(t, stats, tanh, out.data());
    } else {
        transform_by_cell(t, prepare(stats, table_object(t)), tanh, out.data());
    }
    return squeeze(t, rebuild(t, std::move(out)));
}

void init_lower_upper(py::handle self, py::object vlimits, py::object qlimits, py::object is_limits_shared) {
    self.attr("vlimits") = std::move(vlimits);
    self.attr("qlimits") = std::move(qlimits);
    self.attr("is_limits_shared") = std::move(is_limits_shared);
}

// ---- definitions ---------------------------------------------------------------------

void define_identity_scaler(Body& body) {
    body.class_("Scaler")
        .method("Scaler.__init__(self)", [](py::handle) {})
        .method("Scaler.calculate_scaler_stats_dict(self, data)", [](py::handle, py::handle) { return py::dict(); })
        .method("Scaler.transform_data(self, scaler_stats_dict, data)",
                [](py::handle, py::handle, py::handle data) -> py::object {
                    return data.attr("copy")(py::arg("deep") = true);
                })
        .method("Scaler.calculate_scaled_data(self, scaler_stats_dict, raw_train, raw_test)",
                [](py::handle self, py::handle stats, py::handle raw_train, py::handle raw_test) {
                    py::object train = self.attr("transform_data")(stats, raw_train);
                    py::object test = self.attr("transform_data")(stats, raw_test);
                    return py::make_tuple(train, test);
                })
        .done();
}

void define_lower_upper_scalers(Body& body) {
    py::object lower_upper =
        body.class_("LowerUpperScaler", "Scaler")
            .method("LowerUpperScaler.__init__(self, vlimits, qlimits, is_limits_shared)", &init_lower_upper)
            .static_method("LowerUpperScaler.prepare_lower_and_upper(scaler_stats_dict, data)",
                           &prepare_lower_and_upper)
            .method("LowerUpperScaler.calculate_scaler_stats_dict(self, data)", &fit_stats)
            .done();
    own_prepare = py::object(lower_upper.attr("prepare_lower_and_upper")).release().ptr();  // kept for the process

    body.class_("ClipScaler", "LowerUpperScaler")
        .method("ClipScaler.__init__(self, vlimits, qlimits, is_limits_shared)", &init_lower_upper)
        .method("ClipScaler.transform_data(self, scaler_stats_dict, data)",
                [](py::handle self, py::handle stats, py::handle data) {
                    return transform_lower_upper(self, stats, data, std::nullopt);
                })
        .done();

    body.class_("TanhScaler", "LowerUpperScaler")
        .method("TanhScaler.__init__(self, vlimits, qlimits, is_limits_shared, inner_scale, outer_scale)",
                [](py::handle self, py::object vlimits, py::object qlimits, py::object shared, py::object inner,
                   py::object outer) {
                    init_lower_upper(self, std::move(vlimits), std::move(qlimits), std::move(shared));
                    self.attr("inner_scale") = std::move(inner);
                    self.attr("outer_scale") = std::move(outer);
                })
        .method("TanhScaler.transform_data(self, scaler_stats_dict, data)",
                [](py::handle self, py::handle stats, py::handle data) {
                    TanhScales scales;
                    scales.inner = py::cast<double>(self.attr("inner_scale"));
                    scales.outer = py::cast<double>(self.attr("outer_scale"));
                    return transform_lower_upper(self, stats, data, scales);
                })
        .done();
}

void define_setup_scaler(Body& body) {
    body.def("setup_scaler(scaler_sub_params)", [](py::handle p) {
        py::object name = p[py::str("name")];
        py::object vlimits = p[py::str("vlimits")];
        py::object qlimits = p[py::str("qlimits")];
        py::object shared = p[py::str("is_limits_shared")];
        py::object inner = p[py::str("inner_scale")];
        py::object outer = p[py::str("outer_scale")];
        py::object ns = root_global("_scaler");
        py::object made;
        if (!is_truthy(name)) {
            made = ns.attr("Scaler")();
        } else if (py::str("clip").equal(name)) {
            made = ns.attr("ClipScaler")(vlimits, qlimits, shared);
        } else if (py::str("tanh").equal(name)) {
            made = ns.attr("TanhScaler")(vlimits, qlimits, shared, inner, outer);
        } else {
            throw py::value_error("only support clip and tanh");
        }
        return py::make_tuple(made.attr("calculate_scaler_stats_dict"), made.attr("calculate_scaled_data"));
    });
}

}  // namespace

void body_scaler(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("scaler");
    define_identity_scaler(body);
    define_lower_upper_scalers(body);
    define_setup_scaler(body);
}

}  // namespace rq::bind
