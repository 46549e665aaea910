/*
 * Supplies the arithmetic behind a loss's starting score: gradient means, closed-form PnL scores,
 * the log spread, constant predictions and one symbol's sample. The functions share no state and
 * return their results by value. Where no finite or meaningful answer exists, several return an
 * empty optional that the caller must test before use.
 */
#include "core/loss/initial_score.h"

#include <algorithm>
#include <cstddef>

namespace rq::core::loss {

std::optional<std::vector<double>> weighted_gradient_means(const double* grad, const double* w, std::size_t n,
                                                           std::size_t outputs) {
    double sw = 0.0;
    for (std::size_t i = 0; i < n; ++i) sw += w[i];
    if (sw == 0.0) return std::nullopt;
    std::vector<double> means(outputs, 0.0);
    for (std::size_t k = 0; k < outputs; ++k) {
        const double* g = grad + k * n;
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += g[i] * w[i];
        means[k] = s / sw;
    }
    return means;
}

std::optional<double> pnl_ratio(const LabelSums& s, double fee) {
    const double pnl = s.weighted / s.weight;
    // A mean exactly at the fee gives none, and the negated form makes a NaN mean do so too. With
    // weight 4, weighted 2, weighted_abs 3 and fee 0.1, the mean 0.5 clears the fee and the ratio
    // is 0.5 / 0.75, about 0.67.
    if (!(pnl > fee || pnl < -fee)) return std::nullopt;
    return pnl / (s.weighted_abs / s.weight);
}

double pnl_score(PnlKind kind, double ratio, double sensitivity) {
    switch (kind) {
        case PnlKind::Plain: return ratio;
        case PnlKind::Soft:
            // A ratio of 1 with sensitivity 2 gives 5 / 2 = 2.5.
            return std::fabs(ratio) >= 1.0 ? kSoftPnlScoreLimit * (ratio > 0.0 ? 1.0 : -1.0) / sensitivity
                                           : std::atanh(ratio) / sensitivity;
        case PnlKind::Normalized: return ratio / sensitivity;
    }
    return ratio;
}

std::optional<double> spread_factor(std::optional<double> dof) {
    if (!dof) return 1.0;
    if (*dof > 2.0) return (*dof - 2.0) / *dof;
    return std::nullopt;
}

std::optional<double> log_spread(double var, double factor) {
    // Written as a negation so that a NaN variance is turned away as well.
    if (!(var > 0.0)) return std::nullopt;
    return std::log(var * factor);
}

std::vector<double> constant_prediction(std::span<const double> x, std::size_t outputs, std::size_t n) {
    std::vector<double> out(n * outputs);
    for (std::size_t k = 0; k < outputs; ++k) {
        // With x = {1, 2} and three outputs, the columns hold 1, 2 and 2.
        const double value = k < x.size() ? x[k] : (x.empty() ? 0.0 : x.back());
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(k * n),
                  out.begin() + static_cast<std::ptrdiff_t>((k + 1) * n), value);
    }
    return out;
}

Sample gather_sample(const double* y, const double* w, std::span<const std::size_t> rows) {
    Sample s;
    s.y.reserve(rows.size());
    s.w.reserve(rows.size());
    for (std::size_t row : rows) {
        s.y.push_back(y[row]);
        s.w.push_back(w[row]);
    }
    return s;
}

}  // namespace rq::core::loss
