// exp and tanh written so that the compiler vectorizes the loops that call them (the
// C library's scalar versions dominate the objectives' time otherwise). Both are
// accurate to about one unit in the last place and keep IEEE special values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// Loops that call these are compiled once per vector width and picked when the library
// loads; everything the marked function calls is inlined into each clone.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define RQ_VECTOR_KERNEL __attribute__((flatten, target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define RQ_VECTOR_KERNEL
#endif

namespace rq::core::common {

namespace fastmath_detail {

inline std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double from_bits(std::uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer held in the low mantissa bits
constexpr std::uint64_t kShifterBits = 0x4338000000000000ULL;

// 2^k for an integer-valued k in [-1022, 1023], given k + kShifter.
inline double pow2_from_shifted(double shifted) { return from_bits((bits(shifted) - kShifterBits + 1023) << 52); }

}  // namespace fastmath_detail

// (e^r - 1) / r by its Taylor series to r^12 (remainder below 1e-17 relative for
// |r| <= ln2 / 2), so that e^r = 1 + r * q keeps every digit of r.
inline double exp_series_q(double r) {
    double q = 1.0 / 6227020800.0;
    q = q * r + 1.0 / 479001600.0;
    q = q * r + 1.0 / 39916800.0;
    q = q * r + 1.0 / 3628800.0;
    q = q * r + 1.0 / 362880.0;
    q = q * r + 1.0 / 40320.0;
    q = q * r + 1.0 / 5040.0;
    q = q * r + 1.0 / 720.0;
    q = q * r + 1.0 / 120.0;
    q = q * r + 1.0 / 24.0;
    q = q * r + 1.0 / 6.0;
    q = q * r + 0.5;
    return q * r + 1.0;
}

inline double fast_exp(double x) {
    using namespace fastmath_detail;
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2Hi = 6.93147180369123816490e-01;  // low bits zero: k * kLn2Hi is exact
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    double xc = x < -746.0 ? -746.0 : x;
    xc = xc > 710.0 ? 710.0 : xc;
    const double kd = (xc * kLog2e + kShifter) - kShifter;  // nearest integer
    const double r = (xc - kd * kLn2Hi) - kd * kLn2Lo;      // |r| <= ln2 / 2
    const double p = 1.0 + r * exp_series_q(r);
    // 2^k in two halves, so that subnormal results and overflow come out right.
    const double k1 = (kd * 0.5 + kShifter) - kShifter;
    const double k2 = kd - k1;
    double out = p * pow2_from_shifted(k1 + kShifter) * pow2_from_shifted(k2 + kShifter);
    out = x > 709.8 ? std::numeric_limits<double>::infinity() : out;
    out = x < -745.2 ? 0.0 : out;
    return x != x ? x : out;
}

inline double fast_tanh(double x) {
    // tanh|x| = -m / (2 + m) with m = e^(-2|x|) - 1, m taken from the series near zero.
    const double z = -2.0 * std::fabs(x);
    const double near = z * exp_series_q(z);
    const double far = fast_exp(z) - 1.0;
    const double m = z > -0.34 ? near : far;
    return std::copysign(-m / (2.0 + m), x);
}

}  // namespace rq::core::common
