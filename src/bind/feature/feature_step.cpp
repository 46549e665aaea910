// add_features: the daily feature step. It fixes the day window, counts the whole days
// loaded before it, runs the built-in and the expression calculator on two private copies
// of the raw map and records the features whose history reaches past the loaded days.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/constants.h"
#include "bind/feature/feature.h"
#include "bind/frame.h"
#include "bind/own.h"
#include "core/common/time.h"

#include <cstdint>
#include <string>

namespace rq::bind {

namespace {

namespace cc = rq::core::common;

// Whole days between the first loaded row and the day start.
long loaded_days(py::handle features_map, std::int64_t start_time) {
    py::object first = features_map[py::str("price")].attr("index")[py::int_(0)];
    return cc::whole_days_between(py::cast<std::int64_t>(first), start_time);
}

// A calculator's own copy of the raw map. The library's calculators only read the raw tables
// (they build new tables and never write into their input), so those are shared; the basic
// series go into the returned maps, where later steps own them, so each map gets its own. A
// day of fifty symbols holds gigabytes of raw tables: copying them twice per worker was most
// of a worker's memory. Any other calculator (a replacement class, a subclass overriding a
// method, a method patched on the library's class) gets a deep copy it may change.
py::object private_copy(py::handle features_map, py::handle calculator, const char* library_class) {
    if (!own_instance(calculator, library_class)) return root_global("copy").attr("deepcopy")(features_map);
    py::object basic = constants().attr("get_basic_features")();
    py::dict copy;
    for (py::handle kv : features_map.attr("items")()) {
        py::object key = kv[py::int_(0)], table = kv[py::int_(1)];
        copy[key] = basic.contains(key) ? table.attr("copy")() : table;
    }
    return copy;
}

constexpr const char* kFeatureParams = "feature_params_dict";

py::object add_features(py::handle features_map, py::handle data_issues, py::handle feature_params_dict) {
    check_feature_shapes(feature_params_dict);
    py::object features = param_value(feature_params_dict, "features", kFeatureParams);
    py::object selector = param_value(feature_params_dict, "selector", kFeatureParams);
    py::object is_validating = param_value(feature_params_dict, "is_validating", kFeatureParams);
    const core::common::DayWindow window = date_window(param_value(feature_params_dict, "date", kFeatureParams));
    const std::int64_t start_time = window.start, end_time = window.end;
    check_look_backs_fit(features, {look_back_start(start_time)});
    const long look_back_days = loaded_days(features_map, start_time);

    py::object built_in = calls::py_feature_calculator();
    py::object result_map = built_in.attr("add_features")(private_copy(features_map, built_in, "PYFeatureCalculator"),
                                                          features, selector, start_time, end_time);
    py::object qev = calls::qev_feature_calculator();
    py::object pair = qev.attr("add_features")(private_copy(features_map, qev, "QEVFeatureCalculator"), features,
                                               selector, is_validating, look_back_days, start_time, end_time);
    py::list unpacked(pair);
    if (unpacked.size() != 2) {
        throw py::value_error("the expression calculator must return a pair (map, plan), got " +
                              std::to_string(unpacked.size()) + " values");
    }
    py::object issues = calls::look_back_calculator(py::int_(start_time))
                            .attr("check_look_back")(data_issues, features, selector, look_back_days);
    return py::make_tuple(result_map, unpacked[0], unpacked[1], issues);
}

}  // namespace

void define_feature_step(Body& body) {
    body.def("add_features(features_map, data_issues, feature_params_dict)", add_features);
}

}  // namespace rq::bind
