// The signal's tails: which rows they hold, their labels' running sum over time and their
// mean decay labels.
#include "core/model/figure_data.h"

#include "core/common/numeric.h"

#include <cmath>
#include <map>

namespace rq::core::model {

std::vector<bool> tail_mask(std::span<const double> signal, double threshold, TailSide side) {
    std::vector<bool> mask(signal.size(), false);
    for (std::size_t r = 0; r < signal.size(); ++r) {
        // Any comparison with NaN is false, so a missing signal or threshold needs no test of its
        // own.
        mask[r] = side == TailSide::Top ? signal[r] > threshold : signal[r] < threshold;
    }
    return mask;
}

// The sum grows in row order while the map sorts by timestamp, so the curve is a cumulative sum
// over time only if the rows come in time order. `ts` and `mask` must cover every row of `labels`.
TailCurve tail_curve(std::span<const std::int64_t> ts, std::span<const double> labels, const std::vector<bool>& mask) {
    // Per timestamp, the running sum after its last present tail label (missing until one).
    std::map<std::int64_t, double> last_sum;
    double running = 0.0;
    for (std::size_t r = 0; r < labels.size(); ++r) {
        if (!mask[r]) continue;
        // Inserts NaN only at a timestamp's first tail row; later rows find the entry and keep its
        // sum.
        auto [it, inserted] = last_sum.try_emplace(ts[r], std::nan(""));
        if (std::isnan(labels[r])) continue;
        running += labels[r];
        // Overwrites the timestamp's earlier sum: labels 1 and 2 at time 10 and 4 at time 20 give
        // the points (10, 3) and (20, 7).
        it->second = running;
    }
    TailCurve curve;
    curve.ts.reserve(last_sum.size());
    curve.values.reserve(last_sum.size());
    for (const auto& [t, v] : last_sum) {
        curve.ts.push_back(t);
        curve.values.push_back(v);
    }
    return curve;
}

double tail_mean(std::span<const double> column, const std::vector<bool>& mask) {
    double total = 0.0;
    std::size_t count = 0;
    for (std::size_t r = 0; r < column.size(); ++r) {
        if (!mask[r] || std::isnan(column[r])) continue;
        total += column[r];
        ++count;
    }
    return count == 0 ? std::nan("") : total / static_cast<double>(count);
}

std::string tail_threshold_column(double fraction, TailSide side) {
    const double percent = side == TailSide::Top ? common::kPercent * (1.0 - fraction) : common::kPercent * fraction;
    // The cast drops the fraction, so the two sides need not add up to 100: a fraction of 0.125
    // gives "87%" for the top and "12%" for the bottom.
    return std::to_string(static_cast<int>(percent)) + "%";
}

int percent_of(double fraction) { return static_cast<int>(fraction * common::kPercent); }

}  // namespace rq::core::model
