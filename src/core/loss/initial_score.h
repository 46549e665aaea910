// The losses' initial scores: the labels' weighted moments, the weighted mean gradient that
// the numerical refinement drives to zero, the constant prediction it tries, the likelihood
// losses' log spread, the PnL losses' closed-form ratio and score, and the gathering of one
// symbol's sample.
#pragma once

#include "core/loss/objectives.h"

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace rq::core::loss {

// Bounds of the initial score's numerical refinement: a PnL position within +-1, the
// soft PnL's tanh argument within +-5 and the normalized PnL's within +-1 (the last two
// divided by the sensitivity).
constexpr int kPnlPositionLimit = 1;
constexpr int kSoftPnlScoreLimit = 5;
constexpr int kNormalizedPnlScoreLimit = 1;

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

// Whether every label that carries weight is the same value: its weighted variance is then 0,
// however the sums below round (5.0 in every row would leave about 1e-28).
template <class Y, class W>
bool one_weighted_value(const Y* y, const W* w, std::size_t n) {
    std::optional<double> first;
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<double>(w[i]) == 0.0) continue;
        const double yi = static_cast<double>(y[i]);
        if (!first) first = yi;
        if (yi != *first) return false;
    }
    return true;
}

// Weighted sum of weights, mean and population variance of y; the variance is exactly 0 when
// one value carries all the weight.
template <class Y, class W>
void weighted_moments(const Y* y, const W* w, std::size_t n, double& sum_w, double& mean, double& var) {
    double sw = 0.0, swy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sw += static_cast<double>(w[i]);
        swy += static_cast<double>(w[i]) * static_cast<double>(y[i]);
    }
    sum_w = sw;
    mean = swy / sw;
    if (one_weighted_value(y, w, n)) {
        var = 0.0;
        return;
    }
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(y[i]) - mean;
        ss += static_cast<double>(w[i]) * (d * d);
    }
    var = ss / sw;
}

// Ratio of the weighted mean label to the weighted mean absolute label when the mean
// clears the fee, none otherwise. The weights must not sum to zero.
std::optional<double> pnl_ratio(const LabelSums& s, double fee);

// The PnL losses' closed-form score from their ratio: the ratio itself as the plain loss's
// position, artanh(ratio) / sensitivity as the soft loss's tanh argument (its refinement's
// bound where |ratio| reaches 1 and artanh is infinite), ratio / sensitivity as the
// normalized loss's.
double pnl_score(PnlKind kind, double ratio, double sensitivity);

// What the labels' weighted variance is multiplied by to give a likelihood's squared scale:
// 1 for the normal law (no `dof`), (dof - 2) / dof for Student's t. None for a t law of at
// most 2 degrees of freedom, which has no variance.
std::optional<double> spread_factor(std::optional<double> dof);

// The log spread log(var * factor). None when `var` is not above zero: its log is not
// finite, and a minus-infinite offset would turn every gradient into NaN.
std::optional<double> log_spread(double var, double factor);

// A constant prediction for n samples, column-major n x outputs: output k takes x[k], the
// outputs past the end of x its last value (0 when x is empty).
std::vector<double> constant_prediction(std::span<const double> x, std::size_t outputs, std::size_t n);

// The labels and weights of the rows at `rows`, in that order: one symbol's sample.
struct Sample {
    std::vector<double> y, w;
};
Sample gather_sample(const double* y, const double* w, std::span<const std::size_t> rows);

}  // namespace rq::core::loss
