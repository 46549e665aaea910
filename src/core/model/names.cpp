/*
 * Converts between iteration counts and the keys and file names that carry them, cuts fields out
 * of label names, and refuses names unfit to be a single path entry. Parsing goes through
 * count_value: named_count hands it the text between prefix and suffix and turns its BadCount into
 * an empty result. The key builders work the other way, from a count or its text. No state is
 * shared, and the views from stem, base_name and label_field point into the caller's characters,
 * which must outlive them.
 */
#include "core/model/names.h"

#include "core/common/text.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace rq::core::model {

namespace {

constexpr std::string_view kCountZeroSuffix = "_count";
constexpr std::string_view kSameFolder = ".";
constexpr std::size_t kMaxNameBytes = 255;  // the longest file or folder name the file systems take
constexpr char kFieldSeparator = '-';
constexpr char kPartSeparator = ',';

[[noreturn]] void bad_count(std::string_view text) {
    throw BadCount("invalid literal for int() with base 10: '" + std::string(text) + "'");
}

}  // namespace

std::string joined(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}

// A leading dot leaves nothing before it, so ".txt" gives an empty stem.
std::string_view stem(std::string_view name) { return name.substr(0, name.find('.')); }

std::string_view base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::int64_t count_value(std::string_view text) {
    std::string_view digits = common::strip_spaces(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) bad_count(text);
    // With one sign removed, a second one fails here, as in "--5". Checking every character first
    // also gives "12a" the invalid literal message instead of the range one below.
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) bad_count(text);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The limit holds for the magnitude whatever the sign, so negating the value below cannot
    // overflow: 9223372036854775807 passes, one more does not.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (ec != std::errc{} || end != digits.data() + digits.size() || magnitude > limit) {
        throw BadCount("iteration count out of range: '" + std::string(text) + "'");
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

std::optional<Count> named_count(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The size test keeps prefix and suffix from sharing characters and leaves at least one for
    // the count: "a_b" has 3, too few for "a_" and "_b" together.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view text = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    try {
        return Count{count_value(text), std::string(text)};
    } catch (const BadCount&) {
        return std::nullopt;
    }
}

std::string count_digits(std::int64_t value) { return std::to_string(value); }

std::string booster_key(std::string_view count_text, bool raw) {
    std::string key = raw ? std::string(kRawPrefix) : std::string();
    key += kIterationPrefix;
    key += count_text;
    // Keeps count zero apart from the all-iterations key: booster_key(0, true) gives
    // "raw_ni0_count", while all_iterations_key(true) gives "raw_ni0".
    if (count_text == "0") key += kCountZeroSuffix;
    return key;
}

std::string booster_key(std::int64_t value, bool raw) { return booster_key(count_digits(value), raw); }

std::string all_iterations_key(bool raw) {
    return (raw ? std::string(kRawPrefix) : std::string()) + std::string(kIterationPrefix) + "0";
}

// Raw keys come before integrated ones in each pair; "100" with raw gives raw_ni0, ni0, raw_ni100,
// ni100.
std::vector<std::string> kept_booster_keys(std::string_view count_text, bool with_raw) {
    std::vector<std::string> keys;
    if (with_raw) keys.push_back(all_iterations_key(true));
    keys.push_back(all_iterations_key(false));
    if (with_raw) keys.push_back(booster_key(count_text, true));
    keys.push_back(booster_key(count_text, false));
    return keys;
}

// Zero gets no suffix here, unlike in booster_key: figure_key(0) is "ni0".
std::string figure_key(std::int64_t value) { return std::string(kIterationPrefix) + count_digits(value); }

std::optional<std::string_view> label_field(std::string_view name) {
    const std::size_t first = name.find(kFieldSeparator);
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view rest = name.substr(first + 1);
    // Without a second separator the whole rest is taken. "ret-" yields an empty field, not
    // nullopt.
    return rest.substr(0, rest.find(kFieldSeparator));
}

std::vector<std::string_view> label_field_parts(std::string_view name) {
    const std::optional<std::string_view> field = label_field(name);
    if (!field) return {};
    return common::split(*field, kPartSeparator);
}

// An empty name passes every test here, so callers that need one filled must check that
// themselves.
void check_safe_name(std::string_view name, std::string_view what) {
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos) {
        throw UnsafeName(std::string(what) + " '" + std::string(name) +
                         "' holds '/', '\\' or '..' and would lead outside its folder");
    }
    // "." names the folder itself; a NUL ends the name the system sees early.
    if (name == kSameFolder) throw UnsafeName(std::string(what) + " '.' would name the folder that holds it");
    if (name.find('\0') != std::string_view::npos) {
        throw UnsafeName(std::string(what) + " holds a NUL byte, which would cut its file name short");
    }
    // Counts bytes, not characters, so a UTF-8 name reaches the limit with fewer letters.
    if (name.size() > kMaxNameBytes) {
        throw UnsafeName(std::string(what) + " '" + std::string(name) + "' is " + std::to_string(name.size()) +
                         " bytes long, above the " + std::to_string(kMaxNameBytes) +
                         " bytes a file or folder name may have");
    }
}

void check_symbol_name(std::string_view name) {
    check_safe_name(name, "symbol");
    if (name == kOverall) {
        throw UnsafeName("symbol 'overall' is reserved: it names the entry of all symbols together");
    }
}

}  // namespace rq::core::model
