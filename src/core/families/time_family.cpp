#include "core/families/time_family.h"

#include "core/common/time.h"

#include <cmath>
#include <numbers>

namespace rq::core::families {

TimeFeatures time_features(const std::vector<std::int64_t>& ts) {
    TimeFeatures out;
    out.day_of_week.reserve(ts.size());
    out.time_of_day0.reserve(ts.size());
    out.time_of_day1.reserve(ts.size());
    for (std::int64_t t : ts) {
        const double days = static_cast<double>(t) / common::kNsPerSecondF / common::kSecondsPerDayF;
        // The epoch day was a Thursday: whole days + 4 counts from Sunday.
        const auto whole = static_cast<std::int64_t>(days);
        std::int64_t dow = (whole + 4) % 7;
        if (dow < 0) dow += 7;
        out.day_of_week.push_back(dow);
        // The angle keeps the full day count, evaluated in this order.
        const double angle = days * 2 * std::numbers::pi;
        out.time_of_day0.push_back(std::cos(angle));
        out.time_of_day1.push_back(std::sin(angle));
    }
    return out;
}

}  // namespace rq::core::families
