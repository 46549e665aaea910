/*
 * Runs each sub-horizon through target times, shortfall recording and mixing, then returns the
 * weighted mean. One FirstReach serves all of them, so its per-column results are built once.
 */
#include "core/label/horizon_label.h"

#include <stdexcept>

namespace rq::core::label {

Values label_horizon(const PathData& path, const Settings& s, const HorizonPlan& plan, const RecordShortfalls& record,
                     const Neutralize& neutralize) {
    if (plan.sub_horizons.empty()) throw std::invalid_argument("a label needs at least one sub-horizon");
    FirstReach reach(path.horizon_cs);
    const std::size_t day = path.day_rows();
    LabelMix mix(day, path.cols());
    for (std::int64_t sub : plan.sub_horizons) {
        const double horizon = static_cast<double>(sub);
        const TargetResult r = calculate_target_time(path, s, horizon, reach, day);
        record(sub, r.is_issue);
        if (!neutralize) {
            mix.add(path, r, plan.adjustment, horizon, plan.half_life);
            continue;
        }
        // The neutralizing step needs whole tables, so measures are kept; weights still come from
        // the durations, which it does not touch.
        const Measures m = measure_targets(path, r, day);
        mix.add(neutralize(adjust_returns(plan.adjustment, horizon, m)),
                sub_horizon_weights(m.duration, plan.half_life));
    }
    return std::move(mix).mean();
}

}  // namespace rq::core::label
