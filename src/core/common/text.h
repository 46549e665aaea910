// Plain text pieces several readers share: ASCII white space, a piece stripped of it, a text
// split at a separator, a list written out in words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rq::core::common {

// Space, tab, line feed, vertical tab, form feed, carriage return: the C locale's white space,
// whatever locale the process runs in.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// `text` without white space at either end.
std::string_view strip_spaces(std::string_view text);

// The pieces of `text` between the separators: an empty piece where two meet, the whole text
// when there is none.
std::vector<std::string_view> split(std::string_view text, char separator);

// The items joined as a message lists what it allows: "a, b and c".
std::string listed_with_and(const std::vector<std::string>& items);

}  // namespace rq::core::common
