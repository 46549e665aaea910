// Numeric constants every component shares.
#pragma once

#include <limits>

namespace rq::core::common {

// Missing value of every float table, as pandas writes it.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Hundredths in one: fractions as percentages.
inline constexpr double kPercent = 100.0;

}  // namespace rq::core::common
