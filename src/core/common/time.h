// Time units of the int64 nanosecond timestamps and the run's time defaults.
#pragma once

#include <cstdint>

namespace rq::core::common {

inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;
inline constexpr std::int64_t kSecondsPerHour = 3'600;
inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr std::int64_t kNsPerDay = kSecondsPerDay * kNsPerSecond;

// Same units as doubles, for the float formulas that divide timestamps.
inline constexpr double kNsPerSecondF = static_cast<double>(kNsPerSecond);
inline constexpr double kSecondsPerHourF = static_cast<double>(kSecondsPerHour);
inline constexpr double kSecondsPerDayF = static_cast<double>(kSecondsPerDay);

// Defaults of the run configuration: seconds per raw row, and the largest missing
// fraction a window may hold before its statistic is NaN.
inline constexpr long kDefaultDumpTimeInterval = 10;
inline constexpr double kDefaultNanLimit = 0.1;

}  // namespace rq::core::common
