/*
 * Turns measured returns into label values and mixes those of several sub-horizons into one
 * weighted mean. Two routes lead into the mix: whole tables from adjust_returns and
 * sub_horizon_weights, for a caller that alters the adjusted values in between, and a single pass
 * that measures, adjusts and weights cell by cell. Both share adjust_cell, and mean() ends the mix
 * by dividing the sums by their weights.
 */
#include "core/label/measures.h"

#include "core/label/column_blocks.h"

#include "core/common/numeric.h"

#include <vector>

namespace rq::core::label {

double adjust_cell(const Adjustment& a, double horizon, const Measure& m) {
    if (a.type == ReturnType::Duration) return m.duration / horizon;
    double v = m.raw_ret;
    // Scaling comes before the funding deduction, so funding itself is not scaled: 0.02 measured
    // over 50 and brought to a horizon of 100 is 0.04, and funding of 0.001 leaves 0.039.
    if (a.horizon) v = v / m.horizon * horizon;
    if (a.funding) v = v - m.funding_ret;
    return a.discrete ? sign_of(v) : v * kBasisPoints;
}

Values adjust_returns(const Adjustment& a, double horizon, const Measures& m) {
    Values out(m.raw_ret.rows, m.raw_ret.cols);
    for (std::size_t k = 0; k < out.data.size(); ++k) {
        const Measure cell{m.raw_ret.data[k], m.funding_ret.data[k], m.horizon.data[k], m.duration.data[k]};
        out.data[k] = adjust_cell(a, horizon, cell);
    }
    return out;
}

Values sub_horizon_weights(const Values& duration, HalfLife half_life) {
    Values out(duration.rows, duration.cols);
    for (std::size_t k = 0; k < out.data.size(); ++k) out.data[k] = half_life.weight(duration.data[k]);
    return out;
}

void LabelMix::add(const Values& ret, const Values& weight) {
    for (std::size_t k = 0; k < sum_.data.size(); ++k) add_cell(k, ret.data[k], weight.data[k]);
}

namespace {

// Weights by the target's row offset: on evenly spaced rows the duration, and so its
// weight, depends on the offset alone.
class OffsetWeights {
public:
    OffsetWeights(HalfLife h, std::size_t rows, bool regular) : h_(h), cached_(regular && h.on) {
        // Offsets from -rows to rows map to slots 0 to 2 * rows; NaN marks a slot not filled yet.
        if (cached_) weights_.assign(2 * rows + 1, common::kNaN);
    }
    double operator()(const Measure& m, Pos offset, std::size_t rows) {
        // A missing duration must not go through a slot that other rows with the same offset
        // share.
        if (!cached_ || std::isnan(m.duration)) return h_.weight(m.duration);
        double& w = weights_[static_cast<std::size_t>(offset + static_cast<Pos>(rows))];
        if (std::isnan(w)) w = h_.weight(m.duration);
        return w;
    }

private:
    HalfLife h_;
    bool cached_;
    std::vector<double> weights_;
};

}  // namespace

void LabelMix::add(const PathData& path, const TargetResult& r, const Adjustment& a, double horizon,
                   HalfLife half_life) {
    const std::size_t rows = sum_.rows, n = path.rows();
    for_column_blocks(rows, sum_.cols, [&](std::size_t begin, std::size_t end) {
        // Each block owns its cache, because a lookup writes to it. It is sized by the path's
        // rows, since targets may lie beyond the rows being mixed.
        OffsetWeights weight(half_life, n, path.regular);
        for (std::size_t j = begin; j < end; ++j) {
            const Pos* target = r.targets.column(j);
            for (std::size_t i = 0; i < rows; ++i) {
                const Measure m = measure_cell(path, r, i, j);
                add_cell(j * rows + i, adjust_cell(a, horizon, m), weight(m, target[i] - static_cast<Pos>(i), n));
            }
        }
    });
}

Values LabelMix::mean() && {
    for (std::size_t k = 0; k < sum_.data.size(); ++k) sum_.data[k] = sum_.data[k] / weight_.data[k];
    return std::move(sum_);
}

}  // namespace rq::core::label
