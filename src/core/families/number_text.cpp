/*
 * Turns a double into text by taking the digits and decimal exponent from std::to_chars and laying
 * them out again, positional or scientific. The sign comes off first and goes back last, so both
 * layouts work on bare digits.
 */
#include "core/families/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace rq::core::families {

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest round-trip digits in scientific form: "d.ddde[+-]x".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // Tests the text, not the value, so -0.0 keeps its sign and gives "-0.0".
    const bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    const auto e_pos = sci.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e_pos; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out;
    if (exponent < -4 || exponent >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        const int a = std::abs(exponent);
        out += exponent < 0 ? "e-" : "e+";
        if (a < 10) out += '0';
        out += std::to_string(a);
    } else if (exponent < 0) {
        // 0.00025 has digits 25 and exponent -4: three zeros, then the digits.
        out = "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // 12.5 has digits 125 and exponent 1, so two digits go before the point; 300 has the lone
        // digit 3 and is padded with two zeros.
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out = digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.assign(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len, std::string::npos);
        }
    }
    if (negative) out.insert(out.begin(), '-');
    return out;
}

}  // namespace rq::core::families
