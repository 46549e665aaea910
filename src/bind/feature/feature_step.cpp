// add_features: the daily feature step. It fixes the day window, counts the whole days
// loaded before it, runs the built-in and the expression calculator on two private copies
// of the raw map and records the features whose history reaches past the loaded days.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/constants.h"
#include "bind/feature/feature.h"
#include "bind/feature/py_calculator.h"
#include "bind/frame.h"
#include "bind/own.h"
#include "bind/shapes.h"
#include "bind/unexpected.h"
#include "core/common/time.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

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

constexpr const char* kPriceSuffix = ".price";

// The built-in calculator's features over its copy of the map; over a map the reader built
// without the keys `left_out`, through the library's own method, which is told of them.
py::object builtin_features(py::handle calculator, py::handle map, py::handle features, py::handle selector,
                            std::int64_t start_time, std::int64_t end_time,
                            const std::unordered_set<std::string>& left_out) {
    if (left_out.empty() || !own_instance(calculator, "PYFeatureCalculator"))
        return calculator.attr("add_features")(map, features, selector, start_time, end_time);
    return add_features_without(calculator, map, features, selector, py::int_(start_time), py::int_(end_time),
                                left_out);
}

// The exchange-markets whose tables the map holds ("Binance_LinearSwap" of its keys
// "Binance_LinearSwap.<series>"), in the order met.
std::vector<std::string> map_feeds(py::handle features_map) {
    std::vector<std::string> feeds;
    for (py::handle key : features_map) {
        if (!py::isinstance<py::str>(key)) continue;
        const std::string text = py::cast<std::string>(key);
        const std::size_t dot = text.find('.');
        if (dot == std::string::npos || dot == 0) continue;
        const std::string feed = text.substr(0, dot);
        if (std::ranges::find(feeds, feed) == feeds.end()) feeds.push_back(feed);
    }
    return feeds;
}

py::object feature_step(py::handle features_map, py::handle data_issues, py::handle feature_params_dict,
                        const std::unordered_set<std::string>& left_out) {
    check_feature_shapes(feature_params_dict);
    py::object features = param_value(feature_params_dict, "features", kFeatureParams);
    py::object selector = param_value(feature_params_dict, "selector", kFeatureParams);
    py::object is_validating = param_value(feature_params_dict, "is_validating", kFeatureParams);
    const core::common::DayWindow window = date_window(param_value(feature_params_dict, "date", kFeatureParams));
    const std::int64_t start_time = window.start, end_time = window.end;
    check_look_backs_fit(features, {look_back_start(start_time)});
    const long look_back_days = loaded_days(features_map, start_time);

    py::object built_in = calls::py_feature_calculator();
    // the plan's names as the dataset run's check names them, whoever called the step, where the
    // built-in calculator is the library's own (a calculator of the caller's takes its plan as
    // given), with the feeds of the map it reads
    if (own_instance(built_in, "PYFeatureCalculator"))
        check_plan_names(features, built_in, PlanFeeds{map_feeds(features_map), "the features map"}, py::none());
    py::object result_map = builtin_features(built_in, private_copy(features_map, built_in, "PYFeatureCalculator"),
                                             features, selector, start_time, end_time, left_out);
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

py::object add_features(py::handle features_map, py::handle data_issues, py::handle feature_params_dict) {
    return feature_step(features_map, data_issues, feature_params_dict, {});
}

// The daily pipeline's feature step over a map its reader built without the keys `left_out`.
py::object add_features_without_keys(py::handle features_map, py::handle data_issues, py::handle feature_params_dict,
                                     py::handle left_out) {
    std::unordered_set<std::string> keys;
    for (py::handle key : left_out) keys.insert(py::cast<std::string>(key));
    return feature_step(features_map, data_issues, feature_params_dict, keys);
}

// ---- what the step reads ------------------------------------------------------------

// The keys of `keys` that the expression calculator reads: the basic series it hands on, each
// feed's price (the markets of its plan) and, when validating, every raw series of those
// markets and the symbols of "price", which the engine's simulator reads.
std::vector<std::string> expression_reads(py::handle keys, bool validating) {
    std::vector<std::string> out;
    for (py::handle key : keys) {
        const std::string k = py::cast<std::string>(key);
        if (!k.ends_with(kPriceSuffix)) continue;
        out.push_back(k);
        if (!validating) continue;
        const std::string market_key = k.substr(0, k.find('.'));
        py::object market = py::str(market_key).attr("split")("_")[py::int_(1)];
        for (py::handle raw : constants().attr("get_raw_features")(market))
            out.push_back(market_key + "." + py::cast<std::string>(py::str(raw)));
    }
    return out;
}

// What the step reads of a map: the tables it reads whole (the day's rows and symbols in
// "price", and the basic series both calculators hand on to the label step), and those both
// calculators cut at the day's end before reading them, which need no row after it.
struct StepReads {
    std::vector<std::string> whole, to_day_end;
    std::int64_t day_end = 0;
};

// What the step reads of a map with the keys `keys`, where both calculators are the library's
// own, so that making them runs nothing else, and the built-in one runs the plan in the core;
// nullopt where some part of the step is a driver's.
std::optional<StepReads> step_reads(py::handle feature_params_dict, py::handle keys) {
    if (!PyDict_CheckExact(feature_params_dict.ptr())) return std::nullopt;
    if (!own_class(calls::current("_feature", "PYFeatureCalculator"), "PYFeatureCalculator") ||
        !own_class(calls::current("_feature", "QEVFeatureCalculator"), "QEVFeatureCalculator") ||
        !own_function("_feature", "LookBackCalculator") || !own_function("_tools", "check_merge_step")) {
        return std::nullopt;
    }
    py::object features = param_value(feature_params_dict, "features", kFeatureParams);
    if (!PyDict_CheckExact(features.ptr())) return std::nullopt;
    const bool validating =
        flag_setting(param_value(feature_params_dict, "is_validating", kFeatureParams), "is_validating");
    StepReads reads;
    reads.day_end = date_window(param_value(feature_params_dict, "date", kFeatureParams)).end;
    std::optional<std::vector<std::string>> built_in = builtin_reads(calls::py_feature_calculator(), features, keys);
    if (!built_in) return std::nullopt;
    reads.to_day_end = std::move(*built_in);
    for (std::string& key : expression_reads(keys, validating)) reads.to_day_end.push_back(std::move(key));
    reads.whole.emplace_back("price");
    for (py::handle key : constants().attr("get_basic_features")()) reads.whole.push_back(py::cast<std::string>(key));
    return reads;
}

py::list key_list(const std::vector<std::string>& keys) {
    py::list out;
    for (const std::string& key : keys) out.append(py::str(key));
    return out;
}

// The private `_feature_step_reads`: (the keys read whole, the keys read up to the day's end,
// that end), or none. A plan the step would refuse gives none, so that the step meets it over
// the whole map.
py::object feature_step_reads(py::handle feature_params_dict, py::handle keys) {
    std::optional<StepReads> reads;
    try {
        reads = step_reads(feature_params_dict, keys);
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
    } catch (const std::exception&) {
    }
    if (!reads) return py::none();
    return py::make_tuple(key_list(reads->whole), key_list(reads->to_day_end), reads->day_end);
}

}  // namespace

void define_feature_step(Body& body) {
    body.def("add_features(features_map, data_issues, feature_params_dict)", add_features);
    // Private, at the root: the daily pipeline asks what the step reads, and hands it the map
    // its reader built with that alone.
    Body root("");
    root.def("_feature_step_reads(feature_params_dict, keys)", feature_step_reads);
    root.def("_add_features_without_keys(features_map, data_issues, feature_params_dict, left_out)",
             add_features_without_keys);
}

}  // namespace rq::bind
