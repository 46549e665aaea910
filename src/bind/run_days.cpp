/*
 * Decides whether a run's date, and the days read around it, fit the range of nanosecond
 * timestamps, and raises ValueError where they do not. A date has to pass is_run_date, directly or
 * through check_run_date, before check_days_reached measures the distance from it to the ends of
 * the range. day_count reads a single look-back or look-ahead setting. No state is kept between
 * calls.
 */
#include "bind/run_days.h"
#include "bind/shapes.h"

#include "core/common/calendar.h"
#include "core/common/setting_check.h"
#include "core/data/failure.h"
#include "core/data/grid.h"

namespace rq::bind {

bool is_run_date(py::handle date) {
    if (!py::isinstance<py::str>(date)) return false;
    const auto day = core::common::compact_date(date.cast<std::string>());
    if (!day) return false;
    // Called for its failure alone; the result is dropped. "22630101" is a real day but lies past
    // April 2262, where int64 nanoseconds end, so it is refused.
    try {
        core::data::midnight_ns(day->year, static_cast<int>(day->month), static_cast<int>(day->day));
    } catch (const core::data::DataFailure&) {
        return false;
    }
    return true;
}

void check_run_date(py::handle date, const std::string& held) {
    if (is_run_date(date)) return;
    // repr keeps the type visible: the integer 20240105 appears without quotes, which shows why it
    // was refused.
    throw py::value_error(held + " " + py::repr(date).cast<std::string>() +
                          ", which is not a calendar date written as %Y%m%d within the years of nanosecond "
                          "timestamps");
}

namespace {

[[noreturn]] void refuse_reached_day(py::handle date, const std::string& held, const char* reach, std::int64_t days,
                                     const char* side, const char* key) {
    throw py::value_error(held + " " + py::repr(date).cast<std::string>() + ", whose " + reach + " reaches " +
                          std::to_string(days) + (days == 1 ? " day " : " days ") + side + " it (" + key +
                          " in data_params_dict), out of the nanosecond timestamp range");
}

}  // namespace

void check_days_reached(py::handle date, const DayCounts& counts, const std::string& held) {
    const core::data::TimestampDays range = core::data::timestamp_days();
    // The parsed date is dereferenced unchecked, so `date` must already have passed is_run_date.
    const std::int64_t day = core::common::days_from_civil(*core::common::compact_date(date.cast<std::string>()));
    // distances to the range's ends, which cannot overflow as a shifted day could
    if (counts.back > day - range.first)
        refuse_reached_day(date, held, "look-back", counts.back, "before", "look_back_days");
    // Reaching the last day itself is allowed: with three days left in the range, a count of 3
    // passes and 4 is refused. If both sides reach too far, the look-back is the one reported.
    if (counts.ahead > range.last - day)
        refuse_reached_day(date, held, "look-ahead", counts.ahead, "after", "look_ahead_days");
}

std::int64_t day_count(py::handle value, const char* key) {
    return read_setting(value, {key, "data_params_dict"}, "a whole number of at least 0", [&] {
        const std::int64_t count = whole_number(value, key);
        // The conversion to double may round a very large count but keeps its sign, which is all
        // this bound looks at. The exact integer is returned.
        core::common::check_setting(static_cast<double>(count), key, core::common::Bound::NonNegative);
        return count;
    });
}

}  // namespace rq::bind
