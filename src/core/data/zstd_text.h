// The text of a day file's Zstandard bytes, decoded straight into one buffer.
#pragma once

#include <string>
#include <string_view>

namespace rq::core::data {

// The text of Zstandard data, frame after frame: every frame must be complete (a cut file is
// not read as far as it goes: "ZstdError"), the decoder's own refusals are "ZstdError" too, and
// more than kMaxDayTextBytes of text is a "ValueError". Needs no interpreter.
std::string zstd_text(std::string_view compressed);

}  // namespace rq::core::data
