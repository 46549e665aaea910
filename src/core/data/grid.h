// Day tables on the day's full grid of dump intervals, and their join over days.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace rq::core::data {

// The grid of one day: `rows` interval ends from midnight + step to the next midnight.
struct DayGrid {
    std::int64_t first_ts = 0;  // nanoseconds
    std::int64_t step = 0;      // nanoseconds
    std::size_t rows = 0;

    std::int64_t ts(std::size_t row) const { return first_ts + static_cast<std::int64_t>(row) * step; }
};

// The days, numbered from 1970-01-01, whose timestamps fit int64 nanoseconds: a day's last
// grid time is the next midnight.
struct TimestampDays {
    std::int64_t first;
    std::int64_t last;
};
TimestampDays timestamp_days();

// UTC midnight of a calendar date, in nanoseconds since the epoch. Throws
// DataFailure("ValueError") for a day whose timestamps do not fit int64.
std::int64_t midnight_ns(int year, int month, int day);

// The grid over the day window (common::day_window) of `midnight` (midnight_ns's), in steps
// of `interval_seconds`, which the run constant's reader keeps within 1 second and one day.
DayGrid day_grid(std::int64_t midnight, std::int64_t interval_seconds);

// Where a timestamp falls: on a grid row, inside the day (after its midnight, up to the
// next) between two grid times, or outside the day.
enum class GridPlace { on_grid, off_grid, outside_day };

// The place of `ts` on `grid`, and for on_grid the row whose interval ends at `ts` (no
// overflow whatever the value).
GridPlace grid_place(const DayGrid& grid, std::int64_t ts, std::size_t& row);

// One day on its grid: row r is the interval ending at grid.ts(r).
struct DayTable {
    DayGrid grid;
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
    std::vector<std::uint8_t> present;  // rows the source supplied
};

// Gives `day` every column prefix + name of `names`, a column it lacks being absent on
// every row, and returns the full names it lacked in `names` order. Throws
// DataFailure("ValueError") when it holds none of them (a file of another feed).
std::vector<std::string> complete_columns(DayTable& day, const std::string& prefix,
                                          const std::vector<std::string>& names);

// Removes the columns of `day` named in `names`.
void drop_columns(DayTable& day, const std::unordered_set<std::string>& names);

// A day no source supplies: every cell absent.
DayTable empty_day(const DayGrid& grid, std::vector<std::string> names);

// Fills the absent cells of `day` at the rows it holds from `other`'s cell with the same
// timestamp and column name; nothing else changes.
void fill_absent_from(DayTable& day, const DayTable& other);

// The names of the days' join: every day's columns in order of first appearance. Throws
// DataFailure("ValueError") for an empty list of days.
std::vector<std::string> joined_names(const std::vector<const DayTable*>& days);

// Consecutive rows of a column, read where they lie; absent on every one of them without values.
struct ValuesRun {
    const double* values = nullptr;
    std::size_t rows = 0;
};
using ColumnRuns = std::vector<ValuesRun>;

// A column of the days' join as each day holds it, one run a day, without a copy.
ColumnRuns joined_column(const std::vector<const DayTable*>& days, const std::string& name);

// The first `rows` rows of the runs laid end to end into `out`, absent ones NaN (and any past
// their end).
void copy_runs(const ColumnRuns& runs, std::size_t rows, double* out);

// All days joined by rows in order: columns in order of first appearance, absent on the
// days that lack them. Throws DataFailure("ValueError") for an empty list of days.
struct RawSeries {
    std::vector<std::int64_t> ts;
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
};
RawSeries join_days(const std::vector<const DayTable*>& days);

}  // namespace rq::core::data
