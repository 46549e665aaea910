// Calendar features of the row labels: UTC day of the week and the time-of-day circle.
#pragma once

#include <cstdint>
#include <vector>

namespace rq::core::families {

struct TimeFeatures {
    std::vector<std::int64_t> day_of_week;  // 0 Sunday ... 6 Saturday
    std::vector<double> time_of_day0;       // cos of the day angle
    std::vector<double> time_of_day1;       // sin of the day angle
};

// One value per row label (the tables repeat it across their columns).
TimeFeatures time_features(const std::vector<std::int64_t>& ts);

}  // namespace rq::core::families
