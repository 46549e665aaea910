// Time units of the int64 nanosecond timestamps and the run's time defaults.
#pragma once

#include <cstdint>
#include <stdexcept>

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

// The rows a day's features, labels and sampling cover, both ends included: from the date's
// midnight plus one row interval to the next midnight.
struct DayWindow {
    std::int64_t start = 0;  // nanoseconds
    std::int64_t end = 0;
};

// Throws std::overflow_error when an end lies beyond int64 nanoseconds.
inline DayWindow day_window(std::int64_t midnight, std::int64_t interval_ns) {
    DayWindow w;
    if (__builtin_add_overflow(midnight, interval_ns, &w.start) || __builtin_add_overflow(midnight, kNsPerDay, &w.end))
        throw std::overflow_error("the day window lies beyond the int64 nanosecond timestamps");
    return w;
}

// Whole days from `from` to `to` (nanoseconds), truncated toward zero.
inline long whole_days_between(std::int64_t from, std::int64_t to) {
    return static_cast<long>(static_cast<double>(to - from) / kNsPerSecondF / kSecondsPerDayF);
}

}  // namespace rq::core::common
