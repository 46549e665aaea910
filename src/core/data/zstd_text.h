// The text of a day file's Zstandard bytes, decoded straight into one buffer.
#pragma once

#include <string>
#include <string_view>

namespace rq::core::data {

// The text of Zstandard data, frame after frame: every frame must be complete (a cut file is
// not read as far as it goes: "ZstdError"), the decoder's own refusals are "ZstdError" too, and
// more than kMaxDayTextBytes of text is a "ValueError". Needs no interpreter. The text is
// written into `buffer`, which keeps its size from call to call (so that a thread's next file
// faults no fresh pages), and lives there until the buffer's next use; the decoder is the
// thread's own, reused the same way.
std::string_view zstd_text(std::string_view compressed, std::string& buffer);

}  // namespace rq::core::data
