// Reader of one day file's CSV text (already decompressed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rq::core::data {

// One parsed day table: the index column apart, every other column as float64.
struct DayCsv {
    std::vector<std::string> names;             // value columns in header order
    std::vector<std::vector<double>> columns;   // one per name
    std::vector<std::int64_t> ts;               // index column per row
    std::vector<std::uint8_t> ts_ok;            // index cell held an integer
    std::size_t rows = 0;
    std::optional<std::string> bad_text;        // first value cell that is neither a number nor a missing marker
};

// Header from the first line, blank lines skipped, missing trailing cells absent, the
// usual missing-value markers and empty cells absent; numbers parse to the nearest
// float64. Throws DataFailure on an empty text, a row with too many cells, or a header
// without `index_name`.
DayCsv parse_day_csv(std::string_view text, std::string_view index_name);

}  // namespace rq::core::data
