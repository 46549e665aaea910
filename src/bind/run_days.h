// The days a run reads around a date, one rule for the dataset run's check before its first task
// and for the day reader called on its own: a date is eight digits naming a real day whose
// timestamps fit int64 nanoseconds, a day count a whole number of at least 0 (a fraction would
// shift every loaded day, a negative count read none).
#pragma once

#include "bind/common.h"

#include <cstdint>
#include <string>

namespace rq::bind {

// Whether `date` is text of eight digits naming such a day.
bool is_run_date(py::handle date);

// Refuses a `date` that is_run_date does not take: ValueError "<held> <repr>, which is not a
// calendar date written as %Y%m%d within the years of nanosecond timestamps", `held` naming where
// it is given ("DATES holds", "date in data_params_dict is").
void check_run_date(py::handle date, const std::string& held);

// The days read before and after a date.
struct DayCounts {
    std::int64_t back = 0;
    std::int64_t ahead = 0;
};

// Refuses a run date (is_run_date's) whose look-back or look-ahead reaches a day out of the
// nanosecond years: ValueError "<held> <repr>, whose look-back reaches <n> day before it
// (look_back_days in data_params_dict), out of the nanosecond timestamp range".
void check_days_reached(py::handle date, const DayCounts& counts, const std::string& held);

// look_back_days or look_ahead_days of data_params_dict, named `key`: a whole number of at least
// 0, else refused as "<key> in data_params_dict is <repr>: a whole number of at least 0"
// (TypeError for a bool or what is no number).
std::int64_t day_count(py::handle value, const char* key);

}  // namespace rq::bind
