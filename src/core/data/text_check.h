// Byte-level checks of a day file's text before it is parsed.
#pragma once

#include <string_view>

namespace rq::core::data {

// Throws DataFailure("UnicodeDecodeError") at the first byte that is not valid UTF-8 (the
// reader decodes the file as UTF-8), and DataFailure("ParserError") at a NUL byte, which
// the reader would take as the end of a cell and silently drop the rest of it.
void check_day_text(std::string_view text);

}  // namespace rq::core::data
