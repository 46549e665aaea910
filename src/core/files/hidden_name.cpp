/*
 * Builds the temporary name a file carries while it is being written, and recognises such names
 * later. Building frames the file's name with a leading dot, the caller's unique part and a
 * suffix, and puts a hash in place of the end of a name too long to fit. Recognition takes the
 * unique part back out of an entry; matching an entry to one file then rebuilds the name with that
 * part and compares the two.
 */
#include "core/files/hidden_name.h"

#include <algorithm>
#include <cstdint>

namespace rq::core::files {

namespace {

constexpr std::string_view kHiddenMark = ".";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr char kHashMark = '~';
constexpr char kUniqueMark = '.';
constexpr std::size_t kHashDigits = 16;
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// 64-bit FNV-1a: fixed across builds and runs, unlike std::hash.
std::uint64_t stable_hash(std::string_view text) {
    std::uint64_t h = kFnvOffset;
    for (const char c : text) {
        // Without the cast, a byte above 0x7f would sign-extend where char is signed, and the hash
        // would differ between platforms.
        h ^= static_cast<unsigned char>(c);
        h *= kFnvPrime;
    }
    return h;
}

std::string hex(std::uint64_t value) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string out(kHashDigits, '0');
    // Fills from the last digit back, so small values keep their leading zeros and the width stays
    // 16.
    for (std::size_t k = kHashDigits; k-- > 0; value >>= 4) out[k] = kDigits[value & 0xf];
    return out;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

constexpr std::string_view kStagingStem = ".archive-staging";

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The own part of a hidden name, as the library makes it; none where `name` has none.
std::string_view unique_part(std::string_view name) {
    if (!name.starts_with(kHiddenMark) || !name.ends_with(kPartialSuffix)) return {};
    const std::string_view body = name.substr(0, name.size() - kPartialSuffix.size());
    const std::size_t mark = body.rfind(kUniqueMark);
    // A mark at 0 is the leading dot itself, as in ".notes.partial"; at 1 the file's name would be
    // empty.
    if (mark == std::string_view::npos || mark <= kHiddenMark.size()) return {};
    const std::string_view unique = body.substr(mark + 1);
    if (unique.size() != kUniqueChars || !std::ranges::all_of(unique, is_letter_or_digit)) return {};
    return unique;
}

// The archive's staging folder, of a uid or of the earlier layout.
bool is_staging_name(std::string_view name) {
    if (!name.starts_with(kStagingStem) || !name.ends_with(kPartialSuffix)) return false;
    // The length cannot wrap: the stem and the suffix cannot overlap, so a name passing both tests
    // holds both in full.
    std::string_view uid = name.substr(kStagingStem.size(), name.size() - kStagingStem.size() - kPartialSuffix.size());
    if (uid.empty()) return true;
    if (!uid.starts_with('-')) return false;
    uid.remove_prefix(1);
    return !uid.empty() && std::ranges::all_of(uid, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string hidden_name(std::string_view name, std::string_view unique, std::size_t name_max) {
    const std::string tail = std::string(1, kUniqueMark).append(unique).append(kPartialSuffix);
    const std::size_t frame = kHiddenMark.size() + tail.size();
    if (name.size() + frame <= name_max) {
        return std::string(kHiddenMark).append(name).append(tail);
    }
    const std::size_t hash_part = 1 + kHashDigits;
    // With a limit of 255 and a 12-character unique part, the frame takes 22 bytes and the hash
    // part 17, leaving 216 of the name. A limit of 39 or less keeps none of it, and below 39 the
    // result exceeds the limit.
    std::size_t keep = name_max > frame + hash_part ? name_max - frame - hash_part : 0;
    keep = std::min(keep, name.size());
    while (keep > 0 && keep < name.size() && is_continuation_byte(name[keep])) --keep;
    return std::string(kHiddenMark)
        .append(name.substr(0, keep))
        .append(1, kHashMark)
        .append(hex(stable_hash(name)))
        .append(tail);
}

bool is_hidden_partial(std::string_view name) { return !unique_part(name).empty() || is_staging_name(name); }

bool is_hidden_name_of(std::string_view entry, std::string_view name, std::size_t name_max) {
    const std::string_view unique = unique_part(entry);
    // A shortened name cannot be turned back into the full one, hence the rebuilding; `name_max`
    // must be the limit the entry was made with, or a long name will not match.
    return !unique.empty() && hidden_name(name, unique, name_max) == entry;
}

}  // namespace rq::core::files
