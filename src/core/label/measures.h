// What happens between each row and its target, and how it becomes a label.
#pragma once

#include "core/label/return_type.h"
#include "core/label/target_time.h"

#include <cmath>

namespace rq::core::label {

// Compressed log return, log funding, horizon covered and seconds to the target; NaN
// where the target is not valid.
struct Measure {
    double raw_ret, funding_ret, horizon, duration;
};
Measure measure_cell(const PathData& path, const TargetResult& r, std::size_t i, std::size_t j);

// The four measures as tables over the first `rows` rows of the path.
struct Measures {
    Values raw_ret, funding_ret, horizon, duration;
};
Measures measure_targets(const PathData& path, const TargetResult& r, std::size_t rows);

// NaN in every cell whose target is not valid (of `values` measured without the mask).
void blank_invalid(Values& values, const Flags& is_valid);

struct Adjustment {
    ReturnType type = ReturnType::Time;
    bool funding = false;
    bool horizon = false;
    bool discrete = false;
};
// One sub-horizon's label value before the cross-sectional neutralization: seconds per
// horizon unit for "duration", else the (rescaled, funding-net) return in bp or its sign.
double adjust_cell(const Adjustment& a, double horizon, const Measure& m);
Values adjust_returns(const Adjustment& a, double horizon, const Measures& m);

struct HalfLife {
    bool on = false;
    double seconds = 0.0;
    // 2^(-duration / half_life), or 1 (also where the duration is missing) without one.
    double weight(double duration) const { return on ? std::pow(2.0, -duration / seconds) : 1.0; }
};
Values sub_horizon_weights(const Values& duration, HalfLife half_life);

// Weighted mean over the sub-horizons, summed in their order; NaN anywhere stays NaN.
class LabelMix {
public:
    LabelMix(std::size_t rows, std::size_t cols) : sum_(rows, cols, 0.0), weight_(rows, cols, 0.0) {}
    std::size_t rows() const { return sum_.rows; }
    std::size_t cols() const { return sum_.cols; }
    void add(const Values& ret, const Values& weight);
    // Measures, adjusts and weights one sub-horizon cell by cell (no neutralization).
    void add(const PathData& path, const TargetResult& r, const Adjustment& a, double horizon, HalfLife half_life);
    Values mean() &&;

private:
    void add_cell(std::size_t k, double ret, double weight) {
        sum_.data[k] = sum_.data[k] + ret * weight;
        weight_.data[k] = weight_.data[k] + weight;
    }
    Values sum_, weight_;
};

}  // namespace rq::core::label
