// Body of the `sampler` component: its imports, namespace bindings and definitions, and the
// flow of its calls. The event loop runs in the core; convert.cpp reads the tables and the
// settings.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/step_names.h"
#include "bind/constants.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "bind/sampler/convert.h"
#include "bind/own.h"
#include "bind/shapes.h"
#include "core/common/numeric.h"
#include "core/common/time.h"
#include "core/sampler/event_loop.h"
#include "core/sampler/validity.h"

#include <pybind11/numpy.h>

#include <memory>
#include <string>
#include <vector>

namespace rq::bind {

namespace {

using namespace sampler;

constexpr const char* kSamplerParams = "sampler_params_dict";

// sampler_params_dict, read in this order.
constexpr const char* kParamKeys[] = {"recency_method", "recency_limit", "is_move_shared", "trigger_mode", "min_time",
                                      "min_move",       "date"};
enum ParamKey { kRecencyMethod, kRecencyLimit, kIsMoveShared, kTriggerMode, kMinTime, kMinMove, kDate };

bool check_is_triggered(py::handle mode, double min_time, double min_move, double time, double move) {
    return core::sampler::is_triggered(trigger_mode(mode), min_time, min_move, time, move);
}

// The trigger test of the event loop: the core's, or the namespace's check_is_triggered
// once a driver replaced it, called with the mode and thresholds as given.
core::sampler::Thresholds thresholds_of(py::handle mode, double min_time, double min_move) {
    if (own_function("_sampler", "check_is_triggered")) return {trigger_mode(mode), min_time, min_move, {}};
    core::sampler::Thresholds t;
    t.test = [mode = py::reinterpret_borrow<py::object>(mode), min_time, min_move](double time, double move) {
        return is_truthy(calls::check_is_triggered(mode, py::float_(min_time), py::float_(min_move), py::float_(time),
                                                   py::float_(move)));
    };
    return t;
}

py::object sample_valid_data(py::handle price, py::handle is_valid, py::handle is_move_shared, py::handle mode,
                             double min_time, double min_move) {
    if (!py::isinstance(price, root_global("pd").attr("DataFrame"))) {
        throw py::type_error("price must be a DataFrame of timestamps x symbols");
    }
    const HeldView prices = column_major_values(price);
    const std::size_t rows = prices.rows, cols = prices.cols;
    const BoolMatrix valid = read_mask(is_valid, rows, cols, "is_valid");
    const std::vector<std::int64_t> ts = index_as_int64(price.attr("index"));
    BoolMatrix sampled = bool_matrix(rows, cols);
    // The trigger test, and with it the mode, is met only when there is a cell to test.
    if (rows > 0 && cols > 0) {
        const core::sampler::Thresholds thresholds = thresholds_of(mode, min_time, min_move);
        core::sampler::sample_valid(ts.data(), {prices.data, rows, cols}, mask_view(valid, rows, cols),
                                    flag_setting(is_move_shared, "is_move_shared"), thresholds,
                                    {sampled.mutable_data(), rows, cols});
    }
    return make_dataframe(sampled, price.attr("index"), price.attr("columns"));
}

// ---- sample_data --------------------------------------------------------------------

// A date the library's date weights lack: DATES of this process, which a run's worker takes from the
// run's initializer alone, does not hold it.
[[noreturn]] void refuse_date_not_in_dates(py::handle date, std::size_t dates) {
    // no single quote, which the error's text would show escaped
    throw py::key_error("DATES holds no \"" + py::str(date).cast<std::string>() + "\" in this process (" +
                        std::to_string(dates) + (dates == 1 ? " date" : " dates") +
                        "), so the sampler has no recency weight for it: a worker of a run holds the DATES its "
                        "initializer sets, so the initializer given must set the DATES of the run, as "
                        "functools.partial(rq.tools.set_constants, {\"DATES\": dates}) does");
}

// The day's weight; a date listed twice in DATES takes its first weight.
py::object date_weight(py::handle method, py::handle limit, py::handle date) {
    py::object weights = calls::calculate_date_weight(method, limit);
    if (own_function("_tools", "calculate_date_weight") && !weights.attr("index").contains(date))
        refuse_date_not_in_dates(date, py::len(weights));
    py::object weight = weights[date];
    if (py::isinstance(weight, root_global("pd").attr("Series"))) weight = weight.attr("iloc")[py::int_(0)];
    return weight;
}

// The cell-wise sum of the feature tables.
std::vector<double> feature_sum(py::handle features_map, const py::list& feature_cols, py::handle price,
                                std::size_t rows, std::size_t cols) {
    std::vector<HeldView> held;
    std::vector<core::common::ConstView> tables;
    for (py::handle key : feature_cols) {
        held.push_back(day_table(features_map, key, price, rows, cols));
        tables.emplace_back(held.back().data, rows, cols);
    }
    std::vector<double> sum(rows * cols);
    core::sampler::sum_tables(tables, {sum.data(), rows, cols});
    return sum;
}

// The cells where a label may be sampled: it and every feature are finite there.
BoolMatrix valid_cells(const std::vector<double>& features, const HeldView& labels, std::size_t rows,
                       std::size_t cols) {
    BoolMatrix valid = bool_matrix(rows, cols);
    core::sampler::finite_cells({features.data(), rows, cols}, {labels.data, rows, cols},
                                {valid.mutable_data(), rows, cols});
    return valid;
}

// The thresholds as set (before the date weight divides them) must be real numbers that
// can give a row, named in `where` as read_setting names them. A mode other than "any" and "all"
// is left to the first trigger test.
void check_thresholds(py::handle mode, py::handle min_time, py::handle min_move, const std::string& where = {}) {
    auto number = [&](py::handle value, const char* key) {
        return read_setting(value, {key, where}, "a real number", [&] { return real_number(value, key); });
    };
    const double time = number(min_time, "min_time"), move = number(min_move, "min_move");
    if (auto known = known_trigger_mode(mode)) core::sampler::check_thresholds(*known, time, move);
}

// The dataset run's check of sampler_params_dict before its first task: every key the step
// reads, the names and the flag, the date weights and the thresholds.
void check_sampler_params(py::handle params) {
    read_param_dict(params, kSamplerParams);
    require_keys(params, kSamplerParams,
                 {"recency_method", "recency_limit", "is_move_shared", "trigger_mode", "min_time", "min_move"});
    // the date weights as each task reads them: the method's name and the limit's number
    if (own_function("_tools", "calculate_date_weight") &&
        read_name(params["recency_method"], {"recency_method", kSamplerParams}, step_names::kRecencyMethods,
                  step_names::kRecencyWords, true))
        read_number(params["recency_limit"], {"recency_limit", kSamplerParams}, step_names::kRecencyLimitBound);
    calls::calculate_date_weight(params["recency_method"], params["recency_limit"]);
    // the flag and the mode as the library's own sampling reads them
    if (own_function("_sampler", "sample_valid_data")) {
        flag_setting(params["is_move_shared"], "is_move_shared in sampler_params_dict");
        if (own_function("_sampler", "check_is_triggered"))
            read_name(params["trigger_mode"], {"trigger_mode", kSamplerParams}, {"any", "all"},
                      "only support any and all");
    }
    check_thresholds(params["trigger_mode"], params["min_time"], params["min_move"], kSamplerParams);
}

py::object sample_data(py::object features_map, py::handle params) {
    read_param_dict(params, kSamplerParams);
    py::list basic = constants().attr("get_basic_features")();
    std::vector<py::object> p;
    for (const char* key : kParamKeys) p.push_back(param_value(params, key, kSamplerParams));
    const core::common::DayWindow window = date_window(p[kDate]);
    check_thresholds(p[kTriggerMode], p[kMinTime], p[kMinMove]);

    // Every cut is taken before any is stored, so a failing cut leaves the map as it was.
    std::vector<py::object> cuts;
    for (py::handle name : basic) cuts.push_back(cut(features_map[name], window.start, window.end));
    for (std::size_t k = 0; k < cuts.size(); ++k) features_map[basic[k]] = cuts[k];
    py::object price = features_map[py::str("price")];
    const HeldView prices = column_major_values(price);
    const std::size_t rows = prices.rows, cols = prices.cols;

    py::object weight = date_weight(p[kRecencyMethod], p[kRecencyLimit], p[kDate]);
    py::object min_time = true_divide(p[kMinTime], weight), min_move = true_divide(p[kMinMove], weight);

    py::object keys = features_map.attr("keys")();
    const py::list feature_cols = calls::get_required_cols(keys, "feature");
    const py::list ret_cols = calls::get_required_cols(keys, "label");
    if (py::len(ret_cols) == 0) return features_map;

    if (py::len(feature_cols) == 0) {
        for (py::handle key : ret_cols) {
            features_map[key] = make_dataframe(std::vector<double>(rows * cols, core::common::kNaN), rows, cols,
                                               price.attr("index"), price.attr("columns"));
        }
        return features_map;
    }
    const std::vector<double> features = feature_sum(features_map, feature_cols, price, rows, cols);
    for (py::handle key : ret_cols) {
        py::object label = features_map[key];
        const HeldView labels = day_table(features_map, key, price, rows, cols);
        const BoolMatrix valid = valid_cells(features, labels, rows, cols);
        py::object is_sampled =
            calls::sample_valid_data(price, valid, p[kIsMoveShared], p[kTriggerMode], min_time, min_move);
        const BoolMatrix sampled =
            read_mask(is_sampled.attr("to_numpy")(py::arg("dtype") = "bool"), rows, cols, "is_sampled");
        auto thinned = std::make_unique<double[]>(rows * cols);
        core::sampler::keep_sampled({labels.data, rows, cols}, mask_view(sampled, rows, cols),
                                    {thinned.get(), rows, cols});
        features_map[key] = make_dataframe(std::move(thinned), rows, cols, label.attr("index"), label.attr("columns"));
    }
    return features_map;
}

// The symbols whose valid cells (of any label) end first while another symbol's go on: on the
// shared event clock their end is every symbol's. `features_map` is sampled (its basic tables
// cut to the day), `labels` are its "ret-" tables as they were before sampling.
py::list short_symbols(py::handle features_map, py::handle labels) {
    py::object price = features_map[py::str("price")];
    const HeldView prices = column_major_values(price);
    const std::size_t rows = prices.rows, cols = prices.cols;
    const py::list feature_cols = calls::get_required_cols(features_map.attr("keys")(), "feature");
    py::list out;
    if (py::len(feature_cols) == 0) return out;
    const std::vector<double> features = feature_sum(features_map, feature_cols, price, rows, cols);
    std::vector<bool> is_short(cols, false);
    for (py::handle key : labels) {
        const BoolMatrix valid = valid_cells(features, day_table(labels, key, price, rows, cols), rows, cols);
        for (std::size_t j : core::sampler::first_ending_columns(mask_view(valid, rows, cols))) is_short[j] = true;
    }
    py::object symbols = price.attr("columns");
    for (std::size_t j = 0; j < cols; ++j) {
        if (is_short[j]) out.append(symbols[py::int_(j)]);
    }
    return out;
}

}  // namespace

void body_sampler(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("sampler");
    body.bind_namespace("tools");

    body.def("check_is_triggered(trigger_mode, min_time, min_move, time, move)", &check_is_triggered);
    body.def("sample_valid_data(price, is_valid, is_move_shared, trigger_mode, min_time, min_move)",
             &sample_valid_data);
    body.def("sample_data(features_map, sampler_params_dict)", &sample_data);
    // Private, at the root: the dataset run names the short symbols of an emptied day with it.
    Body root("");
    root.def("_short_symbols(features_map, labels)", &short_symbols);
    // Private, at the root: the dataset run checks the thresholds with it before its first task.
    root.def("_check_sampler_params(sampler_params_dict)", &check_sampler_params);
}

}  // namespace rq::bind
