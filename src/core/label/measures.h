// What happens between each row and its target, and how it becomes a label.
#pragma once

#include "core/label/return_type.h"
#include "core/label/target_time.h"

#include <cstdint>
#include <vector>

namespace rq::core::label {

// Compressed log return, log funding, horizon covered and seconds to the target; NaN
// where the target is not valid. Covers the first `rows` rows of the path.
struct Measures {
    Values raw_ret, funding_ret, horizon, duration;
};
Measures measure_targets(const PathData& path, const TargetResult& r, std::size_t rows);

struct Adjustment {
    bool funding = false;
    bool horizon = false;
    bool discrete = false;
};
// One sub-horizon's label values before the cross-sectional neutralization: seconds per
// horizon unit for "duration", else the (rescaled, funding-net) return in bp or its sign.
Values adjust_returns(ReturnType type, const Adjustment& a, double horizon, const Measures& m);

// 2^(-duration / half_life), or ones (also where the duration is missing) without one.
Values sub_horizon_weights(const Values& duration, bool has_half_life, double half_life);

// Evenly spaced multiples of the horizon from first to last, rounded half to even.
std::vector<std::int64_t> sub_horizons(std::int64_t count, double first, double last, double horizon);

// Weighted mean over the sub-horizons, summed in their order; NaN anywhere stays NaN.
class LabelMix {
public:
    LabelMix(std::size_t rows, std::size_t cols) : sum_(rows, cols, 0.0), weight_(rows, cols, 0.0) {}
    void add(const Values& ret, const Values& weight);
    Values mean() &&;

private:
    Values sum_, weight_;
};

}  // namespace rq::core::label
