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
    std::int64_t step_ns = 0;         // DUMP_TIME_INTERVAL in nanoseconds
    std::int64_t first_interval = 0;  // interval number of row 0

    // Position of the first row that closes a merged interval of `merge_step` rows.
    std::size_t start_index(long merge_step) const;
    // Rows that close a merged interval: start_index, start_index + merge_step, ...
    std::size_t boundary_count(long merge_step) const;
};

// Rows of a grid found from their labels as floats (the extreme-time statistics carry
// times as floats): the first row whose float label is not below `time`, `rows` when
// none is. Rows are consecutive and their float labels non-decreasing, so the row
// nearest the estimate is the answer when its label is `time`; otherwise the search
// steps from there.
class TimePositions {
public:
    explicit TimePositions(const TimeGrid& grid) : grid_(grid) {}

    std::size_t operator()(double time) const {
        // 2^63: float times from here on (or from minus it down) are outside the labels
        constexpr double kPastLabels = 9223372036854775808.0;
        const std::int64_t* ts = grid_.ts;
        if (time < kPastLabels && time >= -kPastLabels && grid_.rows > 0) {
            const auto label = static_cast<std::int64_t>(time);
            const auto offset = static_cast<std::uint64_t>(label) - static_cast<std::uint64_t>(ts[0]);
            const auto p = static_cast<std::size_t>(offset / static_cast<std::uint64_t>(grid_.step_ns));
            if (p < grid_.rows && ts[p] == label) return p;
        }
        return search(time);
    }

private:
    std::size_t search(double time) const {
        const std::int64_t* ts = grid_.ts;
        const std::size_t rows = grid_.rows;
        std::size_t lo = 0, hi = rows;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (static_cast<double>(ts[mid]) < time) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    const TimeGrid& grid_;
};

// Checks that `ts` is the consecutive grid of `dump_seconds` seconds (the run constant, which
// its reader keeps within 1 second and one day); throws std::invalid_argument otherwise. An
// empty table gives an empty grid.
TimeGrid make_time_grid(const std::int64_t* ts, std::size_t rows, std::int64_t dump_seconds);

// Least number of present values in a window: ceil(rolling_step * (1 - nan_limit)).
long min_periods(long rolling_step, double nan_limit);

}  // namespace rq::core::rolling
