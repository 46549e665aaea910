/*
 * Validates a table's row labels once, then derives boundary positions by arithmetic from the
 * interval number of row 0. start_index and boundary_count read no labels, so they rely on
 * make_time_grid having run. min_periods is independent of the grid.
 */
#include "core/rolling/grid.h"

#include "core/common/integer.h"
#include "core/common/time.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace rq::core::rolling {

namespace {

// 2^63: the first double past the range of long.
constexpr double kLongRange = 9223372036854775808.0;

}  // namespace

// A boundary row has an interval number that is a multiple of merge_step: with first_interval 7
// and merge_step 5 the result is 5 - (1 + 1) = 3, the row of interval 10.
std::size_t TimeGrid::start_index(long merge_step) const {
    return static_cast<std::size_t>(merge_step - (common::floor_mod(first_interval - 1, merge_step) + 1));
}

std::size_t TimeGrid::boundary_count(long merge_step) const {
    std::size_t start = start_index(merge_step);
    if (rows <= start) return 0;
    // Rounds up, since the last boundary needs no full interval after it: 12 rows, start 3 and
    // step 5 give 13 / 5 = 2, rows 3 and 8.
    return (rows - start + static_cast<std::size_t>(merge_step) - 1) / static_cast<std::size_t>(merge_step);
}

TimeGrid make_time_grid(const std::int64_t* ts, std::size_t rows, std::int64_t dump_seconds) {
    TimeGrid grid;
    grid.ts = ts;
    grid.rows = rows;
    grid.step_ns = dump_seconds * common::kNsPerSecond;
    if (rows == 0) return grid;
    if (common::floor_mod(ts[0], grid.step_ns) != 0) {
        throw std::invalid_argument("table rows must lie on the DUMP_TIME_INTERVAL grid: first row label " +
                                    std::to_string(ts[0]) + " is not a multiple of " + std::to_string(grid.step_ns) +
                                    " ns");
    }
    for (std::size_t i = 1; i < rows; ++i) {
        // the next label, unless it would pass the largest label
        std::int64_t expected = 0;
        const bool fits = !__builtin_add_overflow(ts[i - 1], grid.step_ns, &expected);
        if (!fits || ts[i] != expected) {
            throw std::invalid_argument("table rows must be consecutive DUMP_TIME_INTERVAL steps: rows " +
                                        std::to_string(i - 1) + " and " + std::to_string(i) + " are labelled " +
                                        std::to_string(ts[i - 1]) + " and " + std::to_string(ts[i]) +
                                        ", expected a step of " + std::to_string(grid.step_ns) + " ns");
        }
    }
    // Exact, as the first label was checked to be a multiple of the step, so negative labels need
    // no rounding down.
    grid.first_interval = ts[0] / grid.step_ns;
    return grid;
}

long min_periods(long rolling_step, double nan_limit) {
    const double least = std::ceil(static_cast<double>(rolling_step) * (1.0 - nan_limit));
    // beyond the range of long: more than any window holds, or no minimum at all
    if (least >= kLongRange) return std::numeric_limits<long>::max();
    // Written with a negation so that a NaN limit also ends here, before a cast that would be
    // undefined.
    if (!(least > -kLongRange)) return std::numeric_limits<long>::min();
    return static_cast<long>(least);
}

}  // namespace rq::core::rolling
