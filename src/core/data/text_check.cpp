#include "core/data/text_check.h"

#include "core/data/failure.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace rq::core::data {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence at `i`, 0 with `reason` set when it is not valid there
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
std::size_t utf8_sequence(std::string_view s, std::size_t i, const char*& reason) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        reason = "invalid start byte";
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            reason = "unexpected end of data";
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) {
            reason = "invalid continuation byte";
            return 0;
        }
    }
    return len;
}

[[noreturn]] void fail_decode(std::string_view s, std::size_t i, const char* reason) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(s[i])));
    throw DataFailure("UnicodeDecodeError", std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                                                std::to_string(i) + ": " + reason);
}

// Eight bytes at a time: true when none is a NUL and none has its high bit set.
bool plain_ascii_word(const char* p) {
    constexpr std::uint64_t kLow = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return ((w | ((w - kLow) & ~w)) & kHigh) == 0;
}

}  // namespace

void check_day_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size() && plain_ascii_word(text.data() + i)) {
            i += 8;
            continue;
        }
        const char c = text[i];
        if (c == '\0') throw DataFailure("ParserError", "NUL byte in the day file at position " + std::to_string(i));
        if (static_cast<unsigned char>(c) < 0x80) {
            ++i;
            continue;
        }
        const char* reason = nullptr;
        const std::size_t len = utf8_sequence(text, i, reason);
        if (len == 0) fail_decode(text, i, reason);
        i += len;
    }
}

}  // namespace rq::core::data
