#include "core/data/number.h"

#include "core/common/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace rq::core::data {

namespace {

using common::is_space;
using common::strip_spaces;

// Digits the reader accumulates in a double; later digits only shift the exponent.
constexpr int kMaxMantissaDigits = 17;
// Exponent digits the reader reads; a longer exponent makes it keep the cell as text.
constexpr int kMaxExponentDigits = 17;
// Largest power of ten below the double maximum, and the reader's floor below which a
// value is 0 (twice the smallest normal exponent).
constexpr int kMaxPow10 = 308;
constexpr int kZeroBelowPow10 = -2 * kMaxPow10;
// 2^63: the int64 range is [-2^63, 2^63).
constexpr double kInt64Limit = 9223372036854775808.0;

bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// Powers of ten 1e0 ... 1e308, each the nearest double.
const std::vector<double>& powers_of_ten() {
    static const std::vector<double> table = [] {
        std::vector<double> t(kMaxPow10 + 1);
        for (int k = 0; k <= kMaxPow10; ++k) {
            const std::string text = "1e" + std::to_string(k);
            std::from_chars(text.data(), text.data() + text.size(), t[static_cast<std::size_t>(k)]);
        }
        return t;
    }();
    return table;
}

// `number` x 10^exponent with one multiplication or division (two below 1e-308), as the
// reader applies it; false when the result overflows.
bool scale_by_pow10(double number, std::int64_t exponent, double& out) {
    const auto& e = powers_of_ten();
    if (exponent > kMaxPow10) return false;
    if (exponent > 0) {
        number *= e[static_cast<std::size_t>(exponent)];
    } else if (exponent < -kMaxPow10) {
        if (exponent < kZeroBelowPow10) {
            number = 0.;
        } else {
            number /= e[static_cast<std::size_t>(-kMaxPow10 - exponent)];
            number /= e[kMaxPow10];
        }
    } else {
        number /= e[static_cast<std::size_t>(-exponent)];
    }
    if (std::isinf(number)) return false;
    out = number;
    return true;
}

// The float conversion of the reader's default mode, so that cells give the very same
// doubles: at most 17 leading digits (leading zeros included) are accumulated in a
// double, later digits only shift the decimal exponent, and the exponent is applied by
// scale_by_pow10. It is exact for up to 15 digits and may differ from the nearest double
// beyond that. The exponent is kept in int64: at most 17 exponent digits plus one per
// character of the cell cannot overflow it.
bool reader_strtod(std::string_view s, double& out) {
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end && is_space(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    double number = 0.0;
    std::int64_t exponent = 0;
    int digits = 0;
    for (; p < end && is_digit(*p); ++p) {
        if (digits < kMaxMantissaDigits) {
            number = number * 10. + (*p - '0');
            ++digits;
        } else {
            ++exponent;
        }
    }
    if (p < end && *p == '.') {
        ++p;
        int decimals = 0;
        for (; p < end && digits < kMaxMantissaDigits && is_digit(*p); ++p, ++digits, ++decimals) {
            number = number * 10. + (*p - '0');
        }
        while (p < end && is_digit(*p)) ++p;
        exponent -= decimals;
    }
    if (digits == 0) return false;
    if (negative) number = -number;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* mark = p++;
        bool minus = false;
        if (p < end && (*p == '-' || *p == '+')) minus = *p++ == '-';
        std::int64_t n = 0;
        int nd = 0;
        for (; p < end && nd < kMaxExponentDigits && is_digit(*p); ++p, ++nd) n = n * 10 + (*p - '0');
        exponent += minus ? -n : n;
        if (nd == 0) p = mark;
    }
    while (p < end && is_space(*p)) ++p;
    if (p != end) return false;
    return scale_by_pow10(number, exponent, out);
}

bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
    }
    return true;
}

// The reader's own words for infinities, any case.
bool infinity_word(std::string_view s, double& out) {
    if (iequals(s, "inf") || iequals(s, "+inf") || iequals(s, "infinity") || iequals(s, "+infinity")) {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (iequals(s, "-inf") || iequals(s, "-infinity")) {
        out = -std::numeric_limits<double>::infinity();
        return true;
    }
    return false;
}

// The general number syntax (overflowing exponents, "NAN" and the like), as the float
// conversion of a text cell reads it.
bool general_double(std::string_view s, double& out) {
    std::string_view t = strip_spaces(s);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (r.ptr != t.data() + t.size()) return false;
    if (r.ec == std::errc::result_out_of_range) out = std::strtod(std::string(t).c_str(), nullptr);
    return r.ec == std::errc() || r.ec == std::errc::result_out_of_range;
}

}  // namespace

bool is_missing_marker(std::string_view s) {
    static const std::array<std::string_view, 19> markers = {
        "",     "#N/A", "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
        "<NA>", "N/A",  "NA",       "NULL", "NaN",     "None",     "n/a",  "nan",  "null"};
    return std::find(markers.begin(), markers.end(), s) != markers.end();
}

bool parse_double(std::string_view s, double& out) {
    return reader_strtod(s, out) || infinity_word(s, out) || general_double(s, out);
}

namespace {

// A whole number in the reader's integer syntax: spaces around, an optional '+'.
template <class Int>
bool plain_integer(std::string_view s, Int& out) {
    std::string_view t = strip_spaces(s);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

}  // namespace

bool plain_int64(std::string_view s, std::int64_t& out) { return plain_integer(s, out); }

bool plain_uint64(std::string_view s, std::uint64_t& out) { return plain_integer(s, out); }

bool parse_int64(std::string_view s, std::int64_t& out) {
    if (plain_int64(s, out)) return true;  // exact, also with blanks around or a '+'
    double d = 0;
    if (is_missing_marker(s) || !parse_double(s, d)) return false;
    if (!std::isfinite(d) || d != std::floor(d) || d >= kInt64Limit || d < -kInt64Limit) return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

}  // namespace rq::core::data
