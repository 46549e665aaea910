// The task of one date and its daily pipeline: read the day, compute both calculators'
// features and the labels, sample the labels and reshape the maps into long tables.
#include "bind/common.h"
#include "bind/parallel/parallel.h"

#include <string>
#include <utility>
#include <vector>

namespace rq::bind::parallel {

namespace {

// The items of a stage's result, which must be exactly `count` of them.
std::vector<py::object> unpack(py::handle result, std::size_t count, const char* stage) {
    py::list items = builtin("list")(result);
    if (items.size() != count) {
        throw py::value_error(std::string(stage) + " must return " + std::to_string(count) + " values, got " +
                              std::to_string(items.size()));
    }
    std::vector<py::object> out;
    for (py::handle item : items) out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

// A new expression map: its own entries, then the built-in map's "ret-" tables (the same
// tables, not copies); the decay copies stay out.
py::dict with_labels(py::handle qev_features_map, py::handle features_map) {
    py::dict out = builtin("dict")(qev_features_map);
    py::list labels = sibling("_tools", "get_required_cols")(features_map.attr("keys")(), "label");
    for (py::handle name : labels) out[name] = features_map[name];
    return out;
}

// True when some "ret-" table of the map holds a label value.
bool has_labels(py::handle features_map) {
    py::list labels = sibling("_tools", "get_required_cols")(features_map.attr("keys")(), "label");
    for (py::handle name : labels) {
        if (is_truthy(features_map[name].attr("notna")().attr("to_numpy")().attr("any")())) return true;
    }
    return false;
}

// Why a day's table came out empty, for the day's record: the earliest stage that left no
// label, so that an emptied day is never silent.
std::string empty_day_reason(bool labelled, bool sampled) {
    if (!labelled)
        return "no row carries a label after the label step (no loaded rows, or every target fell outside "
               "the data; see the label records)";
    if (!sampled) return "the sampler kept no label";
    return "no labelled row reached the table";
}

// The sort key of a pipeline record: after the data input (0), feature (1) and label (2) steps.
constexpr int kPipelineStage = 3;

void record_empty_day(py::handle data_issues, bool labelled, bool sampled) {
    py::list entry;
    entry.append(py::make_tuple(kPipelineStage, 0, 0));
    entry.append(
        py::str("DataInsufficientWarning: The day's dataset is empty: " + empty_day_reason(labelled, sampled)));
    data_issues.attr("setdefault")("all_symbols", py::list()).attr("append")(entry);
}

// Each stage's inputs are let go as soon as the next stage has its results, so that the raw
// day is not held beside the features and labels.
py::tuple daily_impl(py::handle data_params_dict, py::handle feature_params_dict, py::handle return_params_dict,
                     py::handle sampler_params_dict) {
    py::object recorder = sibling("_parallel", "DurationRecorder")();
    auto record = [&](const char* stage) { recorder.attr("record")(stage); };

    auto read = unpack(sibling("_data", "read_data_to_features_map")(data_params_dict), 2, "read_data_to_features_map");
    py::object features_map = std::move(read[0]), data_issues = std::move(read[1]);
    record("data");
    auto featured = unpack(
        sibling("_feature", "add_features")(std::exchange(features_map, py::none()), data_issues, feature_params_dict),
        4, "add_features");
    features_map = std::move(featured[0]);
    py::object qev_features_map = std::move(featured[1]), qev_feature_plan = std::move(featured[2]);
    record("feature");
    auto labelled = unpack(
        sibling("_label", "calculate_return")(std::exchange(features_map, py::none()), featured[3], return_params_dict),
        2, "calculate_return");
    features_map = std::move(labelled[0]);
    data_issues = std::move(labelled[1]);
    record("label");

    const bool any_label = has_labels(features_map);
    py::object qev_map = with_labels(std::exchange(qev_features_map, py::none()), features_map);
    py::object sample = sibling("_sampler", "sample_data");
    features_map = sample(features_map, sampler_params_dict);
    qev_map = sample(qev_map, sampler_params_dict);
    const bool any_sampled = any_label && has_labels(features_map);
    record("sampler");

    py::object transform = sibling("_data", "transform_features_map_to_full_features_df");
    py::object full_features_df = transform(std::exchange(features_map, py::none()));
    py::object qev_full_features_df = transform(std::exchange(qev_map, py::none()));
    if (py::len(full_features_df) == 0) record_empty_day(data_issues, any_label, any_sampled);
    record("transform");
    return py::make_tuple(full_features_df, qev_full_features_df, qev_feature_plan, data_issues,
                          recorder.attr("durations"));
}

// A shallow copy of a parameter dictionary with the task's date.
py::dict dated(py::handle params, py::handle date) {
    py::dict out = builtin("dict")(params);
    out["date"] = date;
    return out;
}

py::tuple daily_task(py::handle date, py::handle data_params_dict, py::handle feature_params_dict,
                     py::handle return_params_dict, py::handle sampler_params_dict, py::handle task_runs,
                     py::handle progress_lock, py::handle progress_update_event) {
    py::dict data = dated(data_params_dict, date), feature = dated(feature_params_dict, date);
    py::dict ret = dated(return_params_dict, date), sampler = dated(sampler_params_dict, date);
    sibling("_parallel", "update_task_runs_before_running")(date, task_runs, progress_lock);
    py::object recorder = sibling("_parallel", "DurationRecorder")();
    py::tuple day = sibling("_parallel", "prepare_daily_full_features_df_impl")(data, feature, ret, sampler);
    recorder.attr("record")("total");
    py::object total = recorder.attr("durations")[py::str("total")];
    sibling("_parallel", "update_task_runs_after_running")(date, task_runs, total, day[4], progress_lock,
                                                           progress_update_event);
    py::dict issues;
    issues[date] = day[3];
    return py::make_tuple(day[0], day[1], day[2], issues);
}

}  // namespace

void define_daily_impl(Body& body) {
    body.def(
        "prepare_daily_full_features_df_impl(data_params_dict, feature_params_dict, return_params_dict, "
        "sampler_params_dict)",
        &daily_impl);
}

void define_daily_task(Body& body) {
    body.def(
        "prepare_daily_full_features_df(date, data_params_dict, feature_params_dict, return_params_dict, "
        "sampler_params_dict, task_runs, progress_lock, progress_update_event)",
        &daily_task);
}

}  // namespace rq::bind::parallel
