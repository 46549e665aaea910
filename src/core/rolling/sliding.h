// Window statistics over one sequence of completed-interval values (oldest first),
// written to reproduce the reference table library's rolling and exponentially
// weighted results bit for bit: compensated add/remove sums for the mean
// (`sliding_lanes.cpp`), block prefix and suffix extremes for max/min and a monotonic
// deque for the extreme's position (`sliding.cpp`). The quantile's sorted window is in
// `sorted_window.h`, its open-interval weights in `weight_sums.h`. Infinite values count
// as missing in all of these, as they do there.
#pragma once

#include "core/common/numeric.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace rq::core::rolling {

// A value as the windows see it: infinite values count as missing.
inline double as_window_value(double v) { return std::isinf(v) ? common::kNaN : v; }

void sliding_mean(const double* x, std::size_t n, long window, long min_periods, double* out);
void sliding_extreme(const double* x, std::size_t n, long window, long min_periods, bool is_max, double* out);
// Recursive exponentially weighted mean, centre of mass `com`, no adjustment.
void recursive_ewm(const double* x, std::size_t n, double com, double* out);
// The same over up to four sequences at once.
void sliding_mean_lanes(const double* const* x, std::size_t lanes, std::size_t n, long window, long min_periods,
                        double* const* out);
void recursive_ewm_lanes(const double* const* x, std::size_t lanes, std::size_t n, double com, double* const* out);

// Position of the window extreme (earliest of equal extremes), -1 below min_periods.
// Missing values never count; infinite values do. `window` must be >= 1.
void rolling_extreme_position(const double* x, std::size_t n, long window, long min_periods, int sign,
                              std::int64_t* out);

}  // namespace rq::core::rolling
