// The proleptic Gregorian calendar of the day numbers (days since 1970-01-01) that
// timestamps fall on.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

// The date that eight digits "%Y%m%d" name, when it is a real calendar date (no 20240230).
inline std::optional<CivilDate> compact_date(std::string_view text) {
    constexpr std::size_t kDigits = 8, kYearDigits = 4, kMonthDigits = 2;
    constexpr unsigned kMonths = 12;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.size() != kDigits || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    const auto number = [&](std::size_t from, std::size_t count) {
        unsigned n = 0;
        for (char c : text.substr(from, count)) n = n * 10 + static_cast<unsigned>(c - '0');
        return n;
    };
    const CivilDate date{static_cast<int>(number(0, kYearDigits)), number(kYearDigits, kMonthDigits),
                         number(kYearDigits + kMonthDigits, kMonthDigits)};
    if (date.month < 1 || date.month > kMonths || date.day < 1) return std::nullopt;
    // a day past its month's end comes back as a day of the next month
    const CivilDate back = civil_from_days(days_from_civil(date));
    if (back.month != date.month || back.day != date.day) return std::nullopt;
    return date;
}

}  // namespace rq::core::common
