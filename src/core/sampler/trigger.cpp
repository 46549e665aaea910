/*
 * Tests distances against the time and move thresholds, and rejects settings that no finite
 * distance could satisfy.
 */
#include "core/sampler/trigger.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace rq::core::sampler {

// Comparisons with NaN are false, so a NaN on one side counts as not reached without a separate
// test. With min_time 60 and min_move 5, a time of 60 and a move of 0 trigger under Any but not
// under All.
bool is_triggered(TriggerMode mode, double min_time, double min_move, double time, double move) {
    const bool time_reached = time >= min_time;
    if (mode == TriggerMode::Any) return time_reached || move >= min_move;
    return time_reached && move >= min_move;
}

namespace {

// No finite distance is ever at or above it.
bool is_unreachable(double threshold) { return std::isnan(threshold) || (std::isinf(threshold) && threshold > 0.0); }

// Meant for unreachable thresholds only: whatever is not NaN is printed as inf.
std::string shown(double threshold) { return std::isnan(threshold) ? "NaN" : "inf"; }

}  // namespace

void check_thresholds(TriggerMode mode, double min_time, double min_move) {
    const bool time_unreachable = is_unreachable(min_time), move_unreachable = is_unreachable(min_move);
    if (mode == TriggerMode::Any) {
        // One reachable threshold is enough here: an infinite min_time with min_move 5 passes and
        // leaves the move alone to trigger.
        if (!time_unreachable || !move_unreachable) return;
        throw std::invalid_argument("min_time " + shown(min_time) + " and min_move " + shown(min_move) +
                                    " can only give an empty table: no time or move reaches either, and "
                                    "trigger_mode 'any' needs one of them reached");
    }
    // Time is tested first, so when both are unreachable the message names min_time only.
    if (time_unreachable) {
        throw std::invalid_argument("min_time " + shown(min_time) +
                                    " can only give an empty table: no time reaches it, and trigger_mode 'all' "
                                    "needs both thresholds reached");
    }
    if (move_unreachable) {
        throw std::invalid_argument("min_move " + shown(min_move) +
                                    " can only give an empty table: no move reaches it, and trigger_mode 'all' "
                                    "needs both thresholds reached");
    }
}

}  // namespace rq::core::sampler
