// FeatureCalculator: plan dispatch by composed method name, short names, merge steps,
// the rescaling of running sums (the core's, over tables), and feature selection.
#include "bind/feature/feature.h"
#include "bind/calls.h"
#include "bind/feature/params.h"
#include "core/common/time.h"
#include "core/rolling/statistics.h"

#include <string>

namespace rq::bind {

namespace {

const char* short_code(const std::string& part) {
    static const std::pair<const char*, const char*> codes[] = {
        {"Binance", "Bi"}, {"Bybit", "By"}, {"Okex", "Ok"}, {"LinearSwap", "Sw"}, {"Spot", "Sp"}};
    for (const auto& [name, code] : codes) {
        if (part == name) return code;
    }
    // The mapping's own error: the key itself is the argument.
    PyErr_SetObject(PyExc_KeyError, py::str(part).ptr());
    throw py::error_already_set();
}

bool contains_any(py::handle key, const py::list& patterns) {
    for (py::handle p : patterns) {
        if (PySequence_Contains(key.ptr(), p.ptr()) == 1) return true;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

// The expression calculator passes engine expressions, not tables: anything that is
// neither an array-like nor a sequence.
bool is_expression(py::handle ts) { return !py::hasattr(ts, "shape") && PySequence_Check(ts.ptr()) == 0; }

// The same elapsed fraction of the open merged interval, composed with the operators of
// the expressions (// and * by a number, - and / between expressions).
py::list rescale_expressions(py::handle ts, py::handle ts0, py::handle merge_step, py::handle features) {
    // a whole float merge step as its integer: a numpy float32 would round the nanoseconds
    py::object length =
        integer_value(whole_as_int(merge_step)) * dump_interval() * py::float_(core::common::kNsPerSecondF);
    py::object start = floor_divide(py::reinterpret_borrow<py::object>(ts0), length) * length;
    py::object norm = py::reinterpret_borrow<py::object>(ts) - start;
    py::object factor = norm / length - floor_divide(norm - py::int_(1), length);
    py::list out;
    for (py::handle f : features) out.append(py::reinterpret_borrow<py::object>(f) / factor);
    return out;
}

}  // namespace

void define_feature_calculator(Body& body) {
    body.class_("FeatureCalculator")
        .method("FeatureCalculator.__init__(self, func_suffix)",
                [](py::handle self, py::object func_suffix) { self.attr("func_suffix") = func_suffix; })
        .static_method("FeatureCalculator.get_exchange_market_short_name(exchange_market)",
                       [](py::handle exchange_market) -> std::string {
                           py::list parts = exchange_market.attr("split")("_");
                           if (parts.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
                           if (parts.size() < 2) {
                               throw py::value_error("not enough values to unpack (expected 2, got " +
                                                     std::to_string(parts.size()) + ")");
                           }
                           std::string exchange = short_code(py::cast<std::string>(parts[0]));
                           return exchange + "_" + short_code(py::cast<std::string>(parts[1]));
                       })
        .static_method("FeatureCalculator.get_merge_steps(features)",
                       [](py::handle features) -> py::object {
                           py::list merge_steps;
                           py::int_ one(1);
                           for (py::handle item : features.attr("items")()) {
                               py::object name = item[py::int_(0)];
                               if (name.equal(py::str("time")) || name.equal(py::str("funding_time"))) continue;
                               for (py::handle args : item[py::int_(1)]) {
                                   // a whole float is the merge step it holds: 6.0 beside 6 is one step
                                   py::object merge_step = whole_as_int(args[py::int_(0)]);
                                   calls::check_merge_step(plan_merge_step(name, merge_step));
                                   if (!merge_step.equal(one) && !merge_steps.contains(merge_step)) {
                                       merge_steps.append(merge_step);
                                   }
                               }
                           }
                           return builtin("sorted")(merge_steps);
                       })
        .static_method("FeatureCalculator.adjust_cummulative_current_features(ts, ts0, merge_step, features)",
                       [](py::handle ts, py::handle ts0, py::handle merge_step, py::handle features) -> py::list {
                           if (is_expression(ts)) return rescale_expressions(ts, ts0, merge_step, features);
                           // ts0 // length with a zero merge step: the interpreter's own error
                           py::object dump = dump_interval();
                           py::object length =
                               integer_value(merge_step) * dump * py::float_(core::common::kNsPerSecondF);
                           raise_if_zero_divisor(ts0, length, floor_divide);
                           const auto interval_seconds = py::cast<double>(dump);
                           const long m = whole_number(merge_step, "merge_step");
                           const double start = real_number(ts0, "ts0");
                           HeldView t = column_major_values(ts);
                           const std::vector<double> factor =
                               core::rolling::cumulative_factors(t.data, t.rows * t.cols, start, m, interval_seconds);
                           py::list out;
                           for (py::handle f : features) {
                               HeldView v = column_major_values(f);
                               if (v.rows != t.rows || v.cols != t.cols) {
                                   throw py::value_error("ts must have the shape of every table in features");
                               }
                               std::vector<double> scaled(v.rows * v.cols);
                               core::rolling::rescale_running(v.data, factor.data(), scaled.size(), scaled.data());
                               out.append(make_like(f, std::move(scaled), v.rows, v.cols));
                           }
                           return out;
                       })
        .static_method("FeatureCalculator.select_features(results_map, selector)",
                       [](py::handle results_map, py::handle selector) -> py::dict {
                           py::object method = param_value(selector, "method", "selector");
                           py::list patterns(param_value(selector, "patterns", "selector"));
                           py::set feature_cols(calls::get_required_cols(results_map, "feature"));
                           py::dict selected;
                           for (py::handle key : results_map) {
                               if (feature_cols.contains(key)) selected[key] = results_map[key];
                           }
                           if (!py::bool_(method)) return selected;
                           bool keep;
                           if (method.equal(py::str("keep"))) {
                               keep = true;
                           } else if (method.equal(py::str("drop"))) {
                               keep = false;
                           } else {
                               throw py::value_error("only support keep and drop");
                           }
                           py::dict out;
                           for (auto [key, value] : selected) {
                               if (contains_any(key, patterns) == keep) out[key] = value;
                           }
                           return out;
                       })
        .method("FeatureCalculator.process_features(self, results_map, features, selector)",
                [](py::handle self, py::object results_map, py::handle features, py::handle selector) {
                    std::string suffix = py::str(self.attr("func_suffix"));
                    for (py::handle item : features.attr("items")()) {
                        py::object func_params = item[py::int_(1)];
                        if (!py::bool_(func_params)) continue;
                        std::string name = py::str(item[py::int_(0)]);
                        py::object method = self.attr(("add_" + name + "_" + suffix).c_str());
                        for (py::handle args : func_params) {
                            py::tuple call_args(py::len(args) + 1);
                            call_args[0] = results_map;
                            std::size_t i = 1;
                            for (py::handle a : args) call_args[i++] = a;
                            results_map = method(*call_args);
                        }
                    }
                    return self.attr("select_features")(results_map, selector);
                })
        .done();
}

}  // namespace rq::bind
