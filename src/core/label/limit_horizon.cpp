/*
 * Shifts a nearest-match target by at most one step of the reach tables when the distance it
 * covers breaks the horizon limit on the side the limits lean to.
 */
#include "core/label/column_blocks.h"
#include "core/label/target_time.h"

#include <cmath>

namespace rq::core::label {

void adjust_by_limit_horizon(const PathData& path, const Settings& s, double horizon, Targets& targets,
                             FirstReach& reach, std::size_t active) {
    if (s.direction != Direction::Nearest) return;
    const double lower = s.horizon_limits[0], upper = s.horizon_limits[1];
    const double min_horizon = lower * horizon, max_horizon = upper * horizon;
    // Limits 0.9 and 1.2 average 1.05, so targets covering under 0.9 horizons move to the next
    // step; the upper limit is not tested then.
    const bool leans_up = (lower + upper) / 2.0 - 1.0 >= 0.0;
    for_column_blocks(path.rows(), path.cols(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const double* measure = path.horizon_cs.column(j);
            Pos* target = targets.column(j);
            const std::vector<Pos>& step = leans_up ? reach.next(j) : reach.previous(j);
            for (std::size_t i = 0; i < path.rows(); ++i) {
                // Rows from active up to the last but one are skipped; the final row is still
                // adjusted.
                if (i == active && i + 1 < path.rows()) i = path.rows() - 1;
                const double h = covered(measure, static_cast<Pos>(i), target[i]);
                const bool move = leans_up ? (h == 0.0 || h < min_horizon) : h > max_horizon;
                if (move) target[i] = step[target[i]];
            }
        }
    });
}

}  // namespace rq::core::label
