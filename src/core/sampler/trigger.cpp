#include "core/sampler/trigger.h"

namespace rq::core::sampler {

bool is_triggered(TriggerMode mode, double min_time, double min_move, double time, double move) {
    const bool time_reached = time >= min_time;
    if (mode == TriggerMode::Any) return time_reached || move >= min_move;
    return time_reached && move >= min_move;
}

}  // namespace rq::core::sampler
