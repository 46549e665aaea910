// The time grid of a table of raw rows: consecutive rows DUMP_TIME_INTERVAL seconds
// apart, labelled by the nanosecond timestamp of their end. Every rolling computation
// works on positions, so the grid is checked once and the positions derived from it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rq::core::rolling {

struct TimeGrid {
    const std::int64_t* ts = nullptr;  // row labels, nanoseconds
    std::size_t rows = 0;
    std::int64_t step_ns = 0;          // DUMP_TIME_INTERVAL in nanoseconds
    std::int64_t first_interval = 0;   // interval number of row 0

    // Position of the first row that closes a merged interval of `merge_step` rows.
    std::size_t start_index(long merge_step) const;
    // Rows that close a merged interval: start_index, start_index + merge_step, ...
    std::size_t boundary_count(long merge_step) const;
    // Position of the row whose label, as a float, is `time`; `rows` when none is.
    std::size_t position_of_time(double time) const;
};

// Checks that `ts` is the consecutive grid of `dump_interval` seconds; throws
// std::invalid_argument otherwise. An empty table gives an empty grid.
TimeGrid make_time_grid(const std::int64_t* ts, std::size_t rows, double dump_interval);

// Least number of present values in a window: ceil(rolling_step * (1 - nan_limit)).
long min_periods(long rolling_step, double nan_limit);

}  // namespace rq::core::rolling
