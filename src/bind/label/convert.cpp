/*
 * Carries labels, tables and settings between Python objects and the core label types, in both
 * directions. read_path fixes the row order, column order and timestamps of a Path, and
 * positions_of, target_frame and the result frames work on those, so it has to run first. Settings
 * come in by two routes: check_label_shapes and check_label_names test a dict up front, while
 * read_settings takes attributes from a calculator object, and the two share the readers for
 * pairs, quantile levels and deduplication. Names without a match mostly travel on as an Unknown
 * enumerator, but a return type or deduplication method throws at once.
 */
#include "bind/common.h"
#include "bind/interop.h"
#include "bind/label/label.h"
#include "bind/own.h"
#include "bind/shapes.h"
#include "core/common/setting_check.h"
#include "core/label/row_lookup.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace rq::bind::label {

namespace core = rq::core::label;

// Views a boolean table as bytes, column by column. The view points into the numpy buffer, so the
// array travels with it to keep that memory alive; the braces evaluate left to right, so the
// pointer is taken before the array is moved. A one-dimensional input counts as one column and a
// scalar as 1 by 1.
Held<std::uint8_t> held_flags(py::handle frame) {
    py::object values = frame.attr("to_numpy")(py::arg("dtype") = "bool");
    auto arr = f_array<bool>(values);
    const std::size_t rows = arr.ndim() > 0 ? static_cast<std::size_t>(arr.shape(0)) : 1;
    const std::size_t cols = arr.ndim() > 1 ? static_cast<std::size_t>(arr.shape(1)) : 1;
    return {{reinterpret_cast<const std::uint8_t*>(arr.data()), rows, cols}, std::move(arr)};
}

// Copies the flags out of the numpy buffer, so the result no longer depends on a Python object
// once the holder goes at the end of the call.
core::Flags flags_of(py::handle frame) {
    const Held<std::uint8_t> v = held_flags(frame);
    core::Flags out(v.rows, v.cols);
    std::copy(v.data, v.data + v.rows * v.cols, out.data.begin());
    return out;
}

py::object float_frame(core::Values&& values, py::handle index, py::handle columns) {
    const std::size_t rows = values.rows, cols = values.cols;
    return make_dataframe(std::move(values.data), rows, cols, index, columns);
}

py::object flag_frame(const core::Flags& flags, py::handle index, py::handle columns) {
    // The array is made column-major to match the layout of Flags, which lets one block copy fill
    // it without a loop over rows and columns.
    py::array_t<bool, py::array::f_style> arr(
        {static_cast<py::ssize_t>(flags.rows), static_cast<py::ssize_t>(flags.cols)});
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!flags.data.empty()) std::memcpy(arr.mutable_data(), flags.data.data(), flags.data.size());
    return make_dataframe(arr, index, columns);
}

py::object int_frame(std::vector<std::int64_t>&& values, std::size_t rows, std::size_t cols, py::handle index,
                     py::handle columns) {
    return make_dataframe(owned_matrix(std::move(values), rows, cols), index, columns);
}

// A value that is not a string and a string that does not parse end in the same error, so no
// caller has to handle an unknown return type.
core::ReturnType return_type_of(py::handle prepared) {
    py::object text = prepared.attr("return_type");
    if (py::isinstance<py::str>(text)) {
        if (auto t = core::parse_return_type(py::cast<std::string>(text))) return *t;
    }
    throw py::value_error("only support time, barrier, range and duration");
}

namespace {

// Turns a timestamp the core could not find into the KeyError a Python caller would expect from a
// failed lookup, with the timestamp as its text.
[[noreturn]] void missing_key(std::int64_t ts) { throw py::key_error(std::to_string(ts)); }

// The first of `labels` where `mask` holds, as the host writes it.
std::string first_where(py::handle labels, py::handle mask) {
    // The mask has to hold at least once, or there is no element 0 to take; the callers establish
    // that first, through is_unique or any().
    py::list picked = labels.attr("__getitem__")(mask).attr("tolist")();
    return py::repr(picked[0]).cast<std::string>();
}

// A label that `labels` holds more than once, in words; empty when none repeats.
std::string repeated_label(py::handle labels, const std::string& what) {
    // duplicated() marks the second and later occurrences, so the label named is the first one met
    // again: for a, b, b, a that is b, not a.
    if (is_truthy(labels.attr("is_unique"))) return {};
    return "repeated " + what + " " + first_where(labels, labels.attr("duplicated")());
}

// What keeps `labels` from being the unique `reference` in some order, in words; empty when
// they are.
std::string reordering_fault(py::handle labels, py::handle reference, const std::string& what,
                             const std::string& owner) {
    // Repeats are reported first, then labels the reference lacks, then labels it has and these do
    // not. For a, c against a, b the message names c, and b is not mentioned. With no repeat, no
    // extra and no missing label, what is left can differ from the reference only in order.
    std::string fault = repeated_label(labels, what);
    if (!fault.empty()) return fault;
    py::object extra = labels.attr("isin")(reference).attr("__invert__")();
    if (is_truthy(extra.attr("any")())) {
        return what + " " + first_where(labels, extra) + " is not one of " + owner + "'s";
    }
    py::object missing = reference.attr("isin")(labels).attr("__invert__")();
    if (is_truthy(missing.attr("any")())) {
        return owner + "'s " + what + " " + first_where(reference, missing) + " is missing";
    }
    return {};
}

// The path's labels: horizon_cs's symbols and its rows in time order, none repeated.
void path_labels(py::handle horizon_cs, Path& out) {
    out.index = horizon_cs.attr("index");
    out.columns = horizon_cs.attr("columns");
    out.ts = index_as_int64(out.index);
    std::string fault = repeated_label(out.columns, "symbol");
    // With less_equal, equal neighbours count as unsorted, so this tests for strictly ascending
    // timestamps. 10, 20, 20 enters the branch and is found repeated, while 20, 10 is merely
    // sorted. A repeated symbol already settles the outcome, so the rows are then left alone.
    if (fault.empty() && !std::is_sorted(out.ts.begin(), out.ts.end(), std::less_equal<>())) {
        fault = repeated_label(out.index, "row");
        // Only the labels are sorted here, not the table. The values of horizon_cs follow later,
        // when read_path passes it through on_labels with this index, and the timestamps are taken
        // again so that they stay in step with it.
        out.index = out.index.attr("sort_values")();
        out.ts = index_as_int64(out.index);
    }
    if (!fault.empty()) throw py::value_error("horizon_cs has " + fault);
}

// Pairs of (first, last) timestamps to ascending, disjoint pairs of row positions.
core::Segments segment_rows(py::handle pairs, const core::RowLookup& lookup) {
    // Both ends of a segment are rows that belong to it, so a segment of one row has equal ends.
    // The timestamps must be found by the lookup: one that is not a row becomes a KeyError and is
    // not moved to a neighbour.
    core::Segments out;
    for (py::handle pair : pairs) {
        py::tuple two = py::tuple(py::reinterpret_borrow<py::object>(pair));
        if (two.size() != 2) throw py::value_error("a missing-value segment must be a pair of timestamps");
        const auto first = whole_number(two[0], "a segment's first timestamp");
        const auto last = whole_number(two[1], "a segment's last timestamp");
        core::Pos p1 = 0, p2 = 0;
        try {
            p1 = lookup(first);
            p2 = lookup(last);
        } catch (const core::MissingTimestamp& e) {
            missing_key(e.ts);
        }
        // Each segment must start after the last row of the one before. After rows (2, 4), a
        // segment (4, 6) is refused because row 4 would be in both, while (5, 6) passes, so
        // touching segments are allowed.
        if (p2 < p1 || (!out.empty() && p1 <= out.back().second)) {
            throw py::value_error("missing-value segments must be ascending, disjoint pairs (first, last)");
        }
        out.emplace_back(p1, p2);
    }
    return out;
}

}  // namespace

// Gives back a table whose labels are exactly the wanted ones in the wanted order. When they
// already match, the same object is returned, so the result may be the caller's own table and must
// not be written to as if it were a copy.
py::object on_labels(py::object table, const char* name, py::handle index, py::handle columns, const char* owner) {
    const std::string refused = std::string(name) + " does not have the rows and symbols of " + owner;
    if (!py::hasattr(table, "index") || !py::hasattr(table, "columns")) {
        throw py::value_error(refused + ": it is not a table");
    }
    py::object rows = table.attr("index"), symbols = table.attr("columns");
    if (same_labels(rows, index) && same_labels(symbols, columns)) return table;
    // The faults are looked for before reindex because reindex would fill a missing label with NaN
    // and drop an extra one without a word. Once both axes pass, it can only reorder. Rows are
    // tested before symbols, and the first fault found is the one reported.
    std::string fault = reordering_fault(rows, index, "row", owner);
    if (fault.empty()) fault = reordering_fault(symbols, columns, "symbol", owner);
    if (!fault.empty()) throw py::value_error(refused + ": " + fault);
    return table.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns);
}

void read_path(py::handle prepared, Path& out) {
    core::PathData& d = out.data;
    // When a core path stands behind the object, its data, labels and timestamps are taken as they
    // are and no table is read or aligned. The return type, merge step and end time still come
    // from the Python attributes and replace the values just copied, so the assignment of the data
    // has to come first.
    if ((out.core = core_prepared(prepared))) {
        d = out.core->path.data();
        d.type = return_type_of(prepared);
        d.merge_step = whole_number(prepared.attr("merge_step"), "merge_step");
        d.end_time = whole_number(prepared.attr("end_time"), "end_time");
        out.index = out.core->index;
        out.columns = out.core->columns;
        out.ts = out.core->path.ts;
        return;
    }
    d.type = return_type_of(prepared);
    d.merge_step = whole_number(prepared.attr("merge_step"), "merge_step");
    d.end_time = whole_number(prepared.attr("end_time"), "end_time");
    py::object horizon_cs = prepared.attr("horizon_cs");
    // This has to come before the first use of the table lambda, which looks up out.index and
    // out.columns at the time it is called.
    path_labels(horizon_cs, out);
    // Every table is read on these labels, as the table library aligns on row and symbol.
    const auto table = [&](const char* name, py::object value) {
        return on_labels(std::move(value), name, out.index, out.columns, "horizon_cs");
    };
    d.ts = out.ts;
    // The holder stays in out while the core data takes what it needs from it, here and for the
    // three tables below. The members of out keep the arrays alive, so they must not be replaced
    // while the core data is in use.
    d.horizon_cs = out.horizon_cs = column_major_values(table("horizon_cs", horizon_cs));
    if (d.horizon_cs.rows != out.ts.size()) throw py::value_error("horizon_cs index and values differ in length");
    d.log_price = out.log_price = column_major_values(table("log_price", prepared.attr("log_price")));
    d.funding = out.funding = column_major_values(table("funding", prepared.attr("funding")));
    d.is_valid = out.is_valid = held_flags(table("is_valid", prepared.attr("is_valid")));
    py::object segments = prepared.attr("missing_value_segments");
    // The lookup is built on the final, ascending timestamps, so the positions it gives are rows
    // of the aligned tables even if the host's rows came in another order.
    const core::RowLookup lookup(out.ts);
    d.regular = lookup.regular();
    // Cleared first so that reading into a Path used before does not append to its old segments.
    // The loop follows the columns, so entry j belongs to column j.
    out.segments.clear();
    for (py::handle symbol : out.columns) out.segments.push_back(segment_rows(segments[symbol], lookup));
    // The pointer leads to a member of out itself, so it holds only while out stays at its
    // address.
    d.segments = &out.segments;
}

// The type test comes first because the conversion would accept other objects: without it the
// number 5 would equal the text "5". Case and spaces count.
bool text_is(py::handle v, const char* text) { return py::isinstance<py::str>(v) && py::str(v).equal(py::str(text)); }

std::string label_name(py::handle horizon) { return "ret-" + whole_text(horizon); }

std::string decay_label_name(py::handle pred_horizon, py::handle multiplier) {
    // The multiplier is written as Python's str gives it, so 1 and 1.0 end the name differently,
    // in ",1" and ",1.0".
    return "ret_decay-" + whole_text(pred_horizon) + "," + py::cast<std::string>(py::str(multiplier));
}

namespace {

// An unmatched value is not refused here but passed on as Unknown; check_calculator_settings is
// the place that names it to the user.
core::Direction direction_of(py::handle v) {
    if (text_is(v, "forward")) return core::Direction::Forward;
    if (text_is(v, "backward")) return core::Direction::Backward;
    if (text_is(v, "nearest")) return core::Direction::Nearest;
    return core::Direction::Unknown;
}

constexpr const char* kReturnParams = "return_params_dict";

// The two ends of a pair setting of the calculator as numbers, named as read_setting names
// `setting`, `rule` saying what the pair may be.
std::array<double, 2> pair_of(py::handle value, const Named& setting, const char* ends, const char* end,
                              const char* rule) {
    const py::list pair = read_pair(value, setting, ends);
    return read_setting(value, setting, rule, [&] {
        const char* key = setting.key.c_str();
        return std::array<double, 2>{pair_end(pair[0], key, 0, end), pair_end(pair[1], key, 1, end)};
    });
}

// Uses repr so that an error message tells the string 'None', with its quotes, from the object
// None.
std::string shown(py::handle v) { return py::repr(v).cast<std::string>(); }

// The ends of duration_qlimits: quantile levels, fractions (0.99, not 99), named in `where`.
std::array<double, 2> quantile_levels(py::handle qlimits, const std::string& where) {
    const py::list pair = read_pair(qlimits, {"duration_qlimits", where}, "quantile levels");
    return read_setting(qlimits, {"duration_qlimits", where}, kLevelPairRule, [&] {
        std::array<double, 2> levels{};
        for (int k = 0; k < 2; ++k) {
            // NaN is refused here, whereas pair_of lets it through because a NaN fixed limit
            // simply does not clip. This lets check_duration_levels compare two levels without
            // testing for NaN.
            levels[k] = pair_end(pair[k], "duration_qlimits", k, "level", NanRule::Refused);
            rq::core::common::check_quantile_level(levels[k], k == 0 ? "duration_qlimits: the lower level"
                                                                     : "duration_qlimits: the upper level");
        }
        return levels;
    });
}

core::DurationMethod duration_method_of(py::handle v) {
    if (text_is(v, "clip")) return core::DurationMethod::Clip;
    if (text_is(v, "drop")) return core::DurationMethod::Drop;
    return core::DurationMethod::Unknown;
}

// A method the duration step does not know, named with those it knows.
[[noreturn]] void refuse_duration_method(py::handle method) {
    throw py::value_error("duration_handling_method in return_params_dict is " + shown(method) +
                          ": only support clip and drop, or None to leave the durations unlimited");
}

// A duration method limits by value or by quantile: with neither pair there is nothing to
// limit by, which would otherwise surface as a subscript error naming no setting, or, for a
// method the step does not know, as a want of limits.
void require_duration_limits(py::handle method, py::handle vlimits, py::handle qlimits) {
    // Called once duration_vlimits is known to be absent, so given quantile levels are enough to
    // go on. A method that is not known also passes in that case and keeps its Unknown value.
    if (is_given(qlimits, "duration_qlimits")) return;
    // The method is judged before the lack of limits, so a misspelled name is reported as such and
    // not as a request for limits it could never use.
    if (duration_method_of(method) == core::DurationMethod::Unknown) refuse_duration_method(method);
    throw py::type_error("duration_handling_method " + shown(method) + " needs limits, but duration_vlimits is " +
                         shown(vlimits) + " and duration_qlimits is " + shown(qlimits) +
                         ": give duration_vlimits (factors of the horizon) or duration_qlimits (quantile levels), "
                         "or set duration_handling_method to None");
}

core::DurationLimits duration_of(py::handle self, const std::string& where) {
    core::DurationLimits d;
    py::object method = self.attr("duration_handling_method");
    // Without a method the default limits are returned and no other duration attribute is read, so
    // unusable limits do no harm while the method is off.
    if (!is_given(method, Named{"duration_handling_method", where}.text())) return d;
    d.method = duration_method_of(method);
    py::object vlimits = self.attr("duration_vlimits");
    // Fixed limits win over quantile levels: when both are given, the levels and the shared flag
    // are not even read.
    d.by_value = is_given(vlimits, Named{"duration_vlimits", where}.text());
    if (d.by_value) {
        // a NaN limit does not clip, as the table library's clip
        const auto limits = pair_of(vlimits, {"duration_vlimits", where}, "factors", "limit", kDurationLimitsRule);
        std::copy(limits.begin(), limits.end(), d.value);
    } else {
        py::object qlimits = self.attr("duration_qlimits");
        require_duration_limits(method, vlimits, qlimits);
        const auto levels = quantile_levels(qlimits, where);
        std::copy(levels.begin(), levels.end(), d.quantile);
        d.shared =
            flag_setting(self.attr("is_duration_qlimits_shared"), Named{"is_duration_qlimits_shared", where}.text());
    }
    return d;
}

// Off and Unknown are kept apart: Off means that no method was asked for and makes read_settings
// skip the significance and side, while Unknown is a given value that matches no name.
core::Selection selection_of(py::handle v) {
    if (!is_given(v, "target_time_selection_method")) return core::Selection::Off;
    if (text_is(v, "hitting")) return core::Selection::Hitting;
    if (text_is(v, "first")) return core::Selection::First;
    if (text_is(v, "last")) return core::Selection::Last;
    if (text_is(v, "dominant")) return core::Selection::Dominant;
    if (text_is(v, "endpoint")) return core::Selection::Endpoint;
    return core::Selection::Unknown;
}

core::CompressionSide side_of(py::handle v) {
    if (!is_given(v, "candidate_compression_side")) return core::CompressionSide::Off;
    if (text_is(v, "valid")) return core::CompressionSide::Valid;
    if (text_is(v, "invalid")) return core::CompressionSide::Invalid;
    if (text_is(v, "both")) return core::CompressionSide::Both;
    return core::CompressionSide::Unknown;
}

}  // namespace

// Both the dict check and read_settings come through here, so a bad method gives the same message
// on either route.
core::Deduplication deduplication_of(py::handle v) {
    if (!is_given(v, "deduplication_method")) return core::Deduplication::Off;
    if (text_is(v, "first")) return core::Deduplication::First;
    if (text_is(v, "last")) return core::Deduplication::Last;
    throw py::value_error("deduplication_method in return_params_dict is " + py::repr(v).cast<std::string>() +
                          ": only support first and last, or None to keep every target time");
}

namespace {

// The label's lists, pairs and numbers; the names and flags are read by the steps,
// candidate_significance only with a selection method, and merge_step only where it merges.
constexpr std::array<SettingShape, 7> kLabelShapes = {{
    {"pred_horizons", Shape::List, "horizons (numbers)", Items::Number},
    {"decay_multipliers", Shape::List, "multipliers (numbers)", Items::Number},
    {"horizon_limits", Shape::Pair, kHorizonMultiples},
    {"multi_limits", Shape::Pair, kHorizonMultiples},
    {"duration_vlimits", Shape::PairOrFalsy, "factors"},
    {"duration_qlimits", Shape::PairOrFalsy, "quantile levels"},
    {"half_life", Shape::NumberOrFalsy, kHalfLifeRule},
}};

// The limits of the durations, read as the duration step reads them: with a method, the fixed
// limits where given, else the quantile levels. Limits that cross would make every duration the
// upper one ("clip") or drop every target ("drop"): refused, as a NaN end, which limits nothing,
// is not.
void check_duration_levels(py::handle d) {
    // A missing key ends the check quietly, because this also serves dicts that are only partly
    // filled. check_label_names asks for the required keys itself.
    for (const char* key : {"duration_handling_method", "duration_vlimits", "duration_qlimits"}) {
        if (!d.contains(key)) return;
    }
    py::object vlimits = d["duration_vlimits"], qlimits = d["duration_qlimits"];
    if (!is_given(d["duration_handling_method"], "duration_handling_method in return_params_dict")) return;
    if (is_given(vlimits, "duration_vlimits in return_params_dict")) {
        const auto limits =
            pair_of(vlimits, {"duration_vlimits", kReturnParams}, "factors", "limit", kDurationLimitsRule);
        // The order is compared only when both ends are numbers: (2, 0.5) is refused as crossing,
        // while a NaN next to 0.5 passes because it sets no limit on its side.
        if (!std::isnan(limits[0]) && !std::isnan(limits[1]))
            rq::core::common::check_ordered_pair(limits[0], limits[1], "duration_vlimits in return_params_dict",
                                                 "limit");
        // Quantile levels that cross are not reported when fixed limits are given, since the
        // calculator would not read them either.
        return;
    }
    if (!is_given(qlimits, "duration_qlimits in return_params_dict")) return;
    const auto levels = quantile_levels(qlimits, kReturnParams);
    rq::core::common::check_ordered_pair(levels[0], levels[1], "duration_qlimits in return_params_dict", "level");
}

// "time" and "barrier" merge no rows, nor does the inner move: each takes 1 whatever was given.
bool merges_rows(py::handle d) {
    if (!d.contains("return_type")) return false;  // the step's lookup names it
    py::object type = d["return_type"];
    if (!text_is(type, "range") && !text_is(type, "duration")) return false;
    // A missing is_inner_move counts as false, so "range" or "duration" without it merges rows.
    // The flag is read only for those two types, so a bad flag does not raise here for "time" or
    // "barrier".
    return !d.contains("is_inner_move") || !flag_setting(d["is_inner_move"], "is_inner_move in return_params_dict");
}

}  // namespace

std::int64_t sub_horizon_count(py::handle n_multi, const Named& setting, std::int64_t fewest) {
    // The lower bound depends on the caller: check_label_shapes passes 0 and check_label_names
    // passes 1, so n_multi = 0 gets through the first and is refused by the second.
    return read_setting(n_multi, setting, kSubHorizonRule, [&] {
        const std::int64_t count = whole_number(n_multi, setting.key);
        if (count >= fewest) return count;
        throw py::value_error(setting.key + " must be " + kSubHorizonRule + ", got " +
                              py::repr(n_multi).cast<std::string>());
    });
}

void check_label_shapes(py::handle return_params_dict) {
    // The dict itself is settled before the contains calls below. The individual tests look at a
    // key only where it is present, so this can run on a partial dict, and the values they read
    // are dropped: each reading is done for the error it may raise.
    read_param_dict(return_params_dict, kReturnParams);
    check_shapes(return_params_dict, kReturnParams, kLabelShapes);
    // read only with a selection method, as the calculator reads it
    const py::handle d = return_params_dict;
    if (d.contains("target_time_selection_method") && d.contains("candidate_significance") &&
        is_given(d["target_time_selection_method"], "target_time_selection_method in return_params_dict")) {
        py::object significance = d["candidate_significance"];
        read_setting(significance, {"candidate_significance", kReturnParams}, kSignificanceRule,
                     [&] { real_number(significance, "candidate_significance"); });
    }
    // a step below 1 merges no interval
    if (d.contains("merge_step") && merges_rows(d)) {
        py::object step = d["merge_step"];
        read_setting(step, {"merge_step", kReturnParams}, kMergeStepRule, [&] {
            // The step is tested as a real number here, so 2.5 passes; check_label_names reads it
            // again as a whole number and refuses it there.
            rq::core::common::check_setting(real_number(step, "merge_step"), "merge_step",
                                            rq::core::common::Bound::Positive);
        });
    }
    check_duration_levels(d);
    if (d.contains("n_multi")) sub_horizon_count(d["n_multi"], {"n_multi", kReturnParams}, 0);
}

namespace {

// A name of the label step and its words, as the step refuses another: "<key> in
// return_params_dict is <repr>: only support ...".
bool label_name_of(py::handle d, const char* key, std::initializer_list<std::string_view> names, const char* words,
                   bool falsy) {
    // The result tells whether a name was given, which lets a caller skip settings that matter
    // only with it. With falsy set, an empty setting is accepted and gives false.
    return read_name(d[key], {key, kReturnParams}, names, words, falsy);
}

// The prepared path's names and flags, as the library's own prepared path reads them.
void check_path_settings(py::handle d) {
    // The names are judged only where the library's own prepared path will read them; a
    // replacement may follow other rules, so nothing is refused on its behalf.
    if (!own_function("_label", "ReturnPreparedData")) return;
    label_name_of(d, "return_type", {"time", "barrier", "range", "duration"},
                  "only support time, barrier, range and duration", false);
    for (const char* flag : {"is_inner_move", "is_internal_weighted"})
        flag_setting(d[flag], std::string(flag) + " in " + kReturnParams);
}

// The calculator's names and flags, each where the library's own calculator reads it.
void check_calculator_settings(py::handle d) {
    if (!own_function("_label", "ReturnCalculator")) return;
    // Keys are read here without a contains test. check_label_names first runs param_value over
    // its key lists, so this has to stay after that step.
    label_name_of(d, "direction", {"forward", "backward", "nearest"}, "only support forward, backward and nearest",
                  false);
    // The compression side is looked at only with a selection method, just as read_settings reads
    // it only when the selection is not Off.
    if (label_name_of(d, "target_time_selection_method", {"hitting", "first", "last", "dominant", "endpoint"},
                      "only support hitting, first, last, dominant and endpoint", true))
        label_name_of(d, "candidate_compression_side", {"valid", "invalid", "both"},
                      "only support valid, invalid and both", true);
    // "duration" neutralizes nothing, whatever the method
    if (!text_is(d["return_type"], "duration"))
        label_name_of(d, "neutralization_method", {"mean", "median", "mean_std", "median_std"},
                      "only support mean, median, mean_std and median_std", true);
    // The answer is dropped, so the call matters only for a value that is_given itself cannot
    // accept. The names are tested by deduplication_of in check_label_names.
    is_given(d["deduplication_method"], "deduplication_method in return_params_dict");
    for (const char* flag : {"is_funding_adjusting", "is_horizon_adjusting", "is_discrete"})
        flag_setting(d[flag], std::string(flag) + " in " + kReturnParams);
    // the numbers as the calculator's steps read them, on a namespace of the settings
    py::dict values;
    for (const char* key : kCalculatorSettings) values[key] = d[key];
    // A calculator offers its settings as attributes, which a dict does not, so the entries are
    // wrapped in a namespace to be read in the same way.
    check_calculator_reading(py::module_::import("types").attr("SimpleNamespace")(**values), d["return_type"],
                             kReturnParams);
    // the shared quantile limits are read where the quantile levels are
    if (is_given(d["duration_handling_method"], "duration_handling_method in return_params_dict") &&
        !is_given(d["duration_vlimits"], "duration_vlimits in return_params_dict"))
        flag_setting(d["is_duration_qlimits_shared"], "is_duration_qlimits_shared in return_params_dict");
}

// The horizons look ahead, and the sub-horizons' limits are multiples of them above 0.
void check_horizon_numbers(py::handle d) {
    const std::string horizons = std::string("pred_horizons in ") + kReturnParams;
    // Each horizon is tested on its own, so one bad entry refuses the list; an empty list has
    // nothing to test and passes.
    for (py::handle h : d["pred_horizons"])
        rq::core::common::check_setting(real_number(h, horizons), horizons, rq::core::common::Bound::Positive);
    py::object multi_limits = d["multi_limits"];
    const py::list ends = read_pair(multi_limits, {"multi_limits", kReturnParams}, kHorizonMultiples);
    // Both limits must be above 0, the lower one included, so (0, 1) is refused at its first end.
    read_setting(multi_limits, {"multi_limits", kReturnParams}, kMultiLimitsRule, [&] {
        for (int end = 0; end < 2; ++end) {
            rq::core::common::check_setting(pair_end(ends[end], "multi_limits", end, "limit"), "multi_limits",
                                            rq::core::common::Bound::Positive);
        }
    });
}

}  // namespace

void check_label_names(py::handle return_params_dict) {
    // The order goes from coarse to fine: shapes, then presence of the keys, then values. The
    // later helpers index the dict directly and count on the two earlier steps.
    check_label_shapes(return_params_dict);
    const py::handle d = return_params_dict;
    for (const char* key : {"pred_horizons", "decay_multipliers"}) param_value(d, key, kReturnParams);
    for (const char* key : kPathSettings) param_value(d, key, kReturnParams);
    for (const char* key : kCalculatorSettings) param_value(d, key, kReturnParams);
    check_horizon_numbers(d);
    check_path_settings(d);
    check_calculator_settings(d);
    // no sub-horizon fails every date, in its first division
    if (d.contains("n_multi")) sub_horizon_count(d["n_multi"], {"n_multi", kReturnParams}, 1);
    // merged rows are counted whole: a fraction fails every date where the step is used
    if (d.contains("merge_step") && merges_rows(d)) {
        py::object step = d["merge_step"];
        read_setting(step, {"merge_step", kReturnParams}, kMergeStepRule, [&] { whole_number(step, "merge_step"); });
    }
    if (d.contains("deduplication_method")) deduplication_of(d["deduplication_method"]);
    // An unknown method is refused here even when usable limits come with it, a case that the
    // checks of the limits alone let through.
    if (d.contains("duration_handling_method")) {
        py::object method = d["duration_handling_method"];
        if (is_given(method, "duration_handling_method in return_params_dict") &&
            duration_method_of(method) == core::DurationMethod::Unknown)
            refuse_duration_method(method);
    }
}

// Fills the core settings from a calculator's attributes, with `where` naming their source in
// error messages. Direction, duration method, selection and side may come out as Unknown without
// an error, so the result is not proof that those names were valid.
core::Settings read_settings(py::handle self, const std::string& where) {
    core::Settings s;
    s.direction = direction_of(self.attr("direction"));
    const auto limits =
        pair_of(self.attr("horizon_limits"), {"horizon_limits", where}, kHorizonMultiples, "limit", kHorizonLimitsRule);
    std::copy(limits.begin(), limits.end(), s.horizon_limits);
    s.duration = duration_of(self, where);
    s.selection = selection_of(self.attr("target_time_selection_method"));
    // With the selection off, the significance and side keep their defaults and their attributes
    // are not touched.
    if (s.selection != core::Selection::Off) {
        // a NaN threshold would pass every comparison
        py::object significance = self.attr("candidate_significance");
        s.significance = read_setting(significance, {"candidate_significance", where}, kSignificanceRule, [&] {
            return real_number(significance, "candidate_significance", NanRule::Refused);
        });
        s.side = side_of(self.attr("candidate_compression_side"));
    }
    s.deduplication = deduplication_of(self.attr("deduplication_method"));
    s.dump_seconds = dump_seconds();
    return s;
}

core::Targets positions_of(py::handle target_time, const Path& path) {
    py::object values = target_time.attr("to_numpy")(py::arg("dtype") = "int64");
    auto arr = f_array<std::int64_t>(values);
    const std::size_t rows = path.ts.size(), cols = path.data.cols();
    // The dimension count is tested first because asking a one-dimensional array for shape(1)
    // would raise its own error. Only the shape is compared, not the labels, so the caller must
    // pass the rows and symbols in the path's order.
    if (arr.ndim() != 2 || static_cast<std::size_t>(arr.shape(0)) != rows ||
        static_cast<std::size_t>(arr.shape(1)) != cols) {
        throw py::value_error("target_time does not have the rows and symbols of horizon_cs");
    }
    try {
        // Target times are looked up as timestamps and come back as rows of the path. The core
        // reads straight from the array, which stays alive through the call.
        return core::rows_of(path.ts, {arr.data(), rows, cols});
    } catch (const core::MissingTimestamp& e) {
        missing_key(e.ts);
    }
}

py::object target_frame(const core::Targets& targets, const Path& path) {
    // The reverse of positions_of: rows become timestamps again through the same path.ts. The
    // targets must therefore have been found on this path, or the positions would stand for other
    // times.
    return int_frame(core::timestamps_of(targets.data, path.ts), targets.rows, targets.cols, path.index, path.columns);
}

void record_issues(py::handle data_issues, py::handle pred_horizon, py::handle sub_horizon, py::handle columns,
                   const core::Flags& is_issue) {
    std::vector<std::size_t> short_symbols;
    for (std::size_t j = 0; j < is_issue.cols; ++j) {
        const std::uint8_t* col = is_issue.column(j);
        // A symbol is noted once however many of its rows are flagged: the search stops at the
        // first 1 in its column.
        if (std::find(col, col + is_issue.rows, std::uint8_t{1}) != col + is_issue.rows) short_symbols.push_back(j);
    }
    if (short_symbols.empty()) return;
    const std::string message = "DataInsufficientWarning: Target time exceeds current samples for (pred_horizon=" +
                                py::cast<std::string>(py::str(pred_horizon)) +
                                ", sub_horizon=" + py::cast<std::string>(py::str(sub_horizon)) + ")";
    // Made only when there is something to record. Column j of the flags must be entry j of the
    // columns, since the position is all that links a flag to its symbol.
    py::list symbols = builtin("list")(columns);
    for (std::size_t j : short_symbols) {
        py::object symbol = symbols[j];
        // setdefault keeps the entries of earlier horizons and starts a list only for a symbol not
        // seen before. The new list is made inside the loop so that two symbols never share one.
        py::object entries = data_issues.attr("setdefault")(symbol, py::list());
        py::list entry;
        // The horizons are stored as the caller's own objects, while the message beside them
        // carries their text.
        entry.append(py::make_tuple(2, pred_horizon, sub_horizon));
        entry.append(py::str(message));
        entries.attr("append")(entry);
    }
}

py::object compressor_function(const core::Compressor& c) {
    // The closure holds its own copy of the compressor, so the Python function can outlive the
    // argument it was made from.
    return make_typed_function("compressor(raw_ret)", "label", [c](py::object raw_ret) -> py::object {
        // With no side to compress, the caller gets back the very object it passed in; otherwise
        // the values go into a separate buffer and come back as a new object.
        if (c.side == core::CompressionSide::Off) return raw_ret;
        HeldView v = column_major_values(raw_ret);
        std::vector<double> out(v.rows * v.cols);
        c.apply(v, {out.data(), v.rows, v.cols});
        return make_like(raw_ret, std::move(out), v.rows, v.cols);
    });
}

}  // namespace rq::bind::label
