// Cells of a day file read as numbers, the way pandas' default CSV reader reads them.
#pragma once

#include <cstdint>
#include <string_view>

namespace rq::core::data {

// Texts the reader takes as missing values by default ("", "NA", "nan", "NULL", ...).
bool is_missing_marker(std::string_view cell);

// Plain decimals ([-]digits[.digits], at most 15 digits), which the reader rounds
// correctly: the whole cell must be one. `has_point` tells whether it held a '.'.
bool read_plain_decimal(std::string_view cell, double& out, bool& has_point);

// A value cell as a double: the reader's own conversion, then the float conversion it
// falls back on for cells it keeps as text (infinity words, exponents beyond the double
// range). False for a cell that is no number.
bool parse_double(std::string_view cell, double& out);

// A cell written as a whole number that fits int64, surrounding blanks and '+' allowed.
bool plain_int64(std::string_view cell, std::int64_t& out);

// An index cell as an int64: a whole number, or a number text of an integral value.
bool parse_int64(std::string_view cell, std::int64_t& out);

}  // namespace rq::core::data
