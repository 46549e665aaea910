// First time each start row's series has moved by a threshold in one direction.
#pragma once

#include "core/common/view.h"

#include <cstdint>
#include <vector>

namespace rq::core::engine {

// result[i, c] = times[k] for the first k >= i with (log_p[k, c] - log_p[i, c]) * sign
// >= threshold, else the last time. One pass per column with a min-heap of the open
// starts keyed by value * sign. Returns rows x cols, column-major. `times` (its first
// column) must hold at least log_p.rows entries (and at least one when the result is not
// empty).
std::vector<std::int64_t> first_hitting_time(common::View<const std::int64_t> times, common::ConstView log_p,
                                             double threshold, std::int32_t sign);

}  // namespace rq::core::engine
