// Rows of a day file that the day's grid cannot hold, counted for the day's record.
#pragma once

#include "core/data/grid.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rq::core::data {

// Why a row has no place on the grid, in the order the record lists them.
enum class DropReason { no_timestamp, outside_day, off_grid, repeated, count_ };

// Counts per reason, each with the timestamp of its first row in file order.
class DroppedRows {
public:
    // A row whose timestamp cell is no whole number within int64.
    void add_untimed(std::string_view cell);
    // A row with a timestamp the grid has no free row for (outside_day, off_grid, repeated).
    void add(DropReason reason, std::int64_t ts);

    // One text per reason met, in reason order: "<n> rows <reason>, the first at ts <ts>".
    std::vector<std::string> descriptions(const DayGrid& grid) const;

private:
    struct Tally {
        std::size_t count = 0;
        std::string first;
    };
    // Counts one row; true when it is the reason's first.
    bool count(DropReason reason);
    std::array<Tally, static_cast<std::size_t>(DropReason::count_)> tallies_{};
};

}  // namespace rq::core::data
