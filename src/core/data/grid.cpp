#include "core/data/grid.h"

#include "core/data/failure.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace rq::core::data {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool on_grid(const DayCsv& csv, const DayGridSpec& grid) {
    if (csv.rows != grid.rows) return false;
    for (std::size_t r = 0; r < csv.rows; ++r) {
        if (!csv.ts_ok[r] || csv.ts[r] != grid.first_ts + static_cast<std::int64_t>(r) * grid.step) return false;
    }
    return true;
}
}  // namespace

std::int64_t midnight_ns(int year, int month, int day) {
    return days_from_civil(year, month, day) * 86400 * kNsPerSecond;
}

DayGridSpec day_grid(std::int64_t midnight, std::int64_t interval_seconds) {
    DayGridSpec g;
    g.step = interval_seconds * kNsPerSecond;
    g.first_ts = midnight + g.step;
    g.rows = interval_seconds > 0 ? static_cast<std::size_t>(86400 / interval_seconds) : 0;
    return g;
}

DayTable place_on_grid(DayCsv&& csv, const DayGridSpec& grid) {
    DayTable day;
    day.grid = grid;
    day.names = std::move(csv.names);
    day.bad_text = std::move(csv.bad_text);
    if (on_grid(csv, grid)) {  // the common case: a complete, ordered file
        day.columns = std::move(csv.columns);
        day.present.assign(grid.rows, 1);
        return day;
    }
    // grid row of each file row, or -1 when dropped
    std::vector<std::ptrdiff_t> target(csv.rows, -1);
    day.present.assign(grid.rows, 0);
    for (std::size_t r = 0; r < csv.rows; ++r) {
        if (!csv.ts_ok[r]) continue;
        const std::int64_t off = csv.ts[r] - grid.first_ts;
        if (off < 0 || off % grid.step != 0) continue;
        const auto k = static_cast<std::size_t>(off / grid.step);
        if (k >= grid.rows || day.present[k]) continue;
        day.present[k] = 1;
        target[r] = static_cast<std::ptrdiff_t>(k);
    }
    day.columns.resize(csv.columns.size());
    for (std::size_t c = 0; c < csv.columns.size(); ++c) {
        auto& col = day.columns[c];
        col.assign(grid.rows, kNaN);
        const auto& src = csv.columns[c];
        for (std::size_t r = 0; r < csv.rows; ++r) {
            if (target[r] >= 0) col[static_cast<std::size_t>(target[r])] = src[r];
        }
    }
    return day;
}

DayTable empty_day(const DayGridSpec& grid, std::vector<std::string> names) {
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
        for (std::size_t r = 0; r < day.grid.rows; ++r) {
            if (day.present[r] && std::isnan(dst[r])) dst[r] = src[r];
        }
    }
}

RawSeries join_days(std::vector<DayTable>&& days) {
    if (days.empty()) throw DataFailure("ValueError", "No objects to concatenate");
    for (const auto& d : days) {
        if (d.bad_text) throw DataFailure("ValueError", "could not convert string to float: '" + *d.bad_text + "'");
    }
    RawSeries out;
    std::size_t total = 0;
    for (const auto& d : days) total += d.grid.rows;
    out.ts.reserve(total);
    for (const auto& d : days) {
        for (std::size_t r = 0; r < d.grid.rows; ++r) {
            out.ts.push_back(d.grid.first_ts + static_cast<std::int64_t>(r) * d.grid.step);
        }
    }
    std::unordered_map<std::string, std::size_t> col_of;
    for (const auto& d : days) {
        for (const auto& n : d.names) {
            if (col_of.emplace(n, out.names.size()).second) out.names.push_back(n);
        }
    }
    if (days.size() == 1) {  // one day: its columns are the result
        out.columns = std::move(days.front().columns);
        return out;
    }
    out.columns.assign(out.names.size(), {});
    for (auto& col : out.columns) col.reserve(total);
    for (auto& d : days) {
        std::vector<const std::vector<double>*> by_out(out.names.size(), nullptr);
        for (std::size_t c = 0; c < d.names.size(); ++c) by_out[col_of[d.names[c]]] = &d.columns[c];
        for (std::size_t k = 0; k < out.names.size(); ++k) {
            auto& dst = out.columns[k];
            if (by_out[k]) {
                dst.insert(dst.end(), by_out[k]->begin(), by_out[k]->end());
            } else {
                dst.insert(dst.end(), d.grid.rows, kNaN);
            }
        }
        d.columns.clear();
        d.columns.shrink_to_fit();
    }
    return out;
}

}  // namespace rq::core::data
