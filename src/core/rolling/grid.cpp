#include "core/rolling/grid.h"

#include "core/common/integer.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace rq::core::rolling {

std::size_t TimeGrid::start_index(long merge_step) const {
    return static_cast<std::size_t>(merge_step - (common::floor_mod(first_interval - 1, merge_step) + 1));
}

std::size_t TimeGrid::boundary_count(long merge_step) const {
    std::size_t start = start_index(merge_step);
    if (rows <= start) return 0;
    return (rows - start + static_cast<std::size_t>(merge_step) - 1) / static_cast<std::size_t>(merge_step);
}

std::size_t TimeGrid::position_of(std::int64_t label) const {
    return static_cast<std::size_t>((label - ts[0]) / step_ns);
}

TimeGrid make_time_grid(const std::int64_t* ts, std::size_t rows, double dump_interval) {
    double step = dump_interval * 1e9;
    if (!(step >= 1.0) || step != std::floor(step) || step > 9.2e18) {
        throw std::invalid_argument("DUMP_TIME_INTERVAL must be a positive number of seconds, got " +
                                    std::to_string(dump_interval));
    }
    TimeGrid grid;
    grid.ts = ts;
    grid.rows = rows;
    grid.step_ns = static_cast<std::int64_t>(step);
    if (rows == 0) return grid;
    if (common::floor_mod(ts[0], grid.step_ns) != 0) {
        throw std::invalid_argument("table rows must lie on the DUMP_TIME_INTERVAL grid: first row label " +
                                    std::to_string(ts[0]) + " is not a multiple of " +
                                    std::to_string(grid.step_ns) + " ns");
    }
    for (std::size_t i = 1; i < rows; ++i) {
        if (ts[i] - ts[i - 1] != grid.step_ns) {
            throw std::invalid_argument("table rows must be consecutive DUMP_TIME_INTERVAL steps: rows " +
                                        std::to_string(i - 1) + " and " + std::to_string(i) + " are " +
                                        std::to_string(ts[i] - ts[i - 1]) + " ns apart, expected " +
                                        std::to_string(grid.step_ns));
        }
    }
    grid.first_interval = ts[0] / grid.step_ns;
    return grid;
}

long min_periods(long rolling_step, double nan_limit) {
    return static_cast<long>(std::ceil(static_cast<double>(rolling_step) * (1.0 - nan_limit)));
}

}  // namespace rq::core::rolling
