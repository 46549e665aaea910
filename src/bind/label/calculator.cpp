// ReturnCalculator: the label settings of a day and the target-time and return steps.
// Every method converts its tables and runs the matching core step.
#include "bind/attribute_init.h"
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/interop.h"
#include "bind/label/label.h"
#include "core/common/integer.h"
#include "core/common/setting_check.h"
#include "bind/own.h"
#include "bind/shapes.h"
#include "core/label/extreme_time.h"
#include "core/label/horizon_label.h"
#include "core/label/horizons.h"
#include "core/label/measures.h"
#include "core/label/row_lookup.h"
#include "core/label/target_time.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

namespace rq::bind::label {

namespace core = rq::core::label;

namespace {

// Works on row positions instead of timestamps: the targets are placed on a grid that starts at
// the first current timestamp and steps by dump_seconds(), the core picks an extreme row for each
// element, and timestamps_of turns those rows back into entries of current_tvalues. The current
// timestamps therefore have to be evenly spaced by that interval.
py::object extreme_time(py::handle current_tvalues, py::handle target_tvalues, py::handle log_pvalues,
                        py::handle sign) {
    auto cur = c_array<std::int64_t>(current_tvalues);
    auto tgt = c_array<std::int64_t>(target_tvalues);
    auto lp = c_array<double>(log_pvalues);
    const std::size_t n = static_cast<std::size_t>(lp.size());
    // Tested before the lengths are compared, because current[0] is read below as the grid's
    // start. An empty current_tvalues thus raises an IndexError even when the other two arrays
    // have elements.
    if (cur.size() == 0) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    if (static_cast<std::size_t>(cur.size()) != n || static_cast<std::size_t>(tgt.size()) != n) {
        throw py::value_error("current_tvalues, target_tvalues and log_pvalues differ in length");
    }
    // The span and the data pointers below borrow the buffers of cur, tgt and lp, which may be
    // converted copies of the arguments, so these three locals have to live until the result is
    // built.
    const std::span<const std::int64_t> current(cur.data(), n);
    const std::vector<core::Pos> target =
        core::grid_rows({tgt.data(), n}, current[0], static_cast<double>(dump_seconds()), n);
    const auto s = static_cast<int>(whole_number(sign, "sign"));
    std::vector<core::Pos> extreme(n);
    core::extreme_rows(target.data(), lp.data(), n, n, s, extreme.data());
    return owned_array(core::timestamps_of(extreme, current));
}

// The horizon limits the return type and the direction keep, named in `where` as read_setting
// names them.
py::list kept_horizon_limits(py::handle self, py::handle prepared, const std::string& where) {
    // Limits are multiples of the horizon, and 1 stands for the horizon itself. Given (0.5, 2),
    // forward keeps [1, 2], backward [0.5, 1] and nearest [0.5, 2]; given (1.5, 3), nearest widens
    // to [1, 3] so that the horizon stays inside. Feeding a result back in gives the same limits
    // again, which matters because calculate_return applies this to the same calculator once per
    // horizon.
    py::object type = prepared.attr("return_type");
    py::list limits;
    if (text_is(type, "time")) {
        limits.append(1);
        limits.append(1);
        return limits;
    }
    if (text_is(type, "barrier")) {
        limits.append(1);
        limits.append(py::float_(INFINITY));
        return limits;
    }
    // Reached only when the return type is neither "time" nor "barrier". For those two the limits
    // are fixed above, and neither the configured pair nor the direction is looked at here.
    py::object given = self.attr("horizon_limits");
    const py::list current = read_pair(given, {"horizon_limits", where}, kHorizonMultiples);
    py::object lower = current[0], upper = current[1];
    py::object direction = self.attr("direction");
    // the ends the direction keeps; a NaN one would leave every label empty
    auto kept = [&](py::object end, int k) {
        // The value read by pair_end is dropped: the call is there for its refusals, and the
        // configured object itself is returned, so an integer limit stays an integer. It runs only
        // for an end that the direction keeps; forward, for example, never passes the lower limit
        // through it.
        read_setting(given, {"horizon_limits", where}, kHorizonLimitsRule,
                     [&] { pair_end(end, "horizon_limits", k, "limit", NanRule::Refused); });
        return end;
    };
    if (text_is(direction, "forward")) {
        limits.append(1);
        limits.append(kept(upper, 1));
    } else if (text_is(direction, "backward")) {
        limits.append(kept(lower, 0));
        limits.append(1);
    } else if (text_is(direction, "nearest")) {
        limits.append(builtin("min")(kept(lower, 0), 1));
        limits.append(builtin("max")(kept(upper, 1), 1));
    } else {
        throw py::value_error("only support forward, backward and nearest");
    }
    return limits;
}

// Overwrites the calculator's own horizon_limits. calculate_return calls it before reading the
// settings, while the single step methods do not, so a step called alone works with whatever
// limits the attribute holds at that moment.
void update_horizon_limits(py::handle self, py::handle prepared) {
    self.attr("horizon_limits") = kept_horizon_limits(self, prepared, {});
}

// Copies the table into a buffer of its own, column after column. The result stays valid after the
// view is released and can be changed without touching the host's table.
core::Values values_of(py::handle frame) {
    HeldView v = column_major_values(frame);
    core::Values out(v.rows, v.cols);
    std::copy(v.data, v.data + v.rows * v.cols, out.data.begin());
    return out;
}

// Rethrows a timestamp outside the path as the host's missing-key error.
template <class F>
auto guarded(F&& step) {
    try {
        return step();
    } catch (const core::MissingTimestamp& e) {
        throw py::key_error(std::to_string(e.ts));
    }
}

// First step of the pipeline: proposes a target row for each cell from the direction and the
// horizon alone. Limits, gaps and validity are left to the steps after it.
py::object initialize_target_time(py::handle self, py::handle prepared, double horizon) {
    Path path;
    read_path(prepared, path);
    core::FirstReach reach(path.data.horizon_cs);
    const core::Settings s = read_settings(self);
    return target_frame(core::initial_targets(path.data, s.direction, horizon, reach, path.data.rows()), path);
}

// Has work to do only for the direction "nearest". For the others the very object passed in comes
// back, not a copy, and the path is not even read. Otherwise the targets are changed as row
// positions and returned as a new table.
py::object adjust_by_limit_horizon(py::handle self, py::handle prepared, double horizon, py::object target_time) {
    const core::Settings s = read_settings(self);
    if (s.direction != core::Direction::Nearest) return target_time;
    Path path;
    read_path(prepared, path);
    core::FirstReach reach(path.data.horizon_cs);
    core::Targets targets = positions_of(target_time, path);
    core::adjust_by_limit_horizon(path.data, s, horizon, targets, reach, path.data.rows());
    return target_frame(targets, path);
}

// Unlike the other steps, this one changes the caller's table: the cut targets are written back
// into target_time and that same object is returned, so anyone else holding the table sees the cut
// as well.
py::object adjust_by_missing_value(py::handle, py::handle prepared, py::object target_time) {
    Path path;
    read_path(prepared, path);
    core::FirstReach reach(path.data.horizon_cs);
    core::Targets targets = positions_of(target_time, path);
    core::cut_at_gaps(path.data, targets, reach, path.data.rows());
    py::object cut = target_frame(targets, path);
    // This is target_time.iloc[:, :] = cut.to_numpy(). Assigning a bare array by position keeps
    // the table object, its index and its columns, and avoids any alignment by label.
    target_time.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                            py::slice(py::none(), py::none(), py::none()))] = cut.attr("to_numpy")();
    return target_time;
}

// Judges the targets without changing them and returns two flag tables over the path's rows and
// symbols: which targets are valid, and which cells count as a data issue. Only the first is
// narrowed by later steps; the second goes through the pipeline as it is.
py::object calculate_is_valid(py::handle self, py::handle prepared, double horizon, py::handle target_time) {
    Path path;
    read_path(prepared, path);
    const core::Targets targets = positions_of(target_time, path);
    const core::Validity v = core::judge_targets(path.data, read_settings(self), horizon, targets);
    return py::make_tuple(flag_frame(v.is_valid, path.index, path.columns),
                          flag_frame(v.is_issue, path.index, path.columns));
}

// The handling method decides which of the two inputs is replaced. Off hands both back untouched,
// Clip returns new targets with the validity table as given, and any other method returns the
// targets as given with new validity flags.
py::object adjust_by_limit_duration(py::handle self, py::handle prepared, double horizon, py::object target_time,
                                    py::object is_valid) {
    const core::Settings s = read_settings(self);
    if (s.duration.method == core::DurationMethod::Off) return py::make_tuple(target_time, is_valid);
    Path path;
    read_path(prepared, path);
    core::Targets targets = positions_of(target_time, path);
    core::Flags valid = flags_of(is_valid);
    guarded([&] {
        core::limit_durations(path.data, s, horizon, targets, valid, path.data.rows());
        return 0;
    });
    // limit_durations receives both the targets and the flags for writing, but only the one that
    // belongs to the method is turned into a table; the other result is the caller's original
    // object.
    if (s.duration.method == core::DurationMethod::Clip) return py::make_tuple(target_frame(targets, path), is_valid);
    return py::make_tuple(target_time, flag_frame(valid, path.index, path.columns));
}

// The moved targets and the compressor belong together: the returns measured at these targets
// still have to go through this compressor, as raw_return_through_steps does, before they are
// masked.
py::object select_on_path(py::handle self, py::handle prepared, double horizon, py::object target_time) {
    const core::Settings s = read_settings(self);
    // Even when selection is off a callable is returned, built from a default compressor, so that
    // callers can unpack two results and call the second without asking for the setting.
    if (s.selection == core::Selection::Off) return py::make_tuple(target_time, compressor_function({}));
    Path path;
    read_path(prepared, path);
    core::Targets targets = positions_of(target_time, path);
    const core::Compressor c = core::select_on_path(path.data, s, horizon, targets, path.data.rows());
    return py::make_tuple(target_frame(targets, path), compressor_function(c));
}

// Shared by the native routes of calculate_target_time and calculate_raw_return, which differ only
// in what they build from the result. The settings are read afresh on each call, so changed
// attributes take effect the next time.
core::TargetResult run_target_time(py::handle self, const Path& path, double horizon, core::FirstReach& reach,
                                   std::size_t active) {
    const core::Settings s = read_settings(self);
    return guarded([&] { return core::calculate_target_time(path.data, s, horizon, reach, active); });
}

// The step methods of the target-time pipeline, in the order it calls them.
const std::vector<std::string>& target_steps() {
    // own_steps adds these names to every check. A step missing here could be overridden on a
    // calculator and still be passed over, since the native route would be taken and never call
    // it.
    static const std::vector<std::string> steps = {
        "initialize_target_time", "adjust_target_time_by_limit_horizon",  "adjust_target_time_by_missing_value",
        "calculate_is_valid",     "adjust_target_time_by_limit_duration", "select_target_time_on_path"};
    return steps;
}

// `names` and every step below them are the library's own: the core runs them in one go.
bool own_steps(py::handle self, std::vector<std::string> names) {
    // A single replaced method among the names is enough to give up the native route, because the
    // core runs the pipeline as a whole and cannot call back into one step. The list is taken by
    // value since it is extended here.
    names.insert(names.end(), target_steps().begin(), target_steps().end());
    return own_methods(self, "ReturnCalculator", names);
}

// Exactly two results of a step, as the host unpacks them.
std::pair<py::object, py::object> two_of(py::handle result) {
    // Any iterable is accepted, so an overriding step may return a list instead of a tuple. The
    // errors follow the wording of Python's own unpacking: one result gives "expected 2, got 1",
    // three give "too many values".
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(result));
    if (t.size() != 2) {
        throw py::value_error(t.size() < 2
                                  ? "not enough values to unpack (expected 2, got " + std::to_string(t.size()) + ")"
                                  : "too many values to unpack (expected 2)");
    }
    return {t[0], t[1]};
}

// The pipeline through the calculator's own methods, one step after the other.
py::object target_time_through_steps(py::handle self, py::handle prepared, py::handle horizon) {
    // The order matters: gaps are cut before validity is judged, and the duration limit needs that
    // validity. Selection comes last and receives no flags, so is_valid and is_issue describe the
    // targets as they were before selection moved them.
    py::object target_time = self.attr("initialize_target_time")(prepared, horizon);
    target_time = self.attr("adjust_target_time_by_limit_horizon")(prepared, horizon, target_time);
    target_time = self.attr("adjust_target_time_by_missing_value")(prepared, target_time);
    auto [is_valid, is_issue] = two_of(self.attr("calculate_is_valid")(prepared, horizon, target_time));
    // Both names are replaced only after the step has returned, so the step still gets the old
    // targets and flags as its arguments.
    std::tie(target_time, is_valid) =
        two_of(self.attr("adjust_target_time_by_limit_duration")(prepared, horizon, target_time, is_valid));
    auto [moved, compressor] = two_of(self.attr("select_target_time_on_path")(prepared, horizon, target_time));
    return py::make_tuple(moved, is_valid, is_issue, compressor);
}

// The horizon an overriding step is handed: a 64-bit integer, as the sub-horizon loop makes
// them, unless the caller's horizon has a fraction (or lies beyond int64): that one is handed
// over as it is, never refused.
py::object step_horizon(double horizon) {
    // A horizon of 3600.0 is handed over as the integer 3600, one of 5400.5 as the float 5400.5.
    if (const auto whole = rq::core::common::exact_int64(horizon)) return py::int_(*whole);
    return py::float_(horizon);
}

// Chooses between two routes that return the same four results in the same order: targets,
// validity, issues and compressor. With every step unmodified the core does all of it on a path
// read once; otherwise each step is called as a method and converts its tables itself. This
// method's own name is not in the check, as it is already the one running.
py::object calculate_target_time(py::handle self, py::handle prepared, double horizon) {
    if (!own_steps(self, {})) return target_time_through_steps(self, prepared, step_horizon(horizon));
    Path path;
    read_path(prepared, path);
    core::FirstReach reach(path.data.horizon_cs);
    const core::TargetResult r = run_target_time(self, path, horizon, reach, path.data.rows());
    return py::make_tuple(target_frame(r.targets, path), flag_frame(r.is_valid, path.index, path.columns),
                          flag_frame(r.is_issue, path.index, path.columns), compressor_function(r.compressor));
}

// The four measures of the targets that the calculator's own pipeline gave: the compressor
// sees every cell of the raw return, the mask comes after it.
py::object raw_return_through_steps(py::handle self, py::handle prepared, double horizon) {
    // Goes through the method even if only one of the steps below it is overridden;
    // calculate_target_time then finds that out for itself and takes its own step route.
    py::tuple result = py::tuple(self.attr("calculate_target_time")(prepared, step_horizon(horizon)));
    if (result.size() != 4) throw py::value_error("calculate_target_time must return four results");
    Path path;
    read_path(prepared, path);
    core::TargetResult all;
    all.targets = positions_of(result[0], path);
    // Every cell is marked valid for the measuring, so that the pipeline's mask can be held back
    // until the compressor has seen the full table.
    all.is_valid = core::Flags(all.targets.rows, all.targets.cols, 1);
    const core::Flags is_valid = flags_of(result[1]);
    // Flags and measures are matched cell by cell by position, so a table of another shape has to
    // be refused before the mask is applied.
    if (is_valid.rows != all.targets.rows || is_valid.cols != all.targets.cols) {
        throw py::value_error("is_valid does not have the rows and symbols of target_time");
    }
    core::Measures m = core::measure_targets(path.data, all, all.targets.rows);
    py::object compressed = result[3](float_frame(std::move(m.raw_ret), path.index, path.columns));
    core::Values raw_ret = values_of(compressed);
    // The compressor is a callable supplied by the pipeline's result and may return anything. Its
    // table has to keep the shape, because the mask and the path's index and columns are put on it
    // below.
    if (raw_ret.rows != is_valid.rows || raw_ret.cols != is_valid.cols) {
        throw py::value_error("the compressor changed the shape of the returns");
    }
    // One mask for all four tables: a cell is blank in the return, the funding, the horizon and
    // the duration alike, or in none of them because of it.
    for (core::Values* t : {&raw_ret, &m.funding_ret, &m.horizon, &m.duration}) core::blank_invalid(*t, is_valid);
    return py::make_tuple(float_frame(std::move(raw_ret), path.index, path.columns),
                          float_frame(std::move(m.funding_ret), path.index, path.columns),
                          float_frame(std::move(m.horizon), path.index, path.columns),
                          float_frame(std::move(m.duration), path.index, path.columns), result[2]);
}

// Returns five tables: raw return, funding return, horizon, duration and the issue flags. On the
// native route the targets stay row positions from start to end and are never turned into a host
// table, which the step route cannot avoid.
py::object calculate_raw_return(py::handle self, py::handle prepared, double horizon) {
    if (!own_steps(self, {"calculate_target_time"})) return raw_return_through_steps(self, prepared, horizon);
    Path path;
    read_path(prepared, path);
    core::FirstReach reach(path.data.horizon_cs);
    const core::TargetResult r = run_target_time(self, path, horizon, reach, path.data.rows());
    core::Measures m = core::measure_targets(path.data, r, path.data.rows());
    return py::make_tuple(float_frame(std::move(m.raw_ret), path.index, path.columns),
                          float_frame(std::move(m.funding_ret), path.index, path.columns),
                          float_frame(std::move(m.horizon), path.index, path.columns),
                          float_frame(std::move(m.duration), path.index, path.columns),
                          flag_frame(r.is_issue, path.index, path.columns));
}

// Cuts the four tables with .loc[:end_time]. A slice by label includes its end, so with rows at 0,
// 10, 20 and 30 and an end time of 20 the rows 0, 10 and 20 remain.
py::object slice_to_end_time(py::handle, py::handle prepared, py::handle raw_ret, py::handle funding_ret,
                             py::handle horizon, py::handle duration) {
    py::object bounds =
        py::reinterpret_steal<py::object>(PySlice_New(Py_None, prepared.attr("end_time").ptr(), nullptr));
    return py::make_tuple(raw_ret.attr("loc")[bounds], funding_ret.attr("loc")[bounds], horizon.attr("loc")[bounds],
                          duration.attr("loc")[bounds]);
}

// The values are matched by position with the fields of core::Adjustment, and the three flags
// share one type, so swapping two of them would compile without complaint.
core::Adjustment adjustment_of(py::handle self, core::ReturnType type) {
    return {type, flag_setting(self.attr("is_funding_adjusting"), "is_funding_adjusting"),
            flag_setting(self.attr("is_horizon_adjusting"), "is_horizon_adjusting"),
            flag_setting(self.attr("is_discrete"), "is_discrete")};
}

// The neutralization method, or none when it is off or has no effect ("duration").
py::object neutralization_of(py::handle self, core::ReturnType type) {
    // For the type "duration" the test stops at its first half, so the configured method is not
    // examined at all.
    py::object method = self.attr("neutralization_method");
    if (type == core::ReturnType::Duration || !is_given(method, "neutralization_method")) return py::none();
    return method;
}

// Adjusted returns of one sub-horizon as a table, neutralized across the symbols.
py::object adjusted_frame(py::handle self, core::ReturnType type, double horizon, const core::Measures& m,
                          py::handle index, py::handle columns) {
    // Neutralization works on returns that are already adjusted, and on one sub-horizon at a time.
    // It has to happen before the sub-horizons are mixed into a label.
    py::object frame = float_frame(core::adjust_returns(adjustment_of(self, type), horizon, m), index, columns);
    py::object method = neutralization_of(self, type);
    if (method.is_none()) return frame;
    return calls::calculate_cross_sectional_neutralization(frame, method);
}

// The four tables are combined by position, not by label: only their shapes are compared, and the
// result takes its index and columns from raw_ret. Tables with equal shapes but differently
// ordered rows or symbols would be mixed up silently, so the caller must keep them in step.
py::object adjust_raw_return(py::handle self, py::handle prepared, double horizon, py::handle raw_ret,
                             py::handle funding_ret, py::handle horizon_table, py::handle duration) {
    const core::Measures m{values_of(raw_ret), values_of(funding_ret), values_of(horizon_table), values_of(duration)};
    for (const core::Values* t : {&m.funding_ret, &m.horizon, &m.duration}) {
        if (t->rows != m.raw_ret.rows || t->cols != m.raw_ret.cols) {
            throw py::value_error("raw_ret, funding_ret, horizon and duration differ in shape");
        }
    }
    return adjusted_frame(self, return_type_of(prepared), horizon, m, raw_ret.attr("index"), raw_ret.attr("columns"));
}

// A falsy half-life weighs every sub-horizon alike. A NaN or negative one weighs nothing
// soundly, and one so short that a target one row interval away already weighs 0 leaves every
// label empty: both are refused. An infinite one weighs alike too and is kept.
core::HalfLife half_life_of(py::handle self, const std::string& where = {}) {
    py::object h = self.attr("half_life");
    const Named setting{"half_life", where};
    if (!is_given(h, setting.text())) return {};
    const double seconds = read_setting(h, setting, kHalfLifeRule, [&] {
        const double read = real_number(h, "half_life");
        if (!std::isinf(read)) rq::core::common::check_setting(read, "half_life", rq::core::common::Bound::Positive);
        return read;
    });
    const core::HalfLife half_life{true, seconds};
    const auto interval = dump_seconds();
    // A tiny but positive half-life passes the check above, so the weight itself is tested at the
    // shortest distance between two rows. Once it has sunk to exactly 0.0 there, targets further
    // away cannot weigh more.
    if (half_life.weight(static_cast<double>(interval)) == 0.0) {
        throw py::value_error("half_life " + py::str(h).cast<std::string>() + " is so short that a target " +
                              std::to_string(interval) + " seconds away weighs 0, which leaves every label empty");
    }
    return half_life;
}

// Without a half-life the result is an integer table of ones in the shape of duration, whatever
// the durations are; with one it is a float table of weights. The mixing loop reads either kind
// through values_of.
py::object calculate_weight(py::handle self, py::handle duration) {
    const core::HalfLife h = half_life_of(self);
    const core::Values d = values_of(duration);
    if (!h.on) {
        return int_frame(std::vector<std::int64_t>(d.rows * d.cols, 1), d.rows, d.cols, duration.attr("index"),
                         duration.attr("columns"));
    }
    return float_frame(core::sub_horizon_weights(d, h), duration.attr("index"), duration.attr("columns"));
}

// The issues are written into the data_issues object passed in, and the same object is returned.
// The step loop still takes the returned value, so an overriding method may hand back a different
// one.
py::object record_data_issues(py::handle, py::object data_issues, py::handle pred_horizon, py::handle sub_horizon,
                              py::handle is_issue) {
    const core::Flags flags = flags_of(is_issue);
    record_issues(data_issues, pred_horizon, sub_horizon, is_issue.attr("columns"), flags);
    return data_issues;
}

// The methods of the sub-horizon loop besides the target-time pipeline.
const std::vector<std::string> kLoopSteps = {"calculate_target_time", "calculate_raw_return", "record_data_issues",
                                             "slice_to_end_time",     "adjust_raw_return",    "calculate_weight"};

// A label is a mean over its sub-horizons, and none would leave nothing to divide by. Both routes
// of calculate_return call this before any sub-horizon is worked on.
void require_sub_horizons(const std::vector<std::int64_t>& subs) {
    if (subs.empty()) {
        // error_already_set picks up the Python error that is pending when it is constructed, so
        // the error has to be set first.
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero: n_multi gives no sub-horizon");
        throw py::error_already_set();
    }
}

// The loop through the calculator's own methods: each sub-horizon's adjusted return and
// weight as its methods give them, mixed in sub-horizon order.
py::object return_through_steps(py::handle self, py::object features_map, py::object data_issues, py::handle prepared,
                                py::handle pred_horizon, const std::vector<std::int64_t>& subs) {
    require_sub_horizons(subs);
    // Empty until the first sub-horizon is done, because the number of rows is known only once
    // slice_to_end_time has cut the tables.
    std::optional<core::LabelMix> mix;
    py::object index, columns;
    for (std::int64_t sub : subs) {
        const py::int_ s(sub);
        py::tuple raw = py::tuple(self.attr("calculate_raw_return")(prepared, s));
        if (raw.size() != 5) throw py::value_error("calculate_raw_return must return five results");
        // The issues are recorded from the uncut flags, before slicing, and under both the
        // prediction horizon and the sub-horizon. Adjusting below uses the sub-horizon alone.
        data_issues = self.attr("record_data_issues")(data_issues, pred_horizon, s, raw[4]);
        py::tuple cut = py::tuple(self.attr("slice_to_end_time")(prepared, raw[0], raw[1], raw[2], raw[3]));
        if (cut.size() != 4) throw py::value_error("slice_to_end_time must return four results");
        py::object sub_ret = self.attr("adjust_raw_return")(prepared, s, cut[0], cut[1], cut[2], cut[3]);
        py::object sub_weight = self.attr("calculate_weight")(cut[3]);
        const core::Values ret = values_of(sub_ret), weight = values_of(sub_weight);
        if (!mix) {
            mix.emplace(ret.rows, ret.cols);
            index = sub_ret.attr("index");
            columns = sub_ret.attr("columns");
        }
        // The first sub-horizon fixes the shape, and each later one has to match it since the mix
        // adds cell by cell. The weights are checked too, as calculate_weight may be overridden
        // apart from the returns.
        if (ret.rows != mix->rows() || ret.cols != mix->cols() || weight.rows != ret.rows || weight.cols != ret.cols) {
            throw py::value_error("the sub-horizon returns and weights differ in their rows and symbols");
        }
        mix->add(ret, weight);
    }
    // Moving out of the mix uses it up. It surely holds a value here, because an empty list of
    // sub-horizons was refused at the top.
    features_map[py::str(label_name(pred_horizon))] = float_frame(std::move(*mix).mean(), index, columns);
    return py::make_tuple(features_map, data_issues);
}

// Labels one prediction horizon, stores the table in features_map under its label name and returns
// both maps. The spacing is read first, so a bad n_multi or multi_limits is refused before the
// calculator's horizon_limits are overwritten.
py::object calculate_return(py::handle self, py::object features_map, py::object data_issues, py::handle prepared,
                            py::handle pred_horizon) {
    const double horizon = real_number(pred_horizon, "pred_horizon");
    const SubHorizonSettings spacing = sub_horizon_settings(self.attr("n_multi"), self.attr("multi_limits"));
    // Called as a method on both routes, so an override of it takes effect without being listed in
    // kLoopSteps and without giving up the native route. It has to precede read_settings below,
    // which would otherwise see the configured limits instead of the kept ones.
    self.attr("update_horizon_limits")(prepared);
    const std::vector<std::int64_t> subs = spacing.of(horizon);
    if (!own_steps(self, kLoopSteps)) {
        return return_through_steps(self, features_map, data_issues, prepared, pred_horizon, subs);
    }
    require_sub_horizons(subs);
    Path path;
    read_path(prepared, path);
    // The label covers only the first day_rows() rows of the path, while the targets are looked up
    // on the whole of it. The index is cut by position to the same rows.
    const std::size_t day = path.data.day_rows();
    py::object day_index = path.index[py::slice(0, static_cast<py::ssize_t>(day), 1)];
    const core::HorizonPlan plan{subs, adjustment_of(self, path.data.type), half_life_of(self)};
    const core::Settings settings = read_settings(self);
    // The core calls this with the flags of a sub-horizon while it is labelling. It captures
    // locals by reference and touches Python objects, so it may run only during label_horizon and
    // with the GIL held; the same goes for the neutralizing callback.
    const core::RecordShortfalls record = [&](std::int64_t sub, const core::Flags& is_issue) {
        record_issues(data_issues, pred_horizon, py::int_(sub), path.columns, is_issue);
    };
    // Stays empty when no method is set, which leaves the core without a neutralizing step.
    core::Neutralize neutralize;
    py::object method = neutralization_of(self, path.data.type);
    if (!method.is_none()) {
        // The values make a round trip through a host table, since the neutralization is a
        // function on tables. They carry the day's index, so the core must hand over exactly the
        // day's rows, and they are copied back before the temporary table is gone.
        neutralize = [&](core::Values&& adjusted) {
            py::object frame = float_frame(std::move(adjusted), day_index, path.columns);
            return values_of(calls::calculate_cross_sectional_neutralization(frame, method));
        };
    }
    // If this throws, features_map is left as it was, because the label is stored only afterwards.
    // data_issues may already hold records of sub-horizons that were finished before the error.
    core::Values label = guarded([&] { return core::label_horizon(path.data, settings, plan, record, neutralize); });
    features_map[py::str(label_name(pred_horizon))] = float_frame(std::move(label), day_index, path.columns);
    return py::make_tuple(features_map, data_issues);
}

}  // namespace

// Sub-horizons as multiples of the horizon: a NaN, zero or negative one names no time ahead
// (both limits enter the spacing, even of a single sub-horizon).
SubHorizonSettings sub_horizon_settings(py::handle n_multi, py::handle multi_limits) {
    // Errors come in a fixed order: first the shape of the pair, then n_multi, then the value of
    // each limit, lower before upper.
    const py::list pair = read_pair(multi_limits, {"multi_limits", ""}, kHorizonMultiples);
    auto limit = [&](int k) {
        const double v = real_number(pair[k], "multi_limits");
        rq::core::common::check_setting(v, "multi_limits", rq::core::common::Bound::Positive);
        return v;
    };
    SubHorizonSettings out;
    out.count = sub_horizon_count(n_multi, {"n_multi", ""}, 0);
    out.first = limit(0);
    out.last = limit(1);
    return out;
}

// Depends on nothing but the stored settings and the horizon, so one object serves many horizons.
// It can throw std::invalid_argument; the check before a run catches that to name the horizon, and
// elsewhere pybind11 turns it into a ValueError.
std::vector<std::int64_t> SubHorizonSettings::of(double horizon) const {
    return core::sub_horizons(count, first, last, horizon);
}

// Runs the reading steps of a real calculation only for their refusals; the values read are
// dropped. kept_horizon_limits asks the prepared data for nothing but return_type, so a bare
// namespace with that attribute is enough. The kept limits are written to `settings` before
// read_settings, in the order calculate_return uses, so the object passed in is changed.
void check_calculator_reading(py::handle settings, py::handle return_type, const std::string& where) {
    py::object prepared = py::module_::import("types").attr("SimpleNamespace")(py::arg("return_type") = return_type);
    half_life_of(settings, where);
    settings.attr("horizon_limits") = kept_horizon_limits(settings, prepared, where);
    read_settings(settings, where);
}

// The names registered here must match the strings in target_steps and kLoopSteps, because
// own_steps looks methods up by them and the step routes call them by name. The constructor's
// parameters must stay in the order of kCalculatorSettings: the label step passes its arguments by
// position in that order.
void define_calculator(Body& body) {
    body.class_("ReturnCalculator")
        .method(
            "ReturnCalculator.__init__(self, direction, horizon_limits, n_multi, multi_limits, half_life, "
            "duration_handling_method, duration_vlimits, duration_qlimits, is_duration_qlimits_shared, "
            "target_time_selection_method, candidate_significance, candidate_compression_side, "
            "deduplication_method, is_funding_adjusting, is_horizon_adjusting, is_discrete, "
            "neutralization_method)",
            attribute_init(std::span(kCalculatorSettings)))
        .static_method("ReturnCalculator.find_extreme_time(current_tvalues, target_tvalues, log_pvalues, sign)",
                       &extreme_time)
        .method("ReturnCalculator.update_horizon_limits(self, prepared_data)", &update_horizon_limits)
        .method("ReturnCalculator.initialize_target_time(self, prepared_data, pred_horizon)", &initialize_target_time)
        .method("ReturnCalculator.adjust_target_time_by_limit_horizon(self, prepared_data, pred_horizon, target_time)",
                &adjust_by_limit_horizon)
        .method("ReturnCalculator.adjust_target_time_by_missing_value(self, prepared_data, target_time)",
                &adjust_by_missing_value)
        .method("ReturnCalculator.calculate_is_valid(self, prepared_data, pred_horizon, target_time)",
                &calculate_is_valid)
        .method(
            "ReturnCalculator.adjust_target_time_by_limit_duration(self, prepared_data, pred_horizon, "
            "target_time, is_valid)",
            &adjust_by_limit_duration)
        .method("ReturnCalculator.select_target_time_on_path(self, prepared_data, pred_horizon, target_time)",
                &select_on_path)
        .method("ReturnCalculator.calculate_target_time(self, prepared_data, pred_horizon)", &calculate_target_time)
        .method("ReturnCalculator.calculate_raw_return(self, prepared_data, pred_horizon)", &calculate_raw_return)
        .method("ReturnCalculator.slice_to_end_time(self, prepared_data, raw_ret, funding_ret, horizon, duration)",
                &slice_to_end_time)
        .method(
            "ReturnCalculator.adjust_raw_return(self, prepared_data, pred_horizon, raw_ret, funding_ret, "
            "horizon, duration)",
            &adjust_raw_return)
        .method("ReturnCalculator.calculate_weight(self, duration)", &calculate_weight)
        .method("ReturnCalculator.record_data_issues(self, data_issues, pred_horizon, sub_horizon, is_issue)",
                &record_data_issues)
        .method("ReturnCalculator.calculate_return(self, features_map, data_issues, prepared_data, pred_horizon)",
                &calculate_return)
        .done();
}

}  // namespace rq::bind::label
