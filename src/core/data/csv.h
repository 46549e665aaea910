// Reader of one day file's CSV text (already decompressed) onto the day's grid.
#pragma once

#include "core/data/dropped_rows.h"
#include "core/data/grid.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rq::core::data {

// Limits on a day file, checked before anything sized by them is allocated. Real files
// hold a few dozen columns, lines of about a kilobyte and a few megabytes of text.
inline constexpr std::size_t kMaxDayColumns = 512;          // header cells, index included
inline constexpr std::size_t kMaxLineBytes = 1 << 20;       // one record (header or row)
inline constexpr std::size_t kMaxDayTextBytes = 256 << 20;  // the decompressed file
// The compressed file: Zstandard adds far less than 1/128 to text it cannot compress.
inline constexpr std::size_t kMaxDayFileBytes = kMaxDayTextBytes + kMaxDayTextBytes / 128;

// A value cell that is no number, the first of its column: the column's name, the line of
// the file that holds it (the header being line 1) and the cell's text.
struct UnreadableCell {
    std::string column;
    std::size_t line = 0;
    std::string text;
};

// The day table of `text` as pandas' default CSV reader reads it, placed on `grid`:
// header from the first non-blank line (a repeated name gets ".1", ".2", ..., an empty
// one "Unnamed: <position>"), records ended by "\n", "\r\n" or a lone "\r", lines of
// blanks skipped, quoted cells unquoted, missing trailing cells and the usual
// missing-value markers absent, numbers read to the reader's float64. Rows land on the
// grid row of their `index_name` cell; rows without a whole-number timestamp, outside the
// day, off the grid or repeating a timestamp (after its first row) are counted in
// `dropped`, steps the file lacks stay absent.
// A value cell that is no number is absent, and the first of each column is named in
// `unreadable`, in column order: the caller judges whether the columns it reads hold one.
// Throws DataFailure for a file the reader cannot read (its kind names the failure:
// EmptyDataError, ParserError, UnicodeDecodeError, KeyError for a header without
// `index_name`) and for one beyond the limits.
DayTable read_day_csv(std::string_view text, std::string_view index_name, const DayGrid& grid, DroppedRows& dropped,
                      std::vector<UnreadableCell>& unreadable);

// "could not convert string to float: 'x', at line 3 of the day file '<path>', in column '<column>'".
std::string unreadable_cell_text(const UnreadableCell& cell, const std::string& path);

}  // namespace rq::core::data
