// Shared pieces of the `data` component's boundary: Constants reads, issue records,
// guarded steps and the raw day-file reader.
#pragma once

#include "bind/frame.h"
#include "core/data/derive.h"
#include "core/data/grid.h"

#include <optional>
#include <string>

namespace rq::bind::data {

namespace core = rq::core::data;

// The `Constants` class of the tools component, looked up at call time.
py::object constants();

// Appends [sort_key, message] to the list under `key`, creating the list when new.
void append_issue(py::handle issues, py::handle key, py::tuple sort_key, const std::string& message);

// Runs `step`; an ordinary failure comes back as "<kind name>: <text>".
std::optional<std::string> guarded(const std::function<void()>& step);

// Name lists of a market, as Constants gives them now.
core::DeriveNames derive_names(py::handle market, bool is_trade);

// The grid of one "%Y%m%d" day at the current dump interval.
core::DayGridSpec grid_of(py::handle date);

// Column names of a day no source supplies.
std::vector<std::string> empty_day_names(py::handle exchange, py::handle market, py::handle symbol);

// The raw series of one feed over `dates` (one row per dump interval of every day),
// recording unreadable sources in `data_issues`.
core::RawSeries read_raw(py::handle data_dir, py::handle sources, bool is_sources_combined, py::handle exchange,
                         py::handle market, py::handle symbol, py::handle dates, py::handle data_issues);

// pandas Index over int64 timestamps named `name` (owns the buffer).
py::object time_index(std::vector<std::int64_t>&& ts, py::handle name);

// Core failures raised as the Python errors they name.
void register_translators();

}  // namespace rq::bind::data
