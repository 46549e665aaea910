/*
 * Spaces values evenly, either the weights themselves or their logarithms, then divides by the
 * mean so the weights average 1.
 */
#include "core/tools/date_weight.h"

#include <cmath>

namespace rq::core::tools {

std::vector<double> linspace(double start, double stop, std::size_t n) {
    std::vector<double> y(n);
    if (n == 0) return y;
    const double delta = stop - start;
    if (n == 1) {
        y[0] = 0.0 * delta + start;
        return y;
    }
    const double div = static_cast<double>(n - 1);
    const double step = delta / div;
    for (std::size_t i = 0; i < n; ++i) {
        const double fi = static_cast<double>(i);
        // A tiny delta can underflow to a zero step; dividing i by div first still keeps it.
        y[i] = (step == 0.0 ? fi / div * delta : fi * step) + start;
    }
    y[n - 1] = stop;
    return y;
}

std::vector<double> date_weights(RecencyMethod method, double limit, std::size_t n) {
    std::vector<double> w;
    if (method == RecencyMethod::Linear) {
        w = linspace(1.0, limit, n);
    } else {
        // Limit 4 with n 3 gives 1, 2, 4 after exp, then about 0.43, 0.86, 1.71.
        w = linspace(0.0, std::log(limit), n);
        for (double& v : w) v = std::exp(v);
    }
    if (n == 0) return w;
    double sum = 0.0;
    for (double v : w) sum += v;
    const double mean = sum / static_cast<double>(n);
    for (double& v : w) v /= mean;
    return w;
}

}  // namespace rq::core::tools
