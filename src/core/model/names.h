// Names in a results folder and of label columns: entry stems, iteration counts read from
// booster names, the keys a count is filed under, the fields of a label column's name, and the
// test that keeps names inside their folder.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rq::core::model {

// A name that would lead out of the folder that holds it.
struct UnsafeName : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A count text that is not a decimal integer (the message is the host's own wording).
struct BadCount : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view kLabelPrefix = "ret-";
inline constexpr std::string_view kOverall = "overall";
inline constexpr std::string_view kIterationPrefix = "ni";
inline constexpr std::string_view kRawPrefix = "raw_";
inline constexpr std::string_view kSignalPrefix = "s";
inline constexpr std::string_view kFigureSuffix = ".png";

// Two texts one after the other.
std::string joined(std::string_view a, std::string_view b);

// The part of a name before its first "." (the whole name without one).
std::string_view stem(std::string_view name);

// The part of a path after its last "/" (the whole path without one).
std::string_view base_name(std::string_view path);

// An iteration count read from a booster's name, with its digits as the name writes them
// (leading zeros kept), so paths built from it name the listed file.
struct Count {
    std::int64_t value = 0;
    std::string written;
};

// A count's text read as a decimal integer, as the host's int() reads one: white space at
// either end and a sign allowed; BadCount otherwise, also beyond int64. The one reading of
// a count in a name, the boosters' and the figures' alike.
std::int64_t count_value(std::string_view text);

// The count a file name writes between `prefix` and `suffix`, the whole name taken: with
// "raw_model_ni" and ".txt", "raw_model_ni0100.txt" gives 100 written "0100". Nothing for any
// other name, so a listing passes it over: a backup ("raw_model_ni100.txt.bak"), a killed
// write's leftover of any build (".raw_model_ni100.txt.partial"), or a count count_value does
// not read ("raw_model_niabc.txt", "raw_model_ni.txt").
std::optional<Count> named_count(std::string_view name, std::string_view prefix, std::string_view suffix);

// The plain decimal digits of a count.
std::string count_digits(std::int64_t value);

// Booster keys of a count: "ni" + N, or with `raw` "raw_ni" + N. Count 0 has keys of its
// own, since "ni0" and "raw_ni0" stand for the boosters over all iterations.
std::string booster_key(std::int64_t value, bool raw);
// The same for a key's count text as a filter gives it ("0", "100", "abc").
std::string booster_key(std::string_view count_text, bool raw);
// The key of the boosters over all iterations.
std::string all_iterations_key(bool raw);

// The booster keys an iteration filter keeps: those over all iterations and the filter's
// count's (raw ones only with `with_raw`).
std::vector<std::string> kept_booster_keys(std::string_view count_text, bool with_raw);

// Figure key of a count: "ni" + N.
std::string figure_key(std::int64_t value);

// The field of a label column's name: the text between its first "-" and the next one (to the
// end without another), as "300" of "ret-300", "300,0.5" of "ret_decay-300,0.5" and "0.5" of
// a sample table's "y_true_decay-0.5"; nothing for a name without "-".
std::optional<std::string_view> label_field(std::string_view name);

// That field's parts between ",": a decay label's horizon and multiplier ("300" and "0.5" of
// "ret_decay-300,0.5"); none for a name without "-".
std::vector<std::string_view> label_field_parts(std::string_view name);

// A label, symbol or file name that holds "/", "\", ".." or a NUL byte, or is ".", is
// refused with UnsafeName; so is one longer than 255 bytes, which no folder can hold.
void check_safe_name(std::string_view name, std::string_view what);

// A symbol name: safe as above, and not "overall", which names the entry of all symbols
// beside the symbols' own.
void check_symbol_name(std::string_view name);

}  // namespace rq::core::model
