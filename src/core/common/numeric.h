// Numeric constants every component shares.
#pragma once

#include <limits>

namespace rq::core::common {

// Missing value of every float table, as pandas writes it.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace rq::core::common
