// The target-time steps of one (sub-)horizon, each over every symbol of the cut path,
// and the pipeline that chains them. `horizon` is in the return type's units. The steps
// work on the first `active` rows (and the last row, whose target marks the shortfalls);
// a label reads no other row's target, so the pipeline passes the day's rows.
#pragma once

#include "core/label/first_reach.h"
#include "core/label/settings.h"
#include "core/label/table.h"

#include <cmath>

namespace rq::core::label {

// Step 1: first exit of a band of +-horizon bp ("barrier"), else the as-of match of the
// measure grown by the horizon.
Targets initial_targets(const PathData& path, Direction direction, double horizon, FirstReach& reach,
                        std::size_t active);

// Step 2: under "nearest", one first-reach row on for targets covering 0 or too little
// (limits leaning up), or one back for targets covering too much (leaning down).
void adjust_by_limit_horizon(const PathData& path, const Settings& s, double horizon, Targets& targets,
                             FirstReach& reach, std::size_t active);

// Step 3: targets whose path crosses a run of invalid boundary rows are cut back to the
// last row before the run at which the measure still moved.
void cut_at_gaps(const PathData& path, Targets& targets, FirstReach& reach, std::size_t active);

struct Validity {
    Flags is_valid;
    Flags is_issue;  // ran into the end of the loaded rows short of the horizon
};
// Step 4.
Validity judge_targets(const PathData& path, const Settings& s, double horizon, const Targets& targets);

// Step 5: duration limits, clipping targets or dropping rows.
void limit_durations(const PathData& path, const Settings& s, double horizon, Targets& targets, Flags& is_valid,
                     std::size_t active);

// Maps raw log returns onto the significance threshold of the on-path selection.
struct Compressor {
    CompressionSide side = CompressionSide::Off;
    double min_ret = 0.0;
    double operator()(double raw_ret) const;
    // Every cell of `raw_ret` compressed into the same cell of `out`.
    void apply(ConstView raw_ret, View<double> out) const;
};

// Step 6: band exits or significant extremes on the way to the target.
Compressor select_on_path(const PathData& path, const Settings& s, double horizon, Targets& targets,
                          std::size_t active);

struct TargetResult {
    Targets targets;
    Flags is_valid;
    Flags is_issue;
    Compressor compressor;
};
TargetResult calculate_target_time(const PathData& path, const Settings& s, double horizon, FirstReach& reach,
                                   std::size_t active);

// |measure at the target - measure at the row| of one symbol.
inline double covered(const double* measure, Pos row, Pos target) { return std::fabs(measure[target] - measure[row]); }

}  // namespace rq::core::label
