// Day tables on the day's full grid of dump intervals, and their join over days.
#pragma once

#include "core/data/csv.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rq::core::data {

// The grid of one day: `rows` interval ends from midnight + step to the next midnight.
struct DayGridSpec {
    std::int64_t first_ts = 0;  // nanoseconds
    std::int64_t step = 0;      // nanoseconds
    std::size_t rows = 0;
};

// UTC midnight of a calendar date, in nanoseconds since the epoch.
std::int64_t midnight_ns(int year, int month, int day);
DayGridSpec day_grid(std::int64_t midnight, std::int64_t interval_seconds);

// One day on its grid: row r is the interval ending at first_ts + r * step.
struct DayTable {
    DayGridSpec grid;
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
    std::vector<std::uint8_t> present;  // rows the source supplied
    std::optional<std::string> bad_text;
};

// Rows placed by timestamp; off-grid rows and repeats of a timestamp (after its first
// row) are dropped, steps the file lacks stay absent.
DayTable place_on_grid(DayCsv&& csv, const DayGridSpec& grid);

// A day no source supplies: every cell absent.
DayTable empty_day(const DayGridSpec& grid, std::vector<std::string> names);

// Fills the absent cells of `day` at the rows it holds from `other`'s cell with the same
// timestamp and column name; nothing else changes.
void fill_absent_from(DayTable& day, const DayTable& other);

// All days joined by rows in order: columns in order of first appearance, absent on the
// days that lack them. Throws DataFailure("ValueError") for a text that is not a number
// and for an empty list of days.
struct RawSeries {
    std::vector<std::int64_t> ts;
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
};
RawSeries join_days(std::vector<DayTable>&& days);

}  // namespace rq::core::data
