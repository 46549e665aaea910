// Cells of a day file read as numbers, the way pandas' default CSV reader reads them.
#pragma once

#include <cstdint>
#include <string_view>

namespace rq::core::data {

// Texts the reader takes as missing values by default ("", "NA", "nan", "NULL", ...).
bool is_missing_marker(std::string_view cell);

// A plain decimal ([-]digits[.digits], at most 15 digits) at the start of [p, end),
// which the reader rounds correctly: the mantissa and the power of ten are exact
// doubles, so one division gives the nearest double. Returns the end of the number, or
// nullptr when the text does not start with one; `has_point` tells whether it held a
// '.'. Inline: it reads nearly every cell of a day file.
inline const char* parse_plain_decimal(const char* p, const char* end, double& out, bool& has_point) {
    constexpr int kExactDigits = 15;
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool neg = p < end && *p == '-';
    if (neg) ++p;
    std::uint64_t m = 0;
    int digits = 0;
    for (; p < end && static_cast<unsigned>(*p - '0') < 10 && digits <= kExactDigits; ++p, ++digits) {
        m = m * 10 + static_cast<unsigned>(*p - '0');
    }
    has_point = p < end && *p == '.';
    int frac = 0;
    if (has_point) {
        const char* first = ++p;
        for (; p < end && static_cast<unsigned>(*p - '0') < 10 && digits <= kExactDigits; ++p, ++digits) {
            m = m * 10 + static_cast<unsigned>(*p - '0');
        }
        frac = static_cast<int>(p - first);
    }
    if (digits == 0 || digits > kExactDigits) return nullptr;
    const double v = static_cast<double>(m) / kPow10[frac];
    out = neg ? -v : v;
    return p;
}

// The whole cell as a plain decimal (see parse_plain_decimal).
inline bool read_plain_decimal(std::string_view cell, double& out, bool& has_point) {
    const char* end = cell.data() + cell.size();
    return parse_plain_decimal(cell.data(), end, out, has_point) == end;
}

// A value cell as a double: the reader's own conversion, then the float conversion it
// falls back on for cells it keeps as text (infinity words, exponents beyond the double
// range). False for a cell that is no number.
bool parse_double(std::string_view cell, double& out);

// A cell written as a whole number that fits int64, surrounding blanks and '+' allowed.
bool plain_int64(std::string_view cell, std::int64_t& out);

// The same for a whole number beyond int64 that fits uint64 (no sign, or '+'), which the
// reader keeps as an unsigned integer column.
bool plain_uint64(std::string_view cell, std::uint64_t& out);

// An index cell as an int64: a whole number, or a number text of an integral value.
bool parse_int64(std::string_view cell, std::int64_t& out);

}  // namespace rq::core::data
