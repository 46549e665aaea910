/*
 * Lays a day out as evenly spaced interval ends and works on tables with one row for each.
 * day_grid builds the grid from a midnight, and grid_place maps a timestamp back to its row. A
 * table's names and columns are parallel vectors, so code that adds or removes a column changes
 * both. In a join, joined_names fixes the column order, joined_column points into each day's data,
 * and copy_runs writes the cells, NaN where a day lacks the column.
 */
#include "core/data/grid.h"

#include "core/common/calendar.h"
#include "core/common/numeric.h"
#include "core/common/time.h"
#include "core/data/failure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace rq::core::data {

namespace {

using common::kNaN;
using common::kNsPerDay;
using common::kNsPerSecond;

}  // namespace

// Division truncates toward zero, so the first day is -106751, whose midnight still fits. The
// maximum falls within day 106751, whose closing midnight would not fit, so the last day is
// 106750.
TimestampDays timestamp_days() {
    return {std::numeric_limits<std::int64_t>::min() / kNsPerDay,
            std::numeric_limits<std::int64_t>::max() / kNsPerDay - 1};
}

std::int64_t midnight_ns(int year, int month, int day) {
    const TimestampDays range = timestamp_days();
    // every year the calendar does not hold lies far outside the timestamps' range too
    const bool in_calendar = year >= common::kFirstCalendarYear && year <= common::kLastCalendarYear;
    // The 0 only avoids calling days_from_civil with a year beyond the calendar; the test below
    // throws before it is used.
    const std::int64_t days =
        in_calendar ? common::days_from_civil({year, static_cast<unsigned>(month), static_cast<unsigned>(day)}) : 0;
    if (!in_calendar || days > range.last || days < range.first) {
        throw DataFailure("ValueError", "date " + std::to_string(year) + "-" + std::to_string(month) + "-" +
                                            std::to_string(day) + " is out of the nanosecond timestamp range");
    }
    return days * kNsPerDay;
}

DayGrid day_grid(std::int64_t midnight, std::int64_t interval_seconds) {
    DayGrid g;
    g.step = interval_seconds * kNsPerSecond;
    const common::DayWindow window = common::day_window(midnight, g.step);
    g.first_ts = window.start;
    // With 60-second steps the window runs from 00:01 to 24:00, so 86340 / 60 + 1 gives 1440 rows.
    g.rows = static_cast<std::size_t>((window.end - window.start) / g.step) + 1;  // both ends are rows
    return g;
}

GridPlace grid_place(const DayGrid& grid, std::int64_t ts, std::size_t& row) {
    const std::int64_t midnight = grid.first_ts - grid.step;
    // Midnight itself counts as the last row of the day before. Rejecting a step of 0 here also
    // guards the remainder and division below.
    if (grid.step <= 0 || ts <= midnight) return GridPlace::outside_day;
    // exact in unsigned arithmetic, as ts > midnight
    const std::uint64_t off = static_cast<std::uint64_t>(ts) - static_cast<std::uint64_t>(midnight);
    const auto step = static_cast<std::uint64_t>(grid.step);
    if (off > step * grid.rows) return GridPlace::outside_day;
    if (off % step != 0) return GridPlace::off_grid;
    // With 60-second steps, 120 seconds after midnight is row 120 / 60 - 1 = 1, while 90 is off
    // the grid. row is written only here.
    row = static_cast<std::size_t>(off / step) - 1;
    return GridPlace::on_grid;
}

std::vector<std::string> complete_columns(DayTable& day, const std::string& prefix,
                                          const std::vector<std::string>& names) {
    const std::unordered_set<std::string> held(day.names.begin(), day.names.end());
    std::vector<std::string> lacking;
    for (const auto& n : names) {
        if (!held.count(prefix + n)) lacking.push_back(prefix + n);
    }
    // Checked before the table is touched, so a throw leaves day unchanged. An empty names list
    // does not throw.
    if (!lacking.empty() && lacking.size() == names.size()) {
        const std::string found = day.names.empty() ? "no value column" : "'" + day.names.front() + "' first";
        throw DataFailure("ValueError", "the day file holds no column of " + prefix.substr(0, prefix.size() - 1) +
                                            " (" + found + ")");
    }
    for (const auto& name : lacking) {
        day.names.push_back(name);
        day.columns.emplace_back(day.grid.rows, kNaN);
    }
    return lacking;
}

void drop_columns(DayTable& day, const std::unordered_set<std::string>& names) {
    std::size_t kept = 0;
    for (std::size_t c = 0; c < day.names.size(); ++c) {
        if (names.contains(day.names[c])) continue;
        // Kept columns slide down in their old order; the test avoids moving a vector onto itself.
        if (kept != c) {
            day.names[kept] = std::move(day.names[c]);
            day.columns[kept] = std::move(day.columns[c]);
        }
        ++kept;
    }
    day.names.resize(kept);
    day.columns.resize(kept);
}

DayTable empty_day(const DayGrid& grid, std::vector<std::string> names) {
    DayTable day;
    day.grid = grid;
    day.names = std::move(names);
    day.columns.assign(day.names.size(), std::vector<double>(grid.rows, kNaN));
    day.present.assign(grid.rows, 0);
    return day;
}

void fill_absent_from(DayTable& day, const DayTable& other) {
    std::unordered_map<std::string, std::size_t> other_col;
    for (std::size_t c = 0; c < other.names.size(); ++c) other_col.emplace(other.names[c], c);
    for (std::size_t c = 0; c < day.names.size(); ++c) {
        auto it = other_col.find(day.names[c]);
        if (it == other_col.end()) continue;
        auto& dst = day.columns[c];
        const auto& src = other.columns[it->second];
        // Rows are matched by index alone, so both tables must share one grid. A day from
        // empty_day has no present rows and gets nothing.
        for (std::size_t r = 0; r < day.grid.rows; ++r) {
            if (day.present[r] && std::isnan(dst[r])) dst[r] = src[r];
        }
    }
}

std::vector<std::string> joined_names(const std::vector<const DayTable*>& days) {
    if (days.empty()) throw DataFailure("ValueError", "No objects to concatenate");
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto* d : days) {
        for (const auto& n : d->names) {
            if (seen.insert(n).second) names.push_back(n);
        }
    }
    return names;
}

ColumnRuns joined_column(const std::vector<const DayTable*>& days, const std::string& name) {
    ColumnRuns runs;
    runs.reserve(days.size());
    for (const auto* d : days) {
        const auto at = std::ranges::find(d->names, name);
        // The pointer holds only while the day's column lives and is not resized. A day without
        // the column still gives a run, so later days keep their row positions.
        const double* values =
            at == d->names.end() ? nullptr : d->columns[static_cast<std::size_t>(at - d->names.begin())].data();
        runs.push_back({values, d->grid.rows});
    }
    return runs;
}

void copy_runs(const ColumnRuns& runs, std::size_t rows, double* out) {
    std::size_t at = 0;
    for (const ValuesRun& run : runs) {
        // Clipping to the space left keeps rows - at from wrapping: runs of 3 and 3 with rows 4
        // copy 3 cells, then 1.
        const std::size_t n = std::min(run.rows, rows - at);
        if (run.values) {
            std::copy(run.values, run.values + n, out + at);
        } else {
            std::fill(out + at, out + at + n, kNaN);
        }
        at += n;
    }
    std::fill(out + at, out + rows, kNaN);
}

RawSeries join_days(const std::vector<const DayTable*>& days) {
    RawSeries out;
    out.names = joined_names(days);
    std::size_t total = 0;
    for (const auto* d : days) total += d->grid.rows;
    out.ts.reserve(total);
    for (const auto* d : days) {
        for (std::size_t r = 0; r < d->grid.rows; ++r) out.ts.push_back(d->grid.ts(r));
    }
    out.columns.reserve(out.names.size());
    for (const auto& name : out.names) {
        auto& column = out.columns.emplace_back(total);
        copy_runs(joined_column(days, name), total, column.data());
    }
    return out;
}

}  // namespace rq::core::data
