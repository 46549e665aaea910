/*
 * Runs the target steps for one horizon in a fixed order and turns the final targets into returns,
 * funding, distance and duration. The steps share one target table, each reading what the one
 * before left, and measure_cell later combines that table with the validity flags and the
 * compressor.
 */
#include "core/label/column_blocks.h"
#include "core/label/measures.h"
#include "core/label/target_time.h"

#include "core/common/numeric.h"
#include "core/common/time.h"

#include <algorithm>

namespace rq::core::label {

std::size_t PathData::day_rows() const {
    // Rows stamped exactly end_time count: times 10, 20, 30 with end 20 give 2. The times must be
    // ascending for the binary search.
    return static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), end_time) - ts.begin());
}

TargetResult calculate_target_time(const PathData& path, const Settings& s, double horizon, FirstReach& reach,
                                   std::size_t active) {
    TargetResult out;
    out.targets = initial_targets(path, s.direction, horizon, reach, active);
    adjust_by_limit_horizon(path, s, horizon, out.targets, reach, active);
    cut_at_gaps(path, out.targets, reach, active);
    // Validity is judged on the targets at the end of the horizon, before select_on_path moves
    // them to an event that may cover far less than the horizon.
    Validity validity = judge_targets(path, s, horizon, out.targets);
    out.is_valid = std::move(validity.is_valid);
    out.is_issue = std::move(validity.is_issue);
    limit_durations(path, s, horizon, out.targets, out.is_valid, active);
    out.compressor = select_on_path(path, s, horizon, out.targets, active);
    return out;
}

Measure measure_cell(const PathData& path, const TargetResult& r, std::size_t i, std::size_t j) {
    // The flag is checked before the target is used as an index, so the target of an invalid cell
    // is never followed.
    if (!r.is_valid.at(i, j)) return {common::kNaN, common::kNaN, common::kNaN, common::kNaN};
    const Pos t = r.targets.at(i, j);
    const double* lp = path.log_price.column(j);
    const double* funding = path.funding.column(j);
    // Only the price return goes through the compressor. Funding is a running sum, so the
    // difference of two rows is what accrued after row i up to the target.
    return {r.compressor(lp[t] - lp[i]), funding[t] - funding[i],
            covered(path.horizon_cs.column(j), static_cast<Pos>(i), t),
            static_cast<double>(path.ts[t] - path.ts[i]) / common::kNsPerSecondF};
}

Measures measure_targets(const PathData& path, const TargetResult& r, std::size_t rows) {
    const std::size_t cols = path.cols();
    Measures m{Values(rows, cols), Values(rows, cols), Values(rows, cols), Values(rows, cols)};
    for_column_blocks(rows, cols, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            for (std::size_t i = 0; i < rows; ++i) {
                const Measure cell = measure_cell(path, r, i, j);
                m.raw_ret.at(i, j) = cell.raw_ret;
                m.funding_ret.at(i, j) = cell.funding_ret;
                m.horizon.at(i, j) = cell.horizon;
                m.duration.at(i, j) = cell.duration;
            }
        }
    });
    return m;
}

// Values and flags are paired by flat index, so both tables must have the same shape.
void blank_invalid(Values& values, const Flags& is_valid) {
    for (std::size_t k = 0; k < values.data.size(); ++k) {
        if (!is_valid.data[k]) values.data[k] = common::kNaN;
    }
}

}  // namespace rq::core::label
