/*
 * Tallies the rows that got no place on a day's grid and words the tallies as text. Both adders go
 * through count, which raises the reason's tally and tells them whether to store the text of its
 * first row. descriptions needs the grid only to word the off-grid reason.
 */
#include "core/data/dropped_rows.h"

#include "core/common/time.h"

#include <algorithm>

namespace rq::core::data {

namespace {

// A timestamp cell that is no number is shown cut to about this many bytes (a cell may be
// long), never inside a UTF-8 character.
constexpr std::size_t kShownCellBytes = 40;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string quoted_cell(std::string_view cell) {
    // cell[n] is the first byte left out; if it continues a character, the cut moves back to that
    // character's first byte. With a three-byte character at bytes 39 to 41, the cut goes from 40
    // to 39.
    std::size_t n = std::min(cell.size(), kShownCellBytes);
    while (n < cell.size() && n > 0 && is_utf8_continuation(cell[n])) --n;
    std::string quoted(1, '\'');
    quoted.append(cell.substr(0, n));
    quoted.append(n < cell.size() ? "...'" : "'");
    return quoted;
}

std::string reason_text(DropReason reason, const DayGrid& grid) {
    switch (reason) {
        case DropReason::no_timestamp: return "without a whole-number timestamp";
        case DropReason::outside_day: return "outside the day";
        case DropReason::off_grid:
            return "off the " + std::to_string(grid.step / common::kNsPerSecond) + "-second grid";
        case DropReason::repeated: return "repeating an earlier row's timestamp (the earlier row is kept)";
        case DropReason::count_: break;
    }
    return {};
}

}  // namespace

// Compares the old count, so only a reason's first row gives true. count_ must not be passed, as
// it indexes one past the array.
bool DroppedRows::count(DropReason reason) { return tallies_[static_cast<std::size_t>(reason)].count++ == 0; }

void DroppedRows::add_untimed(std::string_view cell) {
    if (count(DropReason::no_timestamp))
        tallies_[static_cast<std::size_t>(DropReason::no_timestamp)].first = quoted_cell(cell);
}

void DroppedRows::add(DropReason reason, std::int64_t ts) {
    if (count(reason)) tallies_[static_cast<std::size_t>(reason)].first = std::to_string(ts);
}

std::vector<std::string> DroppedRows::descriptions(const DayGrid& grid) const {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < tallies_.size(); ++r) {
        const Tally& t = tallies_[r];
        if (t.count == 0) continue;
        out.push_back(std::to_string(t.count) + (t.count == 1 ? " row " : " rows ") +
                      reason_text(static_cast<DropReason>(r), grid) + ", the first at ts " + t.first);
    }
    return out;
}

}  // namespace rq::core::data
