// Plain text pieces several readers share: ASCII white space, a piece stripped of it, a text
// split at a separator.
#pragma once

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

}  // namespace rq::core::common
