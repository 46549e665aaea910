// Body of the `scaler` component: its imports, namespace bindings and definitions, and the
// flow of each call; conversion lives in convert.cpp.
#include "bind/calls.h"
#include "bind/frame.h"
#include "bind/groups.h"
#include "bind/interop.h"
#include "bind/own.h"
#include "bind/scaler/convert.h"
#include "bind/shapes.h"
#include "bind/step_names.h"
#include "core/common/numeric.h"
#include "core/common/setting_check.h"
#include "core/scaler/limits.h"

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind {

namespace {

using namespace rq::bind::scaler;
namespace scaler = core::scaler;

// A pair of limits as its messages name it: "vlimits" of limits, "qlimits" of levels; `rule`
// says what the pair may be where its dictionary is named.
struct PairName {
    const char* setting;
    const char* ends;
    const char* end;
    const char* rule;
};
constexpr PairName kFixedLimits{"vlimits", "limits", "limit", kLimitPairRule};
constexpr PairName kLevels{"qlimits", "quantile levels", "level", kLevelPairRule};

// One end of a pair as a number: TypeError naming the setting and the end otherwise.
double end_value(py::handle item, const PairName& pair, int i) { return pair_end(item, pair.setting, i, pair.end); }

// The pair a fit reads, vlimits when they are given and qlimits otherwise, as the list of its
// two ends.
struct FitPair {
    bool fixed;
    py::list ends;
};
FitPair fit_pair(py::handle vlimits, py::handle qlimits) {
    const bool fixed = is_given(vlimits, "vlimits");
    const PairName& name = fixed ? kFixedLimits : kLevels;
    return {fixed, read_pair(fixed ? vlimits : qlimits, {name.setting, ""}, name.ends)};
}

// ---- fitting -------------------------------------------------------------------------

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

py::dict fixed_stats(const py::list& vlimits, const std::vector<py::object>& rows, const py::list& columns) {
    py::object lo = vlimits[0], hi = vlimits[1];
    py::dict stats;
    stats["lower"] = rows_to_dict(rows, columns, [&](std::size_t, std::size_t) { return lo; });
    stats["upper"] = rows_to_dict(rows, columns, [&](std::size_t, std::size_t) { return hi; });
    return stats;
}

py::dict quantile_stats(const py::list& qlimits, const Table& t, const Groups& symbols, bool shared,
                        const std::vector<py::object>& rows) {
    const double q_lo = end_value(qlimits[0], kLevels, 0);
    const double q_hi = end_value(qlimits[1], kLevels, 1);
    const std::size_t cols = t.cells.cols, ng = rows.size();
    std::vector<double> lower(ng * cols), upper(ng * cols);  // group-major per column
    scaler::fit_limits(t.cells, shared ? nullptr : symbols.codes.data(), ng, q_lo, q_hi, lower.data(), upper.data());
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
    const bool shared = flag_setting(self.attr("is_limits_shared"), "is_limits_shared");
    Table t = as_table(data);
    Groups symbols = sorted_row_symbols(t.index, t.cells.rows);
    const std::vector<py::object> rows = stats_rows(shared, symbols);
    const FitPair pair = fit_pair(vlimits, qlimits);
    if (pair.fixed) return fixed_stats(pair.ends, rows, t.columns);
    return quantile_stats(pair.ends, t, symbols, shared, rows);
}

// ---- limits of the rows --------------------------------------------------------------

py::tuple prepare_lower_and_upper(py::handle stats, py::handle data) {
    Groups symbols = sorted_row_symbols(data.attr("index"), py::len(data));
    const py::list columns = column_names(data);
    py::array lower = pick_limit_rows(stats[py::str("lower")], symbols, columns);
    py::array upper = pick_limit_rows(stats[py::str("upper")], symbols, columns);
    return py::make_tuple(lower, upper);
}

// ---- transforms ----------------------------------------------------------------------

struct TanhScales {
    double inner = 1.0;
    double outer = 1.0;
};

// Limits looked up per symbol in place, without spelling out a limit for every cell.
void transform_by_symbol(const Table& t, py::handle stats, std::optional<TanhScales> tanh, double* out) {
    Groups symbols = sorted_row_symbols(t.index, t.cells.rows);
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
    if (own_methods(self, "LowerUpperScaler", {"prepare_lower_and_upper"})) {
        transform_by_symbol(t, stats, tanh, out.data());
    } else {
        transform_by_cell(t, self.attr("prepare_lower_and_upper")(stats, table_object(t)), tanh, out.data());
    }
    return squeeze(t, rebuild(t, std::move(out)));
}

// ---- settings ------------------------------------------------------------------------

// Limits that cross give every value the same bound, and a NaN limit a NaN wherever tanh
// reads it: refused when the scaler is built, for the pair the fit will read, as are ends
// that are no numbers and levels in percent. Named in `where` as read_setting names them.
void check_limits(py::handle vlimits, py::handle qlimits, const std::string& where = {}) {
    const bool fixed = is_given(vlimits, Named{"vlimits", where}.text());
    const PairName& name = fixed ? kFixedLimits : kLevels;
    py::handle given = fixed ? vlimits : qlimits;
    const py::list ends = read_pair(given, {name.setting, where}, name.ends);
    // limits that cross are refused here too: the rule says which end comes first
    const std::string rule = std::string(name.rule) + ", the lower first";
    read_setting(given, {name.setting, where}, rule, [&] {
        const double lower = end_value(ends[0], name, 0), upper = end_value(ends[1], name, 1);
        core::common::check_ordered_pair(lower, upper, name.setting, name.end);
        if (fixed) return;
        core::common::check_quantile_level(lower, "qlimits: the lower level");
        core::common::check_quantile_level(upper, "qlimits: the upper level");
    });
}

// A zero scale makes every value 0, and one that is not finite every value +-1, +-inf or NaN.
void check_tanh_scale(py::handle scale, const Named& setting) {
    read_number(scale, setting, core::common::Bound::NonZero);
}

void init_lower_upper(py::handle self, py::object vlimits, py::object qlimits, py::object is_limits_shared) {
    check_limits(vlimits, qlimits);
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
    body.class_("LowerUpperScaler", "Scaler")
        .method("LowerUpperScaler.__init__(self, vlimits, qlimits, is_limits_shared)", &init_lower_upper)
        .static_method("LowerUpperScaler.prepare_lower_and_upper(scaler_stats_dict, data)", &prepare_lower_and_upper)
        .method("LowerUpperScaler.calculate_scaler_stats_dict(self, data)", &fit_stats)
        .done();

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
                    check_tanh_scale(inner, {"inner_scale", ""});
                    check_tanh_scale(outer, {"outer_scale", ""});
                    self.attr("inner_scale") = std::move(inner);
                    self.attr("outer_scale") = std::move(outer);
                })
        .method("TanhScaler.transform_data(self, scaler_stats_dict, data)",
                [](py::handle self, py::handle stats, py::handle data) {
                    TanhScales scales;
                    scales.inner = real_number(self.attr("inner_scale"), "inner_scale");
                    scales.outer = real_number(self.attr("outer_scale"), "outer_scale");
                    return transform_lower_upper(self, stats, data, scales);
                })
        .done();
}

constexpr const char* kScalerParams = "scaler_sub_params";

void define_setup_scaler(Body& body) {
    body.def("setup_scaler(scaler_sub_params)", [](py::handle p) {
        std::array<py::object, calls::kScalerSettings.size()> v;
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = param_value(p, calls::kScalerSettings[k], kScalerParams);
        const auto& [name, vlimits, qlimits, shared, inner, outer] = v;
        py::object made;
        if (!is_given(name, "name")) {
            made = calls::identity_scaler();
        } else if (py::str("clip").equal(name)) {
            made = calls::clip_scaler(vlimits, qlimits, shared);
        } else if (py::str("tanh").equal(name)) {
            made = calls::tanh_scaler(vlimits, qlimits, shared, inner, outer);
        } else {
            throw py::value_error(std::string(step_names::kScalerWords));
        }
        return py::make_tuple(made.attr("calculate_scaler_stats_dict"), made.attr("calculate_scaled_data"));
    });
}

// The numbers a scaler named in `params` (clip or tanh) reads when it is built, where its class
// is the library's own: its limits and tanh's scales, each refused named in `dictionary`
// ("X_scaler_sub_params"). Its name is the training run's to refuse.
void check_scaler_numbers(py::handle params, const std::string& dictionary) {
    py::object name = param_value(params, "name", dictionary);
    const bool tanh = py::str("tanh").equal(name);
    if (!tanh && !py::str("clip").equal(name)) return;
    const char* cls = tanh ? "TanhScaler" : "ClipScaler";
    if (!own_class(calls::current("_scaler", cls), cls)) return;
    auto setting = [&](const char* key) { return param_value(params, key, dictionary); };
    check_limits(setting("vlimits"), setting("qlimits"), dictionary);
    if (!tanh) return;
    for (const char* key : {"inner_scale", "outer_scale"}) check_tanh_scale(setting(key), {key, dictionary});
}

}  // namespace

void body_scaler(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("scaler");
    define_identity_scaler(body);
    define_lower_upper_scalers(body);
    define_setup_scaler(body);
    // Private, at the root: the training run checks each scaler's numbers with it before training.
    Body root("");
    root.def("_check_scaler_numbers(scaler_sub_params, dictionary)",
             [](py::handle params, py::handle dictionary) { check_scaler_numbers(params, py::str(dictionary)); });
}

}  // namespace rq::bind
