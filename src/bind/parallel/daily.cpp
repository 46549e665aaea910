// The task of one date and its daily pipeline: read the day, compute both calculators'
// features and the labels, sample the labels and reshape the maps into long tables.
#include "bind/shapes.h"
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/own.h"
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

// The "ret-" tables of a map (the same tables, not copies); the decay copies stay out.
py::dict label_tables(py::handle features_map) {
    py::dict out;
    for (py::handle name : calls::get_required_cols(features_map.attr("keys")(), "label")) {
        out[name] = features_map[name];
    }
    return out;
}

// A new expression map: its own entries, then the built-in map's "ret-" tables.
py::dict with_labels(py::handle qev_features_map, py::handle features_map) {
    py::dict out = builtin("dict")(qev_features_map);
    out.attr("update")(label_tables(features_map));
    return out;
}

// True when some "ret-" table of the map holds a label value.
bool has_labels(py::handle features_map) {
    py::list labels = calls::get_required_cols(features_map.attr("keys")(), "label");
    for (py::handle name : labels) {
        if (is_truthy(features_map[name].attr("notna")().attr("to_numpy")().attr("any")())) return true;
    }
    return false;
}

// Names as a record lists them: 'A', 'B'.
std::string listed(const py::list& names) {
    std::string out;
    for (py::handle name : names) out += (out.empty() ? "" : ", ") + py::repr(name).cast<std::string>();
    return out;
}

// What ended a day that the sampler left without labels: under shared-move sampling, the
// symbols whose valid rows end first end every symbol's day.
struct SamplerOutcome {
    bool sampled = false;
    py::list short_symbols;
};

// What the data and feature steps left the day: a row needs a symbol read and a feature column.
struct DayInputs {
    bool any_symbol = true;
    bool any_feature = true;
};

// True when the map's price table (a basic table) holds a symbol; a map without it is left
// to the steps that read it.
bool has_symbols(py::handle features_map) {
    py::str price("price");
    if (!features_map.contains(price)) return true;
    return py::len(features_map[price].attr("columns")) > 0;
}

// Why a day's table came out empty, for the day's record: the earliest stage that left no
// label, so that an emptied day is never silent.
std::string empty_day_reason(const DayInputs& inputs, bool labelled, const SamplerOutcome& sampler) {
    if (!inputs.any_symbol) return "no symbol was read (see the date's data input records)";
    if (!inputs.any_feature)
        return "no feature column is left after the feature step (the plan computes none, or the selector kept "
               "none), and a row needs one";
    if (!labelled)
        return "no row carries a label after the label step (no loaded rows, or every target fell outside "
               "the data; see the label records)";
    if (!sampler.sampled) {
        const std::string reason = "the sampler kept no label";
        if (sampler.short_symbols.empty()) return reason;
        return reason + "; shared-move sampling ends every symbol's day where the first of them ends, that of " +
               listed(sampler.short_symbols);
    }
    return "no labelled row reached the table";
}

// The sort key of a pipeline record: after the data input (0), feature (1) and label (2) steps.
constexpr int kPipelineStage = 3;

void record_empty_day(py::handle data_issues, const DayInputs& inputs, bool labelled, const SamplerOutcome& sampler) {
    py::list entry;
    entry.append(py::make_tuple(kPipelineStage, 0, 0));
    entry.append(
        py::str("DataInsufficientWarning: The day's dataset is empty: " + empty_day_reason(inputs, labelled, sampler)));
    data_issues.attr("setdefault")("all_symbols", py::list()).attr("append")(entry);
}

// True while every step of the pipeline that a driver can replace through the library's
// namespaces is the library's own: then only what the steps read need be read (the reader and
// the feature step tell which of their own parts are a driver's).
bool steps_own() {
    return own_function("_data", "read_data_to_features_map") && own_function("_feature", "add_features") &&
           own_function("_label", "calculate_return") && own_function("_sampler", "sample_data") &&
           own_function("_data", "transform_features_map_to_full_features_df");
}

// Each stage's inputs are let go as soon as the next stage has its results, so that the raw
// day is not held beside the features and labels. Where the steps are the library's own, the
// reader keeps only the tables they read, and the feature step is told which it left out.
py::tuple daily_impl(py::handle data_params_dict, py::handle feature_params_dict, py::handle return_params_dict,
                     py::handle sampler_params_dict) {
    py::object recorder = calls::duration_recorder();
    auto record = [&](const char* stage) { recorder.attr("record")(stage); };

    const bool own = steps_own();
    auto read = own ? unpack(calls::read_features_map_for_steps(data_params_dict, feature_params_dict), 3,
                             "read_data_to_features_map")
                    : unpack(calls::read_data_to_features_map(data_params_dict), 2, "read_data_to_features_map");
    py::object features_map = std::move(read[0]), data_issues = std::move(read[1]);
    py::object left_out = own ? std::move(read[2]) : py::none();
    // A date that read no symbol (no names map, no turnovers and no static symbol, every symbol
    // delisted) has an empty map: the day goes on with every feed's tables, without a column, so
    // that its steps give it an empty table and a record rather than stopping the run.
    if (py::len(features_map) == 0) {
        features_map = calls::features_map_without_symbols(data_params_dict);
        left_out = py::none();
    }
    DayInputs inputs;
    inputs.any_symbol = has_symbols(features_map);
    record("data");
    py::object map = std::exchange(features_map, py::none());
    auto featured =
        unpack(left_out.is_none() ? calls::add_features(map, data_issues, feature_params_dict)
                                  : calls::add_features_without_keys(map, data_issues, feature_params_dict, left_out),
               4, "add_features");
    map = py::none();
    features_map = std::move(featured[0]);
    py::object qev_features_map = std::move(featured[1]), qev_feature_plan = std::move(featured[2]);
    record("feature");
    auto labelled =
        unpack(calls::calculate_return(std::exchange(features_map, py::none()), featured[3], return_params_dict), 2,
               "calculate_return");
    features_map = std::move(labelled[0]);
    data_issues = std::move(labelled[1]);
    record("label");

    inputs.any_feature = py::len(calls::get_required_cols(features_map.attr("keys")(), "feature")) > 0;
    const bool any_label = has_labels(features_map);
    py::dict unsampled = label_tables(features_map);
    py::object qev_map = with_labels(std::exchange(qev_features_map, py::none()), features_map);
    features_map = calls::sample_data(features_map, sampler_params_dict);
    qev_map = calls::sample_data(qev_map, sampler_params_dict);
    SamplerOutcome sampler;
    sampler.sampled = any_label && has_labels(features_map);
    if (any_label && !sampler.sampled &&
        flag_setting(sampler_params_dict.attr("get")("is_move_shared"), "is_move_shared in sampler_params_dict")) {
        sampler.short_symbols = calls::short_symbols(features_map, unsampled);
    }
    unsampled = py::dict();
    record("sampler");

    py::object full_features_df =
        calls::transform_features_map_to_full_features_df(std::exchange(features_map, py::none()));
    py::object qev_full_features_df =
        calls::transform_features_map_to_full_features_df(std::exchange(qev_map, py::none()));
    if (py::len(full_features_df) == 0) record_empty_day(data_issues, inputs, any_label, sampler);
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
    calls::update_task_runs_before_running(date, task_runs, progress_lock);
    py::object recorder = calls::duration_recorder();
    py::tuple day = calls::prepare_daily_full_features_df_impl(data, feature, ret, sampler);
    recorder.attr("record")("total");
    py::object total = recorder.attr("durations")[py::str("total")];
    calls::update_task_runs_after_running(date, task_runs, total, day[4], progress_lock, progress_update_event);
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
