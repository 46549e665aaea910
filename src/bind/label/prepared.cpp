// ReturnPreparedData: the day's price path, prepared once and read by every horizon.
#include "bind/attribute_init.h"
#include "bind/common.h"
#include "bind/interop.h"
#include "bind/label/label.h"
#include "core/label/prepared_path.h"

#include <algorithm>
#include <cstring>

namespace rq::bind::label {

namespace core = rq::core::label;

namespace {

constexpr const char* kInputs[] = {"return_type",  "is_inner_move", "merge_step", "is_internal_weighted",
                                   "start_time",   "end_time",      "price",      "move",
                                   "funding_rate", "funding_time"};

py::object bool_array(const std::vector<std::uint8_t>& flags) {
    py::array_t<bool> arr(static_cast<py::ssize_t>(flags.size()));
    if (!flags.empty()) std::memcpy(arr.mutable_data(), flags.data(), flags.size());
    return arr;
}

std::vector<std::int64_t> ts_of(py::handle table) { return index_as_int64(table.attr("index")); }

void update_merge_step(py::handle self) {
    const core::ReturnType type = return_type_of(self);
    const bool forced =
        type == core::ReturnType::Time || type == core::ReturnType::Barrier || is_truthy(self.attr("is_inner_move"));
    if (forced) self.attr("merge_step") = py::int_(1);
    sibling("_tools", "check_merge_step")(self.attr("merge_step"));
}

void prepare_basic_data(py::handle self) {
    py::object price = self.attr("price");
    const std::vector<std::int64_t> ts = ts_of(price);
    const auto merged = core::merged_rows(ts, dump_seconds(), whole_number(self.attr("merge_step"), "merge_step"));
    Hold hold;
    core::BasicSeries basic = core::basic_series(hold.floats(price), merged.interval_num);
    self.attr("boundary_idx") = bool_array(merged.boundary);
    self.attr("interval_num") = owned_array(std::vector<std::int64_t>(merged.interval_num));
    self.attr("is_valid") = flag_frame(basic.is_valid, price.attr("index"), price.attr("columns"));
    self.attr("log_price") = float_frame(std::move(basic.log_price), price.attr("index"), price.attr("columns"));
}

core::MergedRows merged_of(py::handle self) {
    auto boundary = c_array<bool>(self.attr("boundary_idx"));
    auto interval = c_array<std::int64_t>(self.attr("interval_num"));
    core::MergedRows m;
    m.boundary.resize(static_cast<std::size_t>(boundary.size()));
    std::memcpy(m.boundary.data(), boundary.data(), m.boundary.size());
    m.interval_num.assign(interval.data(), interval.data() + interval.size());
    return m;
}

void prepare_cumulative_horizon(py::handle self) {
    py::object log_price = self.attr("log_price");
    const std::vector<std::int64_t> ts = ts_of(log_price);
    const core::MergedRows merged = merged_of(self);
    Hold hold;
    core::HorizonInputs in{return_type_of(self),
                           is_truthy(self.attr("is_inner_move")),
                           is_truthy(self.attr("is_internal_weighted")),
                           ts,
                           &merged,
                           hold.floats(log_price),
                           hold.flags(self.attr("is_valid")),
                           {}};
    if (merged.boundary.size() != ts.size() || in.is_valid.rows != ts.size() || in.log_price.rows != ts.size()) {
        throw py::value_error("the prepared series differ in their rows");
    }
    const bool reads_move =
        in.type != core::ReturnType::Time && in.type != core::ReturnType::Barrier && in.is_inner_move;
    if (reads_move) {
        in.move = hold.floats(self.attr("move"));
        if (in.move.rows != in.log_price.rows || in.move.cols != in.log_price.cols) {
            throw py::value_error("move does not have the rows and symbols of price");
        }
    }
    self.attr("horizon_cs") =
        float_frame(core::cumulative_horizon(in), log_price.attr("index"), log_price.attr("columns"));
}

void prepare_missing_value_segments(py::handle self) {
    py::object is_valid = self.attr("is_valid");
    const std::vector<std::int64_t> ts = ts_of(is_valid);
    const core::MergedRows merged = merged_of(self);
    Hold hold;
    const core::View<const std::uint8_t> valid = hold.flags(is_valid);
    if (merged.boundary.size() != valid.rows) throw py::value_error("boundary_idx and is_valid differ in their rows");
    const auto runs = core::missing_value_segments(return_type_of(self), merged.boundary, valid);
    py::dict out;
    py::list symbols(is_valid.attr("columns"));
    for (std::size_t j = 0; j < runs.size(); ++j) {
        py::list pairs;
        for (const auto& [first, last] : runs[j]) pairs.append(py::make_tuple(ts[first], ts[last]));
        out[symbols[j]] = pairs;
    }
    self.attr("missing_value_segments") = out;
}

void prepare_funding(py::handle self) {
    py::object rate = self.attr("funding_rate");
    py::object hours = self.attr("funding_time");
    if (!same_labels(rate.attr("index"), hours.attr("index")) ||
        !same_labels(rate.attr("columns"), hours.attr("columns"))) {
        hours = hours.attr("reindex_like")(rate);
    }
    Hold hold;
    self.attr("funding") = float_frame(core::cumulative_funding(hold.floats(rate), hold.floats(hours)),
                                       rate.attr("index"), rate.attr("columns"));
}

py::object from_start(py::handle table, py::handle start_time) {
    py::object bounds = py::reinterpret_steal<py::object>(PySlice_New(start_time.ptr(), Py_None, nullptr));
    py::object cut = table.attr("loc")[bounds];
    // A copy keeps a table cut below its first row one contiguous block for the calculator.
    return py::len(cut) == py::len(table) ? cut : cut.attr("copy")();
}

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
            const int keep = PyObject_RichCompareBool(first.ptr(), start.ptr(), Py_GE);
            if (keep < 0) throw py::error_already_set();
            if (keep) pairs.append(pair);
        }
        kept[item.first] = pairs;
    }
    self.attr("missing_value_segments") = kept;
    self.attr("funding") = from_start(self.attr("funding"), start);
}

void prepare_all(py::handle self) {
    for (const char* step : {"update_merge_step", "prepare_basic_data", "prepare_cumulative_horizon",
                             "prepare_missing_value_segments", "prepare_funding", "slice_from_start_time"}) {
        self.attr(step)();
    }
}

}  // namespace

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
        .done();
}

}  // namespace rq::bind::label
