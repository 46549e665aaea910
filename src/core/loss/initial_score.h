// The sums the losses' initial scores are derived from: the weighted mean gradient that
// the numerical refinement drives to zero, and the PnL losses' closed-form ratio.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace rq::core::loss {

// Weighted mean of each output's gradient; `grad` holds `outputs` blocks of n values.
// None when the weights sum to zero.
std::optional<std::vector<double>> weighted_gradient_means(const double* grad, const double* w, std::size_t n,
                                                           std::size_t outputs);

// sum(w), sum(w * y), sum(w * |y|).
struct LabelSums {
    double weight = 0.0;
    double weighted = 0.0;
    double weighted_abs = 0.0;
};

template <class Y, class W>
LabelSums label_sums(const Y* y, const W* w, std::size_t n) {
    LabelSums s;
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = static_cast<double>(w[i]), yi = static_cast<double>(y[i]);
        s.weight += wi;
        s.weighted += wi * yi;
        s.weighted_abs += wi * std::fabs(yi);
    }
    return s;
}

// Ratio of the weighted mean label to the weighted mean absolute label when the mean
// clears the fee, none otherwise. The weights must not sum to zero.
std::optional<double> pnl_ratio(const LabelSums& s, double fee);

}  // namespace rq::core::loss
