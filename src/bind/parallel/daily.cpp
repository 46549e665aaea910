// The task of one date and its daily pipeline: read the day, compute both calculators'
// features and the labels, sample the labels and reshape the maps into long tables.
#include "bind/shapes.h"
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/own.h"
#include "bind/parallel/parallel.h"
#include "bind/unexpected.h"

#include <algorithm>
#include <optional>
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

// The stage marks of a day: a stage marked again (once per group of symbols) adds its time.
class StageClock {
public:
    explicit StageClock(py::object recorder) : recorder_(std::move(recorder)) {}
    void mark(const char* stage) {
        py::object durations = recorder_.attr("durations");
        py::object before = durations.attr("get")(stage);
        recorder_.attr("record")(stage);
        if (before.is_none()) return;
        PyObject* sum = PyNumber_Add(before.ptr(), py::object(durations[stage]).ptr());
        if (sum == nullptr) throw py::error_already_set();
        durations[stage] = py::reinterpret_steal<py::object>(sum);
    }
    py::object durations() const { return recorder_.attr("durations"); }

private:
    py::object recorder_;
};

// What the steps after the read give the day.
struct DaySteps {
    py::object full, qev_full, qev_plan;
    bool any_feature = true, any_label = false;
    SamplerOutcome sampler;
};

// The params of a day's steps after the read.
struct StepParams {
    py::handle feature, label, sampler;
};

// The feature step over a map, told of the keys its reader left out where it did.
std::vector<py::object> feature_step(py::handle map, py::handle data_issues, py::handle params, py::handle left_out) {
    return unpack(left_out.is_none() ? calls::add_features(map, data_issues, params)
                                     : calls::add_features_without_keys(map, data_issues, params, left_out),
                  4, "add_features");
}

// The feature, label, sampler and reshaping steps over a map. Each stage's inputs are let go
// as soon as the next stage has its results, so that the raw day is not held beside the
// features and labels.
DaySteps steps_of(py::object map, py::object& data_issues, py::handle left_out, const StepParams& p,
                  StageClock& clock) {
    DaySteps out;
    auto featured = feature_step(map, data_issues, p.feature, left_out);
    map = py::none();
    py::object features_map = std::move(featured[0]);
    py::object qev_features_map = std::move(featured[1]);
    out.qev_plan = std::move(featured[2]);
    clock.mark("feature");
    auto labelled = unpack(calls::calculate_return(std::exchange(features_map, py::none()), featured[3], p.label), 2,
                           "calculate_return");
    features_map = std::move(labelled[0]);
    data_issues = std::move(labelled[1]);
    clock.mark("label");

    out.any_feature = py::len(calls::get_required_cols(features_map.attr("keys")(), "feature")) > 0;
    out.any_label = has_labels(features_map);
    py::dict unsampled = label_tables(features_map);
    py::object qev_map = with_labels(std::exchange(qev_features_map, py::none()), features_map);
    features_map = calls::sample_data(features_map, p.sampler);
    qev_map = calls::sample_data(qev_map, p.sampler);
    out.sampler.sampled = out.any_label && has_labels(features_map);
    if (out.any_label && !out.sampler.sampled &&
        flag_setting(p.sampler.attr("get")("is_move_shared"), "is_move_shared in sampler_params_dict")) {
        out.sampler.short_symbols = calls::short_symbols(features_map, unsampled);
    }
    unsampled = py::dict();
    clock.mark("sampler");
    out.full = std::exchange(features_map, py::none());
    out.qev_full = std::exchange(qev_map, py::none());
    return out;
}

// ---- a day by groups of its symbols --------------------------------------------------
// A day's features at 100 symbols take more than a gigabyte, and the sampler keeps about one
// row in twenty of them. Where no step mixes symbols, each group of the day's symbols is read,
// computed and reshaped into its rows of the long table before the next is read, so that a
// process holds one group's day and features at a time. The long table and the records are
// the whole day's, row for row and entry for entry.

// Symbols a group holds: at 25, a group's features are a quarter of a day's at 100 symbols,
// and each group's fixed cost (about a sixth of a CPU second for the plan, the tables and the
// calls of its steps) stays small beside its work.
constexpr std::size_t kGroupSymbols = 25;
// The private `_set_symbol_groups`: none for the size above, 0 for whole days.
std::optional<std::size_t> g_group_symbols;

std::size_t group_symbols() { return g_group_symbols.value_or(kGroupSymbols); }

void set_symbol_groups(std::optional<std::size_t> symbols) { g_group_symbols = symbols; }

// True when a setting is given (not falsy) in a parameter dictionary; a dictionary that cannot
// tell counts as given, so that its step reads it whole and names what is wrong.
bool is_set(py::handle params, const char* key) {
    try {
        return is_truthy(params.attr("get")(key));
    } catch (const py::error_already_set& e) {
        pass_unhandled(e);
        return true;
    }
}

// True when no step of the day mixes symbols: every step and what it calls is the library's
// own, and no setting compares symbols (shared-move sampling, neutralized labels, duration
// limits shared across symbols).
bool steps_keep_symbols_apart(const StepParams& p) {
    return !is_set(p.sampler, "is_move_shared") && !is_set(p.label, "neutralization_method") &&
           !is_set(p.label, "is_duration_qlimits_shared") &&
           own_namespaces({"data", "engine", "feature", "label", "sampler", "tools"});
}

// The day's read as the library's own reader plans it: `read()` the whole map, `read(first,
// stop)` that of the price table's symbols [first, stop) of `symbols` (none where the tables
// cannot be shared out by them), `record()` the group reads' records once all are read.
struct DayRead {
    py::object read, record, symbols;
};

// The records a group's steps made under keys other than its symbols: those of the plan
// (all_symbols), which every group makes alike and the day keeps once.
py::dict shared_records(py::handle added, py::handle symbols) {
    py::dict out;
    py::set own = builtin("set")(symbols);
    for (py::handle kv : added.attr("items")()) {
        py::object key = kv[py::int_(0)], entries = kv[py::int_(1)];
        if (!own.contains(key) && py::len(entries) > 0) out[key] = entries;
    }
    return out;
}

// The steps of every group, each group's records apart.
struct GroupedDay {
    DaySteps day;
    std::vector<py::object> records;
    py::dict shared;
};

// The day's steps over `groups` groups of its symbols, `full` and `qev_full` the lists of the
// groups' long tables; none where the groups' steps differ in what is not of their symbols (the
// records of the plan, having feature columns) or their parts do not make one table. The
// expression plan is made of the settings and the feeds alone: the first group's is the day's.
std::optional<GroupedDay> group_steps(const DayRead& reads, std::size_t groups, py::handle left_out,
                                      const StepParams& p, StageClock& clock) {
    const std::size_t symbols = py::len(reads.symbols);
    GroupedDay out;
    py::list parts, qev_parts;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t first = symbols * g / groups, stop = symbols * (g + 1) / groups;
        py::object members =
            reads.symbols[py::slice(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(stop), 1)];
        py::object group = reads.read(first, stop);
        clock.mark("data");
        py::object issues = py::dict();
        DaySteps steps = steps_of(std::exchange(group, py::none()), issues, left_out, p, clock);
        parts.append(calls::long_part(std::exchange(steps.full, py::none())));
        qev_parts.append(calls::long_part(std::exchange(steps.qev_full, py::none())));
        clock.mark("transform");
        if (g == 0) {
            out.shared = shared_records(issues, members);
            out.day = std::move(steps);
        } else {
            if (!shared_records(issues, members).equal(out.shared) || steps.any_feature != out.day.any_feature)
                return std::nullopt;
            out.day.any_label = out.day.any_label || steps.any_label;
            out.day.sampler.sampled = out.day.sampler.sampled || steps.sampler.sampled;
        }
        out.records.push_back(std::move(issues));
    }
    if (!calls::long_parts_joinable(parts) || !calls::long_parts_joinable(qev_parts)) return std::nullopt;
    out.day.full = parts;
    out.day.qev_full = qev_parts;
    return out;
}

// The day's records after its groups: every read's, then what each group's steps made, the
// plan's records once.
void record_groups(const DayRead& reads, const GroupedDay& grouped, py::handle data_issues) {
    reads.record();
    for (std::size_t g = 0; g < grouped.records.size(); ++g) {
        for (py::handle kv : grouped.records[g].attr("items")()) {
            py::object key = kv[py::int_(0)];
            if (g == 0 || !grouped.shared.contains(key))
                data_issues.attr("setdefault")(key, py::list()).attr("extend")(kv[py::int_(1)]);
        }
    }
}

// The day's steps by groups of symbols; none where the day is not split (too few symbols, a
// step that mixes them) or the groups could not make the whole day's table and records: the
// day is then read and its steps run whole, which also tell what failed in a group. Nothing
// of the groups is in data_issues until they all succeeded.
std::optional<DaySteps> steps_by_groups(const DayRead& reads, py::handle data_issues, py::handle left_out,
                                        const StepParams& p, StageClock& clock) {
    if (reads.symbols.is_none()) return std::nullopt;
    const std::size_t symbols = py::len(reads.symbols), size = group_symbols();
    if (size == 0 || symbols <= size || !steps_keep_symbols_apart(p)) return std::nullopt;
    std::optional<GroupedDay> grouped;
    try {
        grouped = group_steps(reads, (symbols + size - 1) / size, left_out, p, clock);
    } catch (const py::error_already_set& e) {
        pass_unhandled(e);
    }
    if (!grouped) return std::nullopt;
    record_groups(reads, *grouped, data_issues);
    DaySteps day = std::move(grouped->day);
    day.full = calls::join_long_parts(day.full);
    day.qev_full = calls::join_long_parts(day.qev_full);
    clock.mark("transform");
    return day;
}

// Reads the day, then runs the steps over it (by groups of symbols where they keep symbols
// apart). Where the steps are the library's own, the reader keeps only the tables they read,
// and the feature step is told which it left out.
py::tuple daily_impl(py::handle data_params_dict, py::handle feature_params_dict, py::handle return_params_dict,
                     py::handle sampler_params_dict) {
    StageClock clock(calls::duration_recorder());
    const StepParams params{feature_params_dict, return_params_dict, sampler_params_dict};
    const bool own = steps_own();
    py::object features_map = py::none(), data_issues, left_out = py::none();
    DayRead reads;
    if (own) {
        auto plan =
            unpack(calls::plan_reads_for_steps(data_params_dict, feature_params_dict), 5, "_plan_reads_for_steps");
        reads = {std::move(plan[0]), std::move(plan[1]), std::move(plan[4])};
        data_issues = std::move(plan[2]);
        left_out = std::move(plan[3]);
    } else {
        auto read = unpack(calls::read_data_to_features_map(data_params_dict), 2, "read_data_to_features_map");
        features_map = std::move(read[0]);
        data_issues = std::move(read[1]);
    }
    DayInputs inputs;
    std::optional<DaySteps> grouped;
    if (own) grouped = steps_by_groups(reads, data_issues, left_out, params, clock);
    DaySteps day;
    if (grouped) {
        day = std::move(*grouped);
    } else {
        if (own) features_map = reads.read();
        // A date that read no symbol (no names map, no turnovers and no static symbol, every
        // symbol delisted) has an empty map: the day goes on with every feed's tables, without a
        // column, so that its steps give it an empty table and a record rather than stopping the run.
        if (py::len(features_map) == 0) {
            features_map = calls::features_map_without_symbols(data_params_dict);
            left_out = py::none();
        }
        inputs.any_symbol = has_symbols(features_map);
        clock.mark("data");
        day = steps_of(std::exchange(features_map, py::none()), data_issues, left_out, params, clock);
        day.full = calls::transform_features_map_to_full_features_df(std::exchange(day.full, py::none()));
        day.qev_full = calls::transform_features_map_to_full_features_df(std::exchange(day.qev_full, py::none()));
    }
    reads = {};
    inputs.any_feature = day.any_feature;
    if (py::len(day.full) == 0) record_empty_day(data_issues, inputs, day.any_label, day.sampler);
    clock.mark("transform");
    return py::make_tuple(day.full, day.qev_full, day.qev_plan, data_issues, clock.durations());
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
    // Private, at the root: the tests split a day into groups of so many symbols with it (None:
    // the library's size, 0: never).
    Body root("");
    root.def("_set_symbol_groups(symbols)", [](py::object symbols) {
        set_symbol_groups(symbols.is_none() ? std::nullopt : std::optional(symbols.cast<std::size_t>()));
    });
}

void define_daily_task(Body& body) {
    body.def(
        "prepare_daily_full_features_df(date, data_params_dict, feature_params_dict, return_params_dict, "
        "sampler_params_dict, task_runs, progress_lock, progress_update_event)",
        &daily_task);
}

}  // namespace rq::bind::parallel
