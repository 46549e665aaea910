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

// A table or series seen as a column-major float64 table.
struct Table {
    py::object source;  // the caller's object
    bool is_series = false;
    py::object index;
    py::object columns;
    core::scaler::Cells cells;
    py::object owner;  // keeps the cells' buffer alive
};

// The values of a table or series as float64 cells in their own memory order (a copy
// only when they are not float64 already).
core::scaler::Cells cells_of(py::handle data, py::object& owner) {
    py::object values = data.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("copy") = false);
    auto arr = py::array_t<double>::ensure(values);
    if (!arr) throw py::error_already_set();
    core::scaler::Cells c;
    c.data = arr.data();
    c.rows = arr.ndim() > 0 ? static_cast<std::size_t>(arr.shape(0)) : 0;
    c.cols = arr.ndim() > 1 ? static_cast<std::size_t>(arr.shape(1)) : 1;
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    c.row_step = arr.ndim() > 0 ? arr.strides(0) / item : 1;
    c.col_step = arr.ndim() > 1 ? arr.strides(1) / item : 0;
    owner = std::move(arr);
    return c;
}

Table as_table(py::handle data) {
    Table t;
    t.source = py::reinterpret_borrow<py::object>(data);
    t.is_series = py::isinstance(data, root_global("pd").attr("Series"));
    t.index = data.attr("index");
    if (t.is_series) {
        py::object name = data.attr("name");
        py::list cols;
        cols.append(name.is_none() ? py::object(py::int_(0)) : name);
        t.columns = root_global("pd").attr("Index")(cols);
    } else {
        t.columns = data.attr("columns");
    }
    t.cells = cells_of(data, t.owner);
    return t;
}

// A 2-d array of limits as a column-major float64 view (copies only when needed).
ColumnMajorView limits_view(py::handle limits) {
    auto arr = f_array<double>(limits);
    if (arr.ndim() != 2) throw py::value_error("limits must be two-dimensional");
    return column_major_values(arr);
}

// The table form of `data`: a series becomes its one-column table.
py::object table_object(const Table& t) {
    return t.is_series ? t.source.attr("to_frame")() : t.source;
}

py::object rebuild(const Table& t, std::vector<double>&& values) {
    return make_like(t.source, std::move(values), t.cells.rows, t.cells.cols);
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

py::dict fit_stats(py::handle self, py::handle data) {
    py::object vlimits = self.attr("vlimits");
    py::object qlimits = self.attr("qlimits");
    const bool shared = is_truthy(self.attr("is_limits_shared"));
    Table t = as_table(data);
    Groups groups = sorted_groups(t.index.attr("get_level_values")(1));
    py::list columns(t.columns);

    std::vector<py::object> rows;
    if (shared) {
        rows.push_back(py::str("overall"));
    } else {
        for (auto u : groups.uniques) rows.push_back(py::reinterpret_borrow<py::object>(u));
    }

    py::dict stats;
    if (is_truthy(vlimits)) {
        py::object lo = vlimits[py::int_(0)], hi = vlimits[py::int_(1)];
        stats["lower"] = rows_to_dict(rows, columns, [&](std::size_t, std::size_t) { return lo; });
        stats["upper"] = rows_to_dict(rows, columns, [&](std::size_t, std::size_t) { return hi; });
        return stats;
    }
    const double q_lo = py::cast<double>(qlimits[py::int_(0)]);
    const double q_hi = py::cast<double>(qlimits[py::int_(1)]);
    const std::size_t n = t.cells.rows, cols = t.cells.cols, ng = rows.size();
    std::vector<std::int64_t> zeros;
    const std::int64_t* codes = groups.codes.data();
    if (shared) {
        zeros.assign(n, 0);
        codes = zeros.data();
    }
    core::scaler::GroupIndex index = core::scaler::bucket_rows(codes, n, ng);
    std::vector<double> lower(ng * cols), upper(ng * cols);  // group-major per column
    for (std::size_t j = 0; j < cols; ++j) {
        core::scaler::fit_column_limits(t.cells, j, index, q_lo, q_hi, lower.data() + j * ng, upper.data() + j * ng);
    }
    stats["lower"] = rows_to_dict(rows, columns, [&](std::size_t g, std::size_t j) { return py::float_(lower[j * ng + g]); });
    stats["upper"] = rows_to_dict(rows, columns, [&](std::size_t g, std::size_t j) { return py::float_(upper[j * ng + g]); });
    return stats;
}

// Limits of each distinct symbol of the data, one row per symbol of `symbols` and one
// column per inner key of `mapping` in order of first appearance (a missing key reads
// NaN). A symbol without a row fails the lookup.
struct LimitTable {
    std::vector<double> values;  // row-major, symbols x cols
    std::size_t cols = 0;
};

LimitTable limit_table(py::handle mapping, const Groups& symbols) {
    py::dict rows = py::reinterpret_borrow<py::dict>(mapping);
    py::dict col_pos;
    for (auto item : rows) {
        for (auto cell : py::reinterpret_borrow<py::dict>(item.second)) {
            if (!col_pos.contains(cell.first)) col_pos[cell.first] = py::int_(py::len(col_pos));
        }
    }
    LimitTable t;
    t.cols = py::len(col_pos);
    t.values.assign(symbols.count() * t.cols, core::common::kNaN);
    std::size_t s = 0;
    for (auto sym : symbols.uniques) {
        if (!rows.contains(sym)) {
            throw py::key_error("[" + py::repr(sym).cast<std::string>() + "] not in index");
        }
        for (auto cell : py::reinterpret_borrow<py::dict>(rows[sym])) {
            t.values[s * t.cols + py::cast<std::size_t>(col_pos[cell.first])] = py::cast<double>(cell.second);
        }
        ++s;
    }
    return t;
}

// One row of limits per row of data, picked by symbol.
py::array pick_limit_rows(py::handle mapping, const Groups& symbols, std::size_t n) {
    const LimitTable table = limit_table(mapping, symbols);
    const std::size_t cols = table.cols;
    std::vector<double> out(n * cols);
    for (std::size_t j = 0; j < cols; ++j) {
        double* dst = out.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) dst[i] = table.values[static_cast<std::size_t>(symbols.codes[i]) * cols + j];
    }
    return owned_matrix(std::move(out), n, cols);
}

py::tuple prepare_lower_and_upper(py::handle stats, py::handle data) {
    const std::size_t n = py::len(data);
    Groups symbols = sorted_groups(data.attr("index").attr("get_level_values")(1));
    return py::make_tuple(pick_limit_rows(stats[py::str("lower")], symbols, n),
                          pick_limit_rows(stats[py::str("upper")], symbols, n));
}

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

// Clip (no scales) or tanh transform of a table or series. With the library's own
// prepare_lower_and_upper the limits are looked up per symbol in place, without
// spelling out a limit for every cell; an override is called and its arrays used.
py::object transform_lower_upper(py::handle self, py::handle stats, py::handle data,
                                 std::optional<TanhScales> tanh) {
    Table t = as_table(data);
    std::vector<double> out(t.cells.rows * t.cells.cols);
    py::object prepare = self.attr("prepare_lower_and_upper");
    if (prepare.ptr() == own_prepare) {
        Groups symbols = sorted_groups(t.index.attr("get_level_values")(1));
        const LimitTable lower = limit_table(stats[py::str("lower")], symbols);
        const LimitTable upper = limit_table(stats[py::str("upper")], symbols);
        check_limit_shape(t.cells.rows, lower.cols, t);
        check_limit_shape(t.cells.rows, upper.cols, t);
        if (tanh) {
            core::scaler::tanh_by_group(t.cells, symbols.codes.data(), lower.values.data(), upper.values.data(), tanh->inner,
                                tanh->outer, out.data());
        } else {
            core::scaler::clip_by_group(t.cells, symbols.codes.data(), lower.values.data(), upper.values.data(), out.data());
        }
        return rebuild(t, std::move(out));
    }
    py::tuple lu = prepare(stats, table_object(t));
    ColumnMajorView lower = limits_view(lu[0]);
    ColumnMajorView upper = limits_view(lu[1]);
    check_limit_shape(lower.rows, lower.cols, t);
    check_limit_shape(upper.rows, upper.cols, t);
    if (tanh) {
        core::scaler::tanh_cells(t.cells, lower.data, upper.data, tanh->inner, tanh->outer, out.data());
    } else {
        core::scaler::clip_cells(t.cells, lower.data, upper.data, out.data());
    }
    return rebuild(t, std::move(out));
}

void init_lower_upper(py::handle self, py::object vlimits, py::object qlimits, py::object is_limits_shared) {
    self.attr("vlimits") = std::move(vlimits);
    self.attr("qlimits") = std::move(qlimits);
    self.attr("is_limits_shared") = std::move(is_limits_shared);
}

}  // namespace

void body_scaler(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("scaler");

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

    body.def("setup_scaler(scaler_sub_params)", [](py::handle p) {
        py::object name = p[py::str("name")];
        py::object vlimits = p[py::str("vlimits")];
        py::object qlimits = p[py::str("qlimits")];
        py::object shared = p[py::str("is_limits_shared")];
        py::object inner = p[py::str("inner_scale")];
        py::object outer = p[py::str("outer_scale")];
        py::object ns = root_global("_scaler");
        py::object scaler;
        if (!is_truthy(name)) {
            scaler = ns.attr("Scaler")();
        } else if (py::str("clip").equal(name)) {
            scaler = ns.attr("ClipScaler")(vlimits, qlimits, shared);
        } else if (py::str("tanh").equal(name)) {
            scaler = ns.attr("TanhScaler")(vlimits, qlimits, shared, inner, outer);
        } else {
            throw py::value_error("only support clip and tanh");
        }
        return py::make_tuple(scaler.attr("calculate_scaler_stats_dict"), scaler.attr("calculate_scaled_data"));
    });
}

}  // namespace rq::bind
