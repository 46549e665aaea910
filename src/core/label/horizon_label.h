// One label horizon of the day: every sub-horizon's target-time pipeline over the day's
// rows of the prepared path, measured, adjusted and weighted, mixed in sub-horizon order.
#pragma once

#include "core/label/measures.h"
#include "core/label/settings.h"
#include "core/label/target_time.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace rq::core::label {

struct HorizonPlan {
    std::vector<std::int64_t> sub_horizons;  // in their order, repeats kept
    Adjustment adjustment;
    HalfLife half_life;
};

// Receives each sub-horizon's shortfall flags as soon as they are known.
using RecordShortfalls = std::function<void(std::int64_t sub, const Flags& is_issue)>;
// Replaces a sub-horizon's adjusted returns before they are mixed (a cross-sectional step).
using Neutralize = std::function<Values(Values&& adjusted)>;

// The label over the day's rows; at least one sub-horizon. Without `neutralize` every cell
// is measured, adjusted and weighted in one pass.
Values label_horizon(const PathData& path, const Settings& s, const HorizonPlan& plan, const RecordShortfalls& record,
                     const Neutralize& neutralize = {});

}  // namespace rq::core::label
