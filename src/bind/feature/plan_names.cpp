// The names a feature plan holds, judged before any work: a family the calculator has no method
// for, and an exchange-market a family reads that no feed of the run gives. A wrong name would
// otherwise fail inside a worker, as an attribute or key error naming a fragment of it.
#include "bind/calls.h"
#include "bind/constants.h"
#include "bind/feature/feature.h"
#include "bind/feature/params.h"
#include "bind/own.h"
#include "bind/shapes.h"
#include "core/common/text.h"
#include "core/families/registry.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind {

namespace {

namespace fam = rq::core::families;

constexpr const char* kFeatureParams = "feature_params_dict";
constexpr std::array<SettingShape, 2> kFeatureShapes = {{
    {"features", Shape::Map, "family names to lists of parameter lists"},
    {"selector", Shape::Map, "method and patterns"},
}};
// The time family's method takes its map alone.
const std::vector<fam::ParamDecl> kNoParams;
constexpr std::string_view kTimeFamily = "time";

constexpr std::string_view kAdd = "add_";
constexpr std::string_view kSuffix = "_features";
// Methods of that form that are steps of every plan, not families.
constexpr std::array<std::string_view, 2> kStepInfixes = {"", "merged_interval"};

// The families `calculator` computes: the names of its methods add_<family>_features.
std::vector<std::string> calculator_families(py::handle calculator) {
    const std::string_view tail = kSuffix;
    std::vector<std::string> out;
    for (py::handle attr : builtin("dir")(calculator)) {
        const std::string name = py::str(attr);
        if (!name.starts_with(kAdd) || !name.ends_with(tail) || name.size() < kAdd.size() + tail.size()) continue;
        const std::string family = name.substr(kAdd.size(), name.size() - kAdd.size() - tail.size());
        if (std::ranges::find(kStepInfixes, family) == kStepInfixes.end()) out.push_back(family);
    }
    return out;
}

// The exchange-markets the run reads, as a plan names them: "Binance_LinearSwap".
std::vector<std::string> feed_names(py::handle data_params_dict) {
    std::vector<std::string> out;
    // without feeds every market of the plan would be refused as naming none of an empty list
    for (py::handle feed : param_value(data_params_dict, "feeds", "data_params_dict")) {
        if (!py::isinstance<py::dict>(feed) || !feed.contains("exchange") || !feed.contains("market")) continue;
        out.push_back(py::str(feed["exchange"]).cast<std::string>() + "_" +
                      py::str(feed["market"]).cast<std::string>());
    }
    return out;
}

// The families that read a series only some markets' day files carry (a Spot market carries no
// funding and no index price), with the raw series each reads; "" stands for FUNDING_TIME_SOURCE.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMarketSeries = {{
    {"funding_rate", "funding_rate"},
    {"funding_time", ""},
    {"index", "index_price"},
}};

// A family of kMarketSeries whose exchange_market is a feed whose market lacks its series: the
// series' key would be missing on every date.
void check_market_series(const fam::FamilyDef& family, py::handle args, py::handle data_params_dict) {
    const auto* read = std::ranges::find_if(kMarketSeries, [&](const auto& f) { return f.first == family.name; });
    if (read == kMarketSeries.end() || (!py::isinstance<py::list>(args) && !py::isinstance<py::tuple>(args))) return;
    for (std::size_t k = 0; k < std::min(py::len(args), family.params.size()); ++k) {
        py::object value = args[py::int_(k)];
        if (family.params[k].kind != fam::ParamKind::Market || !py::isinstance<py::str>(value)) continue;
        for (py::handle feed : param_value(data_params_dict, "feeds", "data_params_dict")) {
            if (!py::isinstance<py::dict>(feed) || !feed.contains("exchange") || !feed.contains("market")) continue;
            py::object market = feed["market"];
            if (!value.equal(py::str(feed["exchange"]) + py::str("_") + py::str(market))) continue;
            const py::object series =
                read->second.empty() ? constants().attr("FUNDING_TIME_SOURCE") : py::str(std::string(read->second));
            const py::str raw = py::str(series) + py::str("_" + day_file_interval_text() + "s");
            if (py::list(constants().attr("get_raw_features")(market)).contains(raw)) continue;
            throw py::value_error("the " + family.name + " family's " + family.params[k].name + " is " +
                                  py::repr(value).cast<std::string>() + ", a feed whose market " +
                                  py::repr(market).cast<std::string>() + " carries no " +
                                  py::str(series).cast<std::string>() +
                                  ", which the family reads: name a feed of a market that carries it");
        }
    }
}

bool names_a_feed_param(fam::ParamKind kind) {
    return kind == fam::ParamKind::Market || kind == fam::ParamKind::RefMarket || kind == fam::ParamKind::PairMarket;
}

// Each exchange-market of one parameter list must be one of `feeds`; a second market may be left
// empty (none). A value that is no text is left to the family's own check.
void check_family_feeds(const fam::FamilyDef& family, py::handle args, const PlanFeeds& feeds) {
    if (!py::isinstance<py::list>(args) && !py::isinstance<py::tuple>(args)) return;
    const std::size_t n = std::min(py::len(args), family.params.size());
    for (std::size_t k = 0; k < n; ++k) {
        const fam::ParamDecl& p = family.params[k];
        py::object value = args[py::int_(k)];
        if (!names_a_feed_param(p.kind) || !py::isinstance<py::str>(value)) continue;
        const std::string text = value.cast<std::string>();
        if (std::ranges::find(feeds.names, text) != feeds.names.end()) continue;
        if (text.empty() && p.kind != fam::ParamKind::Market) continue;
        throw py::value_error("the " + family.name + " family's " + p.name + " is " +
                              py::repr(value).cast<std::string>() + ", which names no feed of " + feeds.where +
                              ": only support " + core::common::listed_with_and(feeds.names));
    }
}

// A family the library's calculator has no method add_<family>_features for.
void check_family(py::handle calculator, py::handle family) {
    const std::string method = std::string(kAdd) + py::str(family).cast<std::string>() + std::string(kSuffix);
    if (py::hasattr(calculator, method.c_str())) return;
    throw py::value_error("features in feature_params_dict names the family " + py::repr(family).cast<std::string>() +
                          ", which the library does not compute: only support " +
                          core::common::listed_with_and(calculator_families(calculator)));
}

// Whether a family's calls hold none (an empty list computes nothing): a length, where the value
// has one, since an array has no truth value.
bool holds_no_call(py::handle calls) {
    const Py_ssize_t n = PyObject_Length(calls.ptr());
    if (n >= 0) return n == 0;
    PyErr_Clear();
    return !is_truthy(calls);
}

// The library's calculator, whose methods read the families as their descriptions declare them;
// none when a driver replaced its class.
py::object library_calculator() {
    if (!own_function("_feature", "PYFeatureCalculator")) return py::none();
    return calls::py_feature_calculator_class()();
}

// A family's calls: a list of parameter lists, each of the count and kinds the family's
// description declares. A family without a description, other than time, is the name check's;
// one whose method is a driver's own takes what that method takes.
void check_family_calls(py::handle family, py::handle calls, py::handle calculator) {
    const std::string name = py::str(family);
    const fam::FamilyDef* described = fam::find_family(name);
    if (described == nullptr && name != kTimeFamily) return;
    if (calculator.is_none() ||
        !own_methods(calculator, "PYFeatureCalculator", {std::string(kAdd) + name + std::string(kSuffix)}))
        return;
    const std::vector<fam::ParamDecl>& params = described == nullptr ? kNoParams : described->params;
    const py::list lists = read_list(calls, {"features[" + py::repr(family).cast<std::string>() + "]", kFeatureParams},
                                     "parameter lists, one per call", Items::List);
    for (py::handle args : lists) check_call_shape(name, params, args);
}

// The selector as the library's calculator reads it: its method a name or falsy, and both keys.
void check_selector(py::handle selector) {
    if (!own_function("_feature", "PYFeatureCalculator")) return;
    constexpr const char* kSelector = "selector of feature_params_dict";
    require_keys(selector, "selector", {"method", "patterns"});
    read_name(selector["method"], {"method", kSelector}, {"keep", "drop"}, "only support keep and drop", true);
}

}  // namespace

void check_feature_shapes(py::handle feature_params_dict) {
    read_param_dict(feature_params_dict, kFeatureParams);
    check_shapes(feature_params_dict, kFeatureParams, kFeatureShapes);
    if (feature_params_dict.contains("selector")) {
        py::object selector = feature_params_dict["selector"];
        if (selector.contains("patterns")) {
            read_list(selector["patterns"], {"patterns", "selector of feature_params_dict"}, "texts", Items::Text);
        }
    }
    if (!feature_params_dict.contains("features")) return;
    const py::object calculator = library_calculator();
    for (auto item : py::dict(builtin("dict")(feature_params_dict["features"]))) {
        if (!holds_no_call(item.second)) check_family_calls(item.first, item.second, calculator);
    }
}

// The dataset run's check of the plan before its first task; a key it lacks is left to the
// task, whose lookup names it.
void check_feature_plan(py::handle feature_params_dict, py::handle data_params_dict) {
    check_feature_shapes(feature_params_dict);
    require_keys(feature_params_dict, kFeatureParams, {"features", "selector", "is_validating"});
    check_selector(feature_params_dict["selector"]);
    if (own_function("_feature", "QEVFeatureCalculator"))
        flag_setting(feature_params_dict["is_validating"], "is_validating in feature_params_dict");
    py::object features = feature_params_dict["features"];
    std::vector<std::int64_t> day_starts;
    for (py::handle date : run_dates()) day_starts.push_back(look_back_start(date_window(date).start));
    check_look_backs_fit(features, day_starts);
    // the feeds as the library's own data input reads them; a data input of the caller's own
    // reads its dictionary as it will
    std::optional<PlanFeeds> feeds;
    if (own_function("_data", "read_data_to_features_map"))
        feeds = PlanFeeds{feed_names(data_params_dict), "feeds in data_params_dict"};
    check_plan_names(features, calls::py_feature_calculator_class(), feeds, data_params_dict);
}

void check_plan_names(py::handle features, py::handle calculator, const std::optional<PlanFeeds>& feeds,
                      py::handle data_params_dict) {
    const py::object own = library_calculator();
    for (auto item : py::dict(builtin("dict")(features))) {
        if (holds_no_call(item.second)) continue;
        check_family(calculator, item.first);
        const fam::FamilyDef* family = fam::find_family(py::str(item.first).cast<std::string>());
        if (family == nullptr || !feeds) continue;
        for (py::handle args : item.second) {
            check_family_feeds(*family, args, *feeds);
            if (!data_params_dict.is_none() && !own.is_none() &&
                own_methods(own, "PYFeatureCalculator", {"add_" + family->name + "_features"}))
                check_market_series(*family, args, data_params_dict);
        }
    }
}

void define_plan_names(Body&) {
    // Private, at the root: the dataset run checks the plan with it before its first task.
    Body root("");
    root.def("_check_feature_plan(feature_params_dict, data_params_dict)", &check_feature_plan);
}

}  // namespace rq::bind
