// What a label horizon measures.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>

namespace rq::core::label {

enum class ReturnType { Time, Barrier, Range, Duration };

inline std::optional<ReturnType> parse_return_type(std::string_view text) {
    if (text == "time") return ReturnType::Time;
    if (text == "barrier") return ReturnType::Barrier;
    if (text == "range") return ReturnType::Range;
    if (text == "duration") return ReturnType::Duration;
    return std::nullopt;
}

// Log returns and horizons in basis points of log price.
inline constexpr double kBasisPoints = 10000.0;

// -1, 0 or 1 by the sign of a return; NaN stays NaN.
inline double sign_of(double v) {
    if (std::isnan(v)) return v;
    return static_cast<double>((v > 0.0) - (v < 0.0));
}

}  // namespace rq::core::label
