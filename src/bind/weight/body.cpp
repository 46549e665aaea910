// Body of the `weight` component: its imports, namespace bindings and definitions, and the
// flow of each factor; conversion lives in convert.cpp.
#include "bind/attribute_init.h"
#include "bind/calls.h"
#include "bind/constants.h"
#include "bind/frame.h"
#include "bind/groups.h"
#include "bind/interop.h"
#include "bind/shapes.h"
#include "bind/step_names.h"
#include "bind/weight/convert.h"
#include "core/common/setting_check.h"
#include "core/weight/weight.h"

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rq::bind {

namespace {

using namespace weight;

constexpr const char* kSettings[] = {
    "recency_method", "recency_limit",    "max_min_ratio",      "vlimits",          "qlimits", "is_qlimits_shared",
    "is_clipped",     "is_sign_balanced", "is_scale_adjusting", "is_pos_neg_shared"};

// Date weight of each row by its day, looked up in the run's date weights.
std::vector<double> weights_of_days(py::handle self, const std::vector<std::int64_t>& days) {
    py::object date_weight = calls::calculate_date_weight(self.attr("recency_method"), self.attr("recency_limit"));
    py::dict by_date;
    py::list dates(date_weight.attr("index")), values(date_weight.attr("to_list")());
    for (std::size_t k = 0; k < dates.size(); ++k) by_date[dates[k]] = values[k];

    std::unordered_map<std::int64_t, double> cache;
    std::vector<double> out(days.size());
    for (std::size_t i = 0; i < days.size(); ++i) {
        auto it = cache.find(days[i]);
        if (it == cache.end()) {
            py::str text(core::weight::day_text(days[i]));
            if (!by_date.contains(text)) throw py::key_error(py::cast<std::string>(text));
            it = cache.emplace(days[i], py::cast<double>(by_date[text])).first;
        }
        out[i] = it->second;
    }
    return out;
}

py::array recency_weight(py::handle self, py::handle ts) {
    const std::int64_t interval = dump_ns();
    std::vector<std::int64_t> stamps = read_nanoseconds(ts);
    for (std::int64_t t : stamps) {
        if (t == kNaT) throw py::value_error("timestamps hold NaT: every row needs its time for its date weight");
    }
    std::vector<std::int64_t> days(stamps.size());
    core::weight::row_days(stamps.data(), stamps.size(), interval, days.data());
    return owned_array(weights_of_days(self, days));
}

// Quantile limits of |y| at the levels `q_lo` and `q_hi`, over all rows when shared, else per
// symbol.
Limits quantile_limits(double q_lo, double q_hi, bool shared, const LabelledRows& rows) {
    const std::size_t ns = rows.groups.count();
    Limits limits{std::vector<double>(ns), std::vector<double>(ns)};
    core::weight::label_limits(rows.y.data(), rows.size(), rows.groups.codes.data(), ns, shared, q_lo, q_hi,
                               limits.lower.data(), limits.upper.data());
    return limits;
}

// Why a max/min weight came out negative, from the limits of its row. Limits in order never
// give a clipped label a negative weight, so limits that cross are what is wrong when they do.
std::string negative_weight(double lower, double upper, bool fixed, py::handle self) {
    const std::string head = "max/min weights would be negative: ";
    if (lower > upper) {
        const char* setting = fixed ? "vlimits" : "qlimits";
        return head + "the lower limit of the absolute labels lies above the upper one, as " + setting + " " +
               shown_repr(self.attr(setting)) + " gives the higher " + (fixed ? "limit" : "level") + " first";
    }
    return head +
           "an absolute label lies below (max_min_ratio * lower - upper) / (max_min_ratio - 1); clip the labels into "
           "the limits (is_clipped) or lower the lower limit";
}

// The max/min factor's ratio, named in `where` as read_setting names it: 1 or less turns the
// factor off, and a NaN would turn it off unnoticed.
double max_min_ratio(py::handle ratio, const std::string& where) {
    return read_setting(ratio, {"max_min_ratio", where}, "a real number other than NaN",
                        [&] { return real_number(ratio, "max_min_ratio", NanRule::Refused); });
}

py::array max_min_weight(py::handle self, py::handle y_values, py::handle symbol) {
    const LabelledRows rows = read_rows(y_values, symbol);
    const std::size_t n = rows.size();
    const double r = max_min_ratio(self.attr("max_min_ratio"), {});
    if (!(r > 1.0)) return owned_array(std::vector<double>(n, 1.0));
    check_no_nan_labels(rows.y);
    const ClipPair pair = clip_pair(self.attr("vlimits"), self.attr("qlimits"), {});
    const bool fixed = pair.fixed;
    const std::size_t ns = rows.groups.count();
    const Limits limits =
        fixed ? Limits{std::vector<double>(ns, pair.lower), std::vector<double>(ns, pair.upper)}
              : quantile_limits(pair.lower, pair.upper,
                                flag_setting(self.attr("is_qlimits_shared"), "is_qlimits_shared"), rows);
    std::vector<double> out(n);
    core::weight::max_min_factor(rows.y.data(), n, rows.groups.codes.data(), limits.lower.data(), limits.upper.data(),
                                 r, flag_setting(self.attr("is_clipped"), "is_clipped"), out.data());
    for (std::size_t i = 0; i < n; ++i) {
        if (!(out[i] < 0.0)) continue;
        const auto g = static_cast<std::size_t>(rows.groups.codes[i]);
        throw py::value_error(negative_weight(limits.lower[g], limits.upper[g], fixed, self));
    }
    return owned_array(std::move(out));
}

py::array sign_balanced_weight(py::handle self, py::handle y_values, py::handle symbol) {
    const LabelledRows rows = read_rows(y_values, symbol);
    const std::size_t n = rows.size();
    if (!flag_setting(self.attr("is_sign_balanced"), "is_sign_balanced"))
        return owned_array(std::vector<double>(n, 1.0));
    check_no_nan_labels(rows.y);
    const bool scale_adjusting = flag_setting(self.attr("is_scale_adjusting"), "is_scale_adjusting");
    const bool shared = flag_setting(self.attr("is_pos_neg_shared"), "is_pos_neg_shared");
    std::vector<double> out(n);
    const std::size_t missing =
        core::weight::sign_balanced_factor(rows.y.data(), n, shared ? nullptr : rows.groups.codes.data(),
                                           rows.groups.count(), scale_adjusting, out.data());
    if (n > 0 && missing == n) {
        throw py::value_error(std::string("sign-balanced weights are undefined: ") +
                              (shared ? "the labels are all zero or have no row of one sign"
                                      : "in every symbol the labels are all zero or have no row of one sign"));
    }
    return owned_array(std::move(out));
}

// Why weights cannot be scaled to average 1, or null when they can.
const char* unnormalizable(double mean) {
    if (std::isnan(mean)) return "sample weights are not-a-number (check the date weights)";
    if (std::isinf(mean)) return "sample weights overflow: their sum is infinite";
    if (mean == 0.0) {
        return "sample weights average zero and cannot be normalized (max/min limits equal for every row?)";
    }
    return nullptr;
}

py::array final_weight(py::handle self, py::handle y, py::handle ts, py::handle symbol) {
    const std::size_t rows = py::len(y);
    check_rows(py::len(ts), rows, "ts");
    check_rows(py::len(symbol), rows, "symbol");
    std::vector<double> recency = read_doubles(self.attr("calculate_recency_weight")(ts));
    std::vector<double> max_min = read_doubles(self.attr("calculate_max_min_weight")(y, symbol));
    std::vector<double> sign = read_doubles(self.attr("calculate_sign_balanced_weight")(y, symbol));
    const std::size_t n = recency.size();
    if (max_min.size() != n || sign.size() != n) throw py::value_error("weight factors differ in length");
    std::vector<double> w(n);
    const double mean = core::weight::mean_one_product(recency.data(), max_min.data(), sign.data(), n, w.data());
    if (n > 0) {
        if (const char* why = unnormalizable(mean)) throw py::value_error(why);
    }
    return owned_array(std::move(w));
}

constexpr const char* kWeightParams = "weight_sub_params";

// The numbers the weights of `params` read, refused named in weight_sub_params as their factors
// would refuse them: the date weights' limit (with a method), the max/min ratio, and above a
// ratio of 1 the pair of limits the factor clips to.
void check_weight_numbers(py::handle params) {
    auto setting = [&](const char* key) { return param_value(params, key, kWeightParams); };
    if (is_given(setting("recency_method"), std::string("recency_method in ") + kWeightParams))
        read_number(setting("recency_limit"), {"recency_limit", kWeightParams}, step_names::kRecencyLimitBound);
    if (max_min_ratio(setting("max_min_ratio"), kWeightParams) > 1.0)
        clip_pair(setting("vlimits"), setting("qlimits"), kWeightParams);
}

}  // namespace

namespace {

// The limits of the max/min factor; its numbers and flags are read where they are used.
constexpr std::array<SettingShape, 2> kWeightShapes = {{
    {"vlimits", Shape::PairOrFalsy, "limits"},
    {"qlimits", Shape::PairOrFalsy, "quantile levels"},
}};

}  // namespace

void body_weight(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("tools");
    body.bind_namespace("weight");

    body.class_("WeightCalculator")
        .method(
            "WeightCalculator.__init__(self, recency_method, recency_limit, max_min_ratio, vlimits, qlimits, "
            "is_qlimits_shared, is_clipped, is_sign_balanced, is_scale_adjusting, is_pos_neg_shared)",
            attribute_init(std::span(kSettings)))
        .method("WeightCalculator.calculate_recency_weight(self, ts)", &recency_weight)
        .method("WeightCalculator.calculate_max_min_weight(self, y, symbol)", &max_min_weight)
        .method("WeightCalculator.calculate_sign_balanced_weight(self, y, symbol)", &sign_balanced_weight)
        .method("WeightCalculator.calculate_weight(self, y, ts, symbol)", &final_weight)
        .done();

    body.def("setup_weight(weight_sub_params)", [](py::handle params) -> py::object {
        check_shapes(params, "weight_sub_params", kWeightShapes);
        py::tuple args(std::size(kSettings));
        for (std::size_t k = 0; k < std::size(kSettings); ++k)
            args[k] = param_value(params, kSettings[k], "weight_sub_params");
        return calls::weight_calculator(args).attr("calculate_weight");
    });
    // Private, at the root: the training run checks the weights' numbers with it before training.
    Body root("");
    root.def("_check_weight_numbers(weight_sub_params)", &check_weight_numbers);
}

}  // namespace rq::bind
