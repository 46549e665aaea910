// The event test of the sampler: has enough time passed, or enough price moved, since
// the last sampled row.
#pragma once

namespace rq::core::sampler {

// "any": the time or the move threshold is reached; "all": both are.
enum class TriggerMode { Any, All };

// Distances equal to their threshold trigger; a NaN distance or threshold never does.
bool is_triggered(TriggerMode mode, double min_time, double min_move, double time, double move);

// Throws std::invalid_argument, naming the setting, when the thresholds can only give an
// empty table: a NaN or +inf threshold is never reached, which empties every day under "all"
// and, when both are such, under "any".
void check_thresholds(TriggerMode mode, double min_time, double min_move);

}  // namespace rq::core::sampler
