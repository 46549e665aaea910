// ReturnPreparedData: the day's price path, prepared once and read by every horizon.
#include "bind/attribute_init.h"
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/interop.h"
#include "bind/shapes.h"
#include "bind/label/label.h"
#include "bind/own.h"
#include "core/label/prepared_path.h"
#include "core/label/prepared_run.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace rq::bind::label {

namespace core = rq::core::label;

namespace {

// Constructor arguments in the order of the signature given to define_prepared_data, which hands
// this list to attribute_init. The steps read them back as attributes of these names, so a renamed
// entry has to change here, in that signature and in each step that reads it.
constexpr const char* kInputs[] = {"return_type",  "is_inner_move", "merge_step", "is_internal_weighted",
                                   "start_time",   "end_time",      "price",      "move",
                                   "funding_rate", "funding_time"};

// Copies the flags byte for byte, which works because a numpy bool and a uint8_t both take one
// byte. An empty vector skips the memcpy: its data() may be null, and memcpy must not be given a
// null pointer even for zero bytes.
py::object bool_array(const std::vector<std::uint8_t>& flags) {
    py::array_t<bool> arr(static_cast<py::ssize_t>(flags.size()));
    if (!flags.empty()) std::memcpy(arr.mutable_data(), flags.data(), flags.size());
    return arr;
}

std::vector<std::int64_t> ts_of(py::handle table) { return index_as_int64(table.attr("index")); }

// Overwrites merge_step with 1 for the Time and Barrier types and wherever is_inner_move is set: a
// Time path given merge_step 5 goes on with 1. It has to run before the rows are merged, since
// both routes of prepare_all read the attribute afterwards.
void update_merge_step(py::handle self) {
    const core::ReturnType type = return_type_of(self);
    const bool forced = type == core::ReturnType::Time || type == core::ReturnType::Barrier ||
                        flag_setting(self.attr("is_inner_move"), "is_inner_move");
    if (forced) self.attr("merge_step") = py::int_(1);
    // Checked after the forcing, so a given value that was just replaced by 1 is not judged.
    calls::check_merge_step(self.attr("merge_step"));
}

// First of the table steps: it merges the price rows, then derives validity and log prices from
// the merged intervals. The later steps read boundary_idx, interval_num, is_valid and log_price
// back from the attributes set here.
void prepare_basic_data(py::handle self) {
    py::object price = self.attr("price");
    const std::vector<std::int64_t> ts = ts_of(price);
    const auto merged = core::merged_rows(ts, dump_seconds(), whole_number(self.attr("merge_step"), "merge_step"));
    core::BasicSeries basic = core::basic_series(column_major_values(price), merged.interval_num);
    self.attr("boundary_idx") = bool_array(merged.boundary);
    self.attr("interval_num") = owned_array(std::vector<std::int64_t>(merged.interval_num));
    self.attr("is_valid") = flag_frame(basic.is_valid, price.attr("index"), price.attr("columns"));
    // The values are moved out of `basic`, so nothing below may read basic.log_price.
    self.attr("log_price") = float_frame(std::move(basic.log_price), price.attr("index"), price.attr("columns"));
}

// A 1-d array's values as one column, viewed in place where they already are `Source`.
template <class T, class Source = T>
Held<T> held_column(py::handle array) {
    // The pointer and size are read before `arr` is moved into the holder: a braced list is
    // evaluated left to right. The cast matters where Source differs from T, as for numpy bools
    // viewed as bytes, and needs both to have the same size.
    auto arr = c_array<Source>(array);
    return {{reinterpret_cast<const T*>(arr.data()), static_cast<std::size_t>(arr.size()), 1}, std::move(arr)};
}

// Takes the row count alone as the length, which is right for the single column held_column makes.
// The span owns nothing, so the Held it came from must outlive it.
template <class T>
std::span<const T> span_of(const Held<T>& column) {
    return {column.data, column.rows};
}

// The merged rows the basic step stored, viewed in place.
struct MergedView {
    Held<std::uint8_t> boundary;
    Held<std::int64_t> interval_num;
};

MergedView merged_of(py::handle self) {
    return {held_column<std::uint8_t, bool>(self.attr("boundary_idx")),
            held_column<std::int64_t>(self.attr("interval_num"))};
}

// Works from the tables as they stand on the object, not from values kept in C++, so a table
// replaced between two steps is taken up. That is why labels and row counts are compared again
// here.
void prepare_cumulative_horizon(py::handle self) {
    py::object log_price = self.attr("log_price");
    const std::vector<std::int64_t> ts = ts_of(log_price);
    const MergedView merged = merged_of(self);
    // The spans point into `ts` and `merged`, which therefore stay alive until the core call at
    // the end. The three empty members are assigned by name below.
    core::HorizonInputs in{return_type_of(self),
                           flag_setting(self.attr("is_inner_move"), "is_inner_move"),
                           flag_setting(self.attr("is_internal_weighted"), "is_internal_weighted"),
                           ts,
                           span_of(merged.boundary),
                           span_of(merged.interval_num),
                           {},
                           {},
                           {}};
    py::object index = log_price.attr("index"), columns = log_price.attr("columns");
    const HeldView prices = column_major_values(log_price);
    const Held<std::uint8_t> valid =
        held_flags(on_labels(self.attr("is_valid"), "is_valid", index, columns, "log_price"));
    in.log_price = prices;
    in.is_valid = valid;
    // on_labels has matched the flags to log_price by label, but the two merged arrays carry no
    // labels, so their length is all that can be compared.
    if (merged.boundary.rows != ts.size() || merged.interval_num.rows != ts.size() || in.log_price.rows != ts.size()) {
        throw py::value_error("the prepared series differ in their rows");
    }
    // Declared outside the branch because in.move views its data until cumulative_horizon returns.
    // Where the type does not read moves, the attribute is not touched and in.move stays empty.
    HeldView move;
    if (core::reads_move(in.type, in.is_inner_move)) {
        in.move = move = column_major_values(on_labels(self.attr("move"), "move", index, columns, "price"));
    }
    self.attr("horizon_cs") = float_frame(core::cumulative_horizon(in), index, columns);
}

// The core gives each run as a pair of row positions, both ends included, and this turns them into
// timestamps. With rows at 0, 60, 120 and 180, a run (1, 2) is stored as (60, 120).
void prepare_missing_value_segments(py::handle self) {
    py::object is_valid = self.attr("is_valid");
    const std::vector<std::int64_t> ts = ts_of(is_valid);
    const MergedView merged = merged_of(self);
    const Held<std::uint8_t> valid = held_flags(is_valid);
    if (merged.boundary.rows != valid.rows) throw py::value_error("boundary_idx and is_valid differ in their rows");
    const auto runs = core::missing_value_segments(return_type_of(self), span_of(merged.boundary), valid);
    py::dict out;
    py::list symbols(is_valid.attr("columns"));
    for (std::size_t j = 0; j < runs.size(); ++j) {
        py::list pairs;
        for (const auto& [first, last] : runs[j]) pairs.append(py::make_tuple(ts[first], ts[last]));
        // A symbol without a run still gets an entry, an empty list, so a reader can look up every
        // column.
        out[symbols[j]] = pairs;
    }
    self.attr("missing_value_segments") = out;
}

// Accumulates funding on the labels of funding_rate. When funding_time is labelled differently it
// is first reindexed to them, which leaves NaN where it has no value; equal labels skip that copy.
void prepare_funding(py::handle self) {
    py::object rate = self.attr("funding_rate");
    py::object hours = self.attr("funding_time");
    if (!same_labels(rate.attr("index"), hours.attr("index")) ||
        !same_labels(rate.attr("columns"), hours.attr("columns"))) {
        hours = hours.attr("reindex_like")(rate);
    }
    self.attr("funding") = float_frame(core::cumulative_funding(column_major_values(rate), column_major_values(hours)),
                                       rate.attr("index"), rate.attr("columns"));
}

// Slices by label, not by position, and keeps the start row itself: rows 0, 60 and 120 cut at 60
// leave 60 and 120.
py::object from_start(py::handle table, py::handle start_time) {
    py::object bounds = py::reinterpret_steal<py::object>(PySlice_New(start_time.ptr(), Py_None, nullptr));
    py::object cut = table.attr("loc")[bounds];
    // A copy keeps a table cut below its first row one contiguous block for the calculator.
    return py::len(cut) == py::len(table) ? cut : cut.attr("copy")();
}

// Runs last, because horizon_cs and funding are accumulated over the rows before the start too.
// boundary_idx and interval_num are not cut, so once rows were dropped the horizon and segment
// steps refuse the differing lengths until prepare_basic_data has run again.
void slice_from_start_time(py::handle self) {
    py::object start = self.attr("start_time");
    self.attr("is_valid") = from_start(self.attr("is_valid"), start);
    self.attr("log_price") = from_start(self.attr("log_price"), start);
    self.attr("horizon_cs") = from_start(self.attr("horizon_cs"), start);
    py::dict kept;
    for (auto item : py::dict(self.attr("missing_value_segments"))) {
        py::list pairs;
        for (py::handle pair : item.second) {
            py::object first = pair[py::int_(0)];
            // A run is kept or dropped whole by its first timestamp: with a start of 120, (120,
            // 180) stays and (60, 180) goes. The comparison is Python's, and a negative result
            // means it raised.
            const int keep = PyObject_RichCompareBool(first.ptr(), start.ptr(), Py_GE);
            if (keep < 0) throw py::error_already_set();
            if (keep) pairs.append(pair);
        }
        kept[item.first] = pairs;
    }
    self.attr("missing_value_segments") = kept;
    self.attr("funding") = from_start(self.attr("funding"), start);
}

// Method names in running order. prepare_all looks them up on the object, so they must equal the
// names registered in define_prepared_data.
constexpr const char* kSteps[] = {
    "update_merge_step", "prepare_basic_data",   "prepare_cumulative_horizon", "prepare_missing_value_segments",
    "prepare_funding",   "slice_from_start_time"};

// What the steps store, filled from the core's path only when read.
constexpr const char* kPathTables[] = {"boundary_idx", "interval_num",           "is_valid", "log_price",
                                       "horizon_cs",   "missing_value_segments", "funding"};
// Key in the instance's __dict__ of the capsule that owns the core's path.
constexpr const char* kCorePath = "_core_path";

// Looks in __dict__ directly: an ordinary attribute read would fall through to get_attr and build
// the very table being asked about.
bool in_dict(py::handle self, const char* name) {
    py::object d = py::getattr(self, "__dict__", py::none());
    return !d.is_none() && d.contains(py::str(name));
}

// Returns its own shared_ptr, so the path stays alive for the caller even if the capsule is
// dropped from the object meanwhile.
std::shared_ptr<const CorePrepared> held_path(py::handle self) {
    if (!in_dict(self, kCorePath)) return nullptr;
    return *static_cast<std::shared_ptr<const CorePrepared>*>(
        py::reinterpret_borrow<py::capsule>(self.attr("__dict__")[kCorePath]).get_pointer());
}

// Strictly ascending rows, and every input table on the price's rows and symbols: the
// core computes the path in one go. Anything else takes the steps one by one.
bool core_inputs(py::handle self, const std::vector<std::int64_t>& ts, bool moves) {
    // With less_equal as the order, equal neighbours count as unsorted: 0, 60, 120 passes, while
    // 0, 60, 60 goes to the steps.
    if (ts.empty() || !std::is_sorted(ts.begin(), ts.end(), std::less_equal<>())) return false;
    if (!PyLong_Check(self.attr("start_time").ptr())) return false;  // cut by label as the step does
    py::object price = self.attr("price");
    std::vector<const char*> tables = {"funding_rate", "funding_time"};
    if (moves) tables.push_back("move");
    for (const char* name : tables) {
        py::object t = self.attr(name);
        // An input without index or columns, such as None or a bare array, answers false here
        // instead of raising, and the steps then deal with it.
        if (!py::hasattr(t, "index") || !py::hasattr(t, "columns") ||
            !same_labels(t.attr("index"), price.attr("index")) ||
            !same_labels(t.attr("columns"), price.attr("columns"))) {
            return false;
        }
    }
    return true;
}

// Returns null, with nothing stored on the object, when core_inputs turns the tables down;
// prepare_all then runs the steps.
std::shared_ptr<const CorePrepared> prepare_in_core(py::handle self) {
    py::object price = self.attr("price");
    const std::vector<std::int64_t> ts = ts_of(price);
    core::PathInputs in;
    in.type = return_type_of(self);
    in.is_inner_move = flag_setting(self.attr("is_inner_move"), "is_inner_move");
    in.is_internal_weighted = flag_setting(self.attr("is_internal_weighted"), "is_internal_weighted");
    if (!core_inputs(self, ts, core::reads_move(in.type, in.is_inner_move))) return nullptr;
    in.merge_step = whole_number(self.attr("merge_step"), "merge_step");
    in.dump_seconds = dump_seconds();
    in.start_time = whole_number(self.attr("start_time"), "start_time");
    in.end_time = whole_number(self.attr("end_time"), "end_time");
    in.ts = ts;
    // The views are named locals because `in` only points at their data, which must last until
    // prepare_path returns.
    const HeldView prices = column_major_values(price);
    in.price = prices;
    HeldView move;
    if (core::reads_move(in.type, in.is_inner_move)) in.move = move = column_major_values(self.attr("move"));
    const HeldView rate = column_major_values(self.attr("funding_rate"));
    const HeldView hours = column_major_values(self.attr("funding_time"));
    in.funding_rate = rate;
    in.funding_time = hours;
    auto out = std::make_shared<CorePrepared>();
    out->path = core::prepare_path(in);
    // path.first is the position of the first kept row, so the labels are cut by position: first =
    // 2 of 5 rows leaves the last 3.
    py::object from_first =
        py::reinterpret_steal<py::object>(PySlice_New(py::int_(out->path.first).ptr(), Py_None, nullptr));
    out->index = price.attr("index")[from_first];
    out->columns = price.attr("columns");
    return out;
}

// Takes one of three routes. If a step is not the library's own, the steps are called through
// Python so that an override takes effect. Otherwise the core computes the path in one go and
// get_attr makes tables on demand, or, for inputs the core does not take, the native steps run
// directly.
void prepare_all(py::handle self) {
    std::vector<std::string> steps(std::begin(kSteps), std::end(kSteps));
    if (!own_methods(self, "ReturnPreparedData", steps)) {
        for (const char* step : kSteps) self.attr(step)();
        return;
    }
    update_merge_step(self);
    py::object d = self.attr("__dict__");
    // Tables of an earlier run must go: Python calls __getattr__ only when the normal lookup
    // fails, so a leftover would hide the new path, and core_prepared would answer null.
    for (const char* name : kPathTables) {
        if (d.contains(py::str(name))) d.attr("pop")(py::str(name));
    }
    // Dropped before the new path is computed, so if that throws no earlier path is left to answer
    // reads.
    if (d.contains(py::str(kCorePath))) d.attr("pop")(py::str(kCorePath));
    std::shared_ptr<const CorePrepared> path = prepare_in_core(self);
    if (!path) {
        prepare_basic_data(self);
        prepare_cumulative_horizon(self);
        prepare_missing_value_segments(self);
        prepare_funding(self);
        slice_from_start_time(self);
        return;
    }
    // The capsule owns this heap-allocated shared_ptr and its destructor deletes it; the path
    // itself lives on while a copy from held_path is in use.
    auto* keep = new std::shared_ptr<const CorePrepared>(std::move(path));
    d[py::str(kCorePath)] =
        py::capsule(keep, [](void* p) { delete static_cast<std::shared_ptr<const CorePrepared>*>(p); });
}

// Same shape as prepare_missing_value_segments stores, but the positions index the path's own ts.
py::object segments_dict(const CorePrepared& c) {
    py::dict out;
    py::list symbols(c.columns);
    for (std::size_t j = 0; j < c.path.segments.size(); ++j) {
        py::list pairs;
        for (const auto& [first, last] : c.path.segments[j]) {
            pairs.append(
                py::make_tuple(c.path.ts[static_cast<std::size_t>(first)], c.path.ts[static_cast<std::size_t>(last)]));
        }
        out[symbols[j]] = pairs;
    }
    return out;
}

// `name` must be one of kPathTables. The last conditional takes whatever is left for funding, so a
// table added to that list needs a branch of its own here.
py::object path_table(const CorePrepared& c, const std::string& name) {
    const core::PreparedPath& p = c.path;
    if (name == "boundary_idx") return bool_array(p.merged.boundary);
    if (name == "interval_num") return owned_array(std::vector<std::int64_t>(p.merged.interval_num));
    if (name == "is_valid") return flag_frame(p.is_valid, c.index, c.columns);
    if (name == "missing_value_segments") return segments_dict(c);
    const core::Values& values = name == "log_price" ? p.log_price : name == "horizon_cs" ? p.horizon_cs : p.funding;
    // Copied, since the path is const and may be shared while float_frame takes over the values it
    // is given.
    return float_frame(core::Values(values), c.index, c.columns);
}

// A table of the core's path, made on its first read and kept as the steps would keep it.
py::object get_attr(py::handle self, py::str name) {
    const std::string n = name;
    // The name is tested before the path is looked up, so another missing attribute gets the usual
    // AttributeError, which hasattr and getattr with a default rely on.
    const bool table = std::find_if(std::begin(kPathTables), std::end(kPathTables),
                                    [&](const char* t) { return n == t; }) != std::end(kPathTables);
    std::shared_ptr<const CorePrepared> path = table ? held_path(self) : nullptr;
    if (!path) {
        throw py::attribute_error("'" + py::cast<std::string>(py::type::handle_of(self).attr("__name__")) +
                                  "' object has no attribute '" + n + "'");
    }
    py::object value = path_table(*path, n);
    // Once stored, the table is found by the normal lookup and this function is not called for it
    // again. Its presence also makes core_prepared answer null from then on.
    self.attr("__dict__")[name] = value;
    return value;
}

}  // namespace

// Even a mere read ends the use of the core's path: the frame handed out can be changed in place,
// so from then on the tables are what counts.
std::shared_ptr<const CorePrepared> core_prepared(py::handle prepared) {
    std::shared_ptr<const CorePrepared> path = held_path(prepared);
    if (!path) return nullptr;
    for (const char* name : kPathTables) {
        if (in_dict(prepared, name)) return nullptr;  // read or replaced: the tables as they stand
    }
    return path;
}

// The class name here must match the one prepare_all gives to own_methods, and the step names must
// match kSteps.
void define_prepared_data(Body& body) {
    body.class_("ReturnPreparedData")
        .method(
            "ReturnPreparedData.__init__(self, return_type, is_inner_move, merge_step, is_internal_weighted, "
            "start_time, end_time, price, move, funding_rate, funding_time)",
            attribute_init(std::span(kInputs)))
        .method("ReturnPreparedData.update_merge_step(self)", &update_merge_step)
        .method("ReturnPreparedData.prepare_basic_data(self)", &prepare_basic_data)
        .method("ReturnPreparedData.prepare_cumulative_horizon(self)", &prepare_cumulative_horizon)
        .method("ReturnPreparedData.prepare_missing_value_segments(self)", &prepare_missing_value_segments)
        .method("ReturnPreparedData.prepare_funding(self)", &prepare_funding)
        .method("ReturnPreparedData.slice_from_start_time(self)", &slice_from_start_time)
        .method("ReturnPreparedData.prepare_all(self)", &prepare_all)
        .method("ReturnPreparedData.__getattr__(self, name)", &get_attr)
        .done();
}

}  // namespace rq::bind::label
