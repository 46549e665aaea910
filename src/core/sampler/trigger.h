// The event test of the sampler: has enough time passed, or enough price moved, since
// the last sampled row.
#pragma once

namespace rq::core::sampler {

// "any": the time or the move threshold is reached; "all": both are.
enum class TriggerMode { Any, All };

// Distances equal to their threshold trigger; a NaN distance or threshold never does.
bool is_triggered(TriggerMode mode, double min_time, double min_move, double time, double move);

}  // namespace rq::core::sampler
