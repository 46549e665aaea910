#include "core/loss/initial_score.h"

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
    if (!(pnl > fee || pnl < -fee)) return std::nullopt;
    return pnl / (s.weighted_abs / s.weight);
}

}  // namespace rq::core::loss
