// Integer division and remainder rounded toward minus infinity, as Python's // and %, and
// the one test of a float holding a whole int64.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace rq::core::common {

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Remainder with the sign of a positive divisor.
inline std::int64_t floor_mod(std::int64_t a, std::int64_t m) {
    std::int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// Whole floats below this in magnitude convert to int64 exactly.
inline constexpr double kInt64Bound = 0x1p63;

// Whether `value` is finite and has no fraction.
inline bool is_whole(double value) { return std::isfinite(value) && value == std::trunc(value); }

// `value` as an int64 when it is whole and within int64, nothing otherwise.
inline std::optional<std::int64_t> exact_int64(double value) {
    if (!is_whole(value) || std::fabs(value) >= kInt64Bound) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace rq::core::common
