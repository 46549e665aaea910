// The proleptic Gregorian calendar of the day numbers (days since 1970-01-01) that
// timestamps fall on.
#pragma once

#include <chrono>
#include <cstdint>

namespace rq::core::common {

// The years the calendar types hold.
inline constexpr int kFirstCalendarYear = -32767;
inline constexpr int kLastCalendarYear = 32767;

struct CivilDate {
    int year;
    unsigned month;  // 1 .. 12
    unsigned day;    // 1 .. 31
};

// Day number of a date whose year lies in [kFirstCalendarYear, kLastCalendarYear]; a day
// past its month's end counts on into the next month.
inline std::int64_t days_from_civil(const CivilDate& date) {
    using namespace std::chrono;
    const year_month_day first{year{date.year}, month{date.month}, day{1}};
    return (sys_days{first} + days{date.day} - days{1}).time_since_epoch().count();
}

// The date of a day number within the calendar's years.
inline CivilDate civil_from_days(std::int64_t day_number) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{days{day_number}}};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

}  // namespace rq::core::common
