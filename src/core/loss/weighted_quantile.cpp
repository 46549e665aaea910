/*
 * Picks a weighted quantile by sorting row numbers by value, summing the weights in that order and
 * searching the sums for the threshold. The inputs stay untouched, and weights must not be
 * negative, since the search needs sums that never fall.
 */
#include "core/loss/weighted_quantile.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace rq::core {

namespace {

[[noreturn]] void past_end(std::size_t pos, std::size_t n) {
    throw std::out_of_range("index " + std::to_string(pos) + " is out of bounds for axis 0 with size " +
                            std::to_string(n));
}

}  // namespace

double weighted_quantile_no_interp(const double* values, const double* weight, std::size_t n, double quantile) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // NaN sorts last, as in numpy's sort.
    std::stable_sort(order.begin(), order.end(), [values](std::size_t a, std::size_t b) {
        const double va = values[a], vb = values[b];
        // A plain va < vb would not be a valid sort order once NaN is present.
        if (std::isnan(vb)) return !std::isnan(va);
        return va < vb;
    });
    std::vector<double> cum(n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        total += weight[order[i]];
        cum[i] = total;
    }
    const double threshold = quantile * total;
    const auto pos = static_cast<std::size_t>(std::lower_bound(cum.begin(), cum.end(), threshold) - cum.begin());
    auto sorted = [&](std::size_t i) {
        if (i >= n) past_end(i, n);
        return values[order[i]];
    };
    const double at = sorted(pos);
    // For values 1 to 4 of weight 1, quantile 0.25 returns 2, 0.5 returns 2.5 and 0.75 returns 3.
    if (cum[pos] == threshold) {
        if (quantile < 0.5) return sorted(pos + 1);
        if (quantile == 0.5) return (at + sorted(pos + 1)) / 2.0;
    }
    return at;
}

}  // namespace rq::core
