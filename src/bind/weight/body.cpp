// Body of the `weight` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"
#include "bind/groups.h"
#include "bind/interop.h"
#include "core/common/time.h"
#include "core/scaler/limits.h"
#include "core/weight/weight.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rq::bind {

namespace {

constexpr const char* kSettings[] = {"recency_method", "recency_limit",      "max_min_ratio",
                                     "vlimits",        "qlimits",            "is_qlimits_shared",
                                     "is_clipped",     "is_sign_balanced",   "is_scale_adjusting",
                                     "is_pos_neg_shared"};

std::vector<double> read_doubles(py::handle values) {
    auto arr = c_array<double>(values);
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// int64 nanoseconds of timestamps given as an index, datetime64 or integer values.
std::vector<std::int64_t> read_nanoseconds(py::handle ts) {
    if (py::hasattr(ts, "asi8") && !ts.attr("asi8").is_none()) return index_as_int64(ts);
    py::object arr = root_global("np").attr("asarray")(ts);
    if (py::str(arr.attr("dtype").attr("kind")).equal(py::str("M"))) {
        arr = arr.attr("astype")("datetime64[ns]").attr("view")("int64");
    }
    auto ints = c_array<std::int64_t>(arr);
    return std::vector<std::int64_t>(ints.data(), ints.data() + ints.size());
}

py::array recency_weight(py::handle self, py::handle ts) {
    const auto interval_ns =
        py::cast<std::int64_t>(constants().attr("DUMP_TIME_INTERVAL")) * core::common::kNsPerSecond;
    std::vector<std::int64_t> stamps = read_nanoseconds(ts);
    const std::size_t n = stamps.size();
    std::vector<std::int64_t> days(n);
    core::weight::row_days(stamps.data(), n, interval_ns, days.data());

    py::object date_weight = sibling("_tools", "calculate_date_weight")(self.attr("recency_method"),
                                                                       self.attr("recency_limit"));
    py::dict by_date;
    py::list dates(date_weight.attr("index")), values(date_weight.attr("to_list")());
    for (std::size_t k = 0; k < dates.size(); ++k) by_date[dates[k]] = values[k];

    std::unordered_map<std::int64_t, double> cache;
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto it = cache.find(days[i]);
        if (it == cache.end()) {
            py::str text(core::weight::day_text(days[i]));
            if (!by_date.contains(text)) throw py::key_error(py::cast<std::string>(text));
            it = cache.emplace(days[i], py::cast<double>(by_date[text])).first;
        }
        out[i] = it->second;
    }
    return owned_array(std::move(out));
}

py::array max_min_weight(py::handle self, py::handle y_values, py::handle symbol) {
    Groups groups = sorted_groups(symbol);
    py::object r_obj = self.attr("max_min_ratio");
    std::vector<double> y = read_doubles(y_values);
    const std::size_t n = y.size();
    // r > 1 as the interpreter compares (none raises its type error).
    PyObject* gt = PyObject_RichCompare(r_obj.ptr(), py::int_(1).ptr(), Py_GT);
    if (!gt) throw py::error_already_set();
    if (!is_truthy(py::reinterpret_steal<py::object>(gt))) return owned_array(std::vector<double>(n, 1.0));
    const double r = py::cast<double>(r_obj);
    const std::size_t ns = groups.count();
    std::vector<double> lower(ns), upper(ns);
    py::object vlimits = self.attr("vlimits");
    if (is_truthy(vlimits)) {
        std::fill(lower.begin(), lower.end(), py::cast<double>(vlimits[py::int_(0)]));
        std::fill(upper.begin(), upper.end(), py::cast<double>(vlimits[py::int_(1)]));
    } else {
        py::object qlimits = self.attr("qlimits");
        const double q_lo = py::cast<double>(qlimits[py::int_(0)]);
        const double q_hi = py::cast<double>(qlimits[py::int_(1)]);
        std::vector<double> raw(n);
        for (std::size_t i = 0; i < n; ++i) raw[i] = std::fabs(y[i]);
        if (is_truthy(self.attr("is_qlimits_shared"))) {
            std::vector<std::int64_t> one(n, 0);
            double lo = 0.0, hi = 0.0;
            core::scaler::fit_column_limits(core::scaler::Cells::column(raw.data(), n), 0, core::scaler::bucket_rows(one.data(), n, 1), q_lo,
                                    q_hi, &lo, &hi);
            std::fill(lower.begin(), lower.end(), lo);
            std::fill(upper.begin(), upper.end(), hi);
        } else {
            core::scaler::fit_column_limits(core::scaler::Cells::column(raw.data(), n), 0, core::scaler::bucket_rows(groups.codes.data(), n, ns),
                                    q_lo, q_hi,
                                    lower.data(), upper.data());
        }
    }
    std::vector<double> out(n);
    core::weight::max_min_factor(y.data(), n, groups.codes.data(), lower.data(), upper.data(), r,
                         is_truthy(self.attr("is_clipped")), out.data());
    for (double v : out) {
        if (v < 0.0) {
            throw py::value_error(
                "max/min weights would be negative: an absolute label lies below (max_min_ratio * lower - upper) / "
                "(max_min_ratio - 1); clip the labels into the limits (is_clipped) or lower the lower limit");
        }
    }
    return owned_array(std::move(out));
}

py::array sign_balanced_weight(py::handle self, py::handle y_values, py::handle symbol) {
    Groups groups = sorted_groups(symbol);
    std::vector<double> y = read_doubles(y_values);
    const std::size_t n = y.size();
    if (!is_truthy(self.attr("is_sign_balanced"))) return owned_array(std::vector<double>(n, 1.0));
    const bool scale_adjusting = is_truthy(self.attr("is_scale_adjusting"));
    const bool shared = is_truthy(self.attr("is_pos_neg_shared"));
    std::vector<double> out(n);
    const std::size_t missing = core::weight::sign_balanced_factor(y.data(), n, shared ? nullptr : groups.codes.data(),
                                                           groups.count(), scale_adjusting, out.data());
    if (n > 0 && missing == n) {
        throw py::value_error(std::string("sign-balanced weights are undefined: ") +
                              (shared ? "the labels are all zero or have no row of one sign"
                                      : "in every symbol the labels are all zero or have no row of one sign"));
    }
    return owned_array(std::move(out));
}

py::array final_weight(py::handle self, py::handle y, py::handle ts, py::handle symbol) {
    std::vector<double> recency = read_doubles(self.attr("calculate_recency_weight")(ts));
    std::vector<double> max_min = read_doubles(self.attr("calculate_max_min_weight")(y, symbol));
    std::vector<double> sign = read_doubles(self.attr("calculate_sign_balanced_weight")(y, symbol));
    const std::size_t n = recency.size();
    if (max_min.size() != n || sign.size() != n) throw py::value_error("weight factors differ in length");
    std::vector<double> w(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = (recency[i] * max_min[i]) * sign[i];
        sum += w[i];
    }
    const double mean = sum / static_cast<double>(n);
    if (n > 0 && !(std::isfinite(mean) && mean != 0.0)) {
        throw py::value_error(std::isnan(mean) ? "sample weights are not-a-number (check the date weights)"
                                               : "sample weights average zero and cannot be normalized (max/min "
                                                 "limits equal for every row?)");
    }
    for (double& v : w) v /= mean;
    return owned_array(std::move(w));
}

}  // namespace

void body_weight(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("tools");
    body.bind_namespace("weight");

    body.class_("WeightCalculator")
        .method("WeightCalculator.__init__(self, recency_method, recency_limit, max_min_ratio, vlimits, qlimits, "
                "is_qlimits_shared, is_clipped, is_sign_balanced, is_scale_adjusting, is_pos_neg_shared)",
                [](py::handle self, py::object a0, py::object a1, py::object a2, py::object a3, py::object a4,
                   py::object a5, py::object a6, py::object a7, py::object a8, py::object a9) {
                    const py::object args[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
                    for (std::size_t k = 0; k < std::size(kSettings); ++k) self.attr(kSettings[k]) = args[k];
                })
        .method("WeightCalculator.calculate_recency_weight(self, ts)", &recency_weight)
        .method("WeightCalculator.calculate_max_min_weight(self, y, symbol)", &max_min_weight)
        .method("WeightCalculator.calculate_sign_balanced_weight(self, y, symbol)", &sign_balanced_weight)
        .method("WeightCalculator.calculate_weight(self, y, ts, symbol)", &final_weight)
        .done();

    body.def("setup_weight(weight_sub_params)", [](py::handle params) -> py::object {
        py::tuple args(std::size(kSettings));
        for (std::size_t k = 0; k < std::size(kSettings); ++k) args[k] = params[py::str(kSettings[k])];
        py::object calculator = root_global("_weight").attr("WeightCalculator")(*args);
        return calculator.attr("calculate_weight");
    });
}

}  // namespace rq::bind
