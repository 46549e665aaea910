/*
 * Measures how closely two equal-length columns agree, along two separate paths. The correlations
 * run on a copy holding the rows present on both sides, while the difference maxima walk the
 * original rows and let NaN arithmetic drop the missing ones. The rank correlation is the plain
 * one applied to ranks, so its checks serve both. The floor comes from the reference column before
 * pairing and so counts rows the other side lacks.
 */
#include "core/validation/compare.h"

#include "core/common/numeric.h"
#include "core/common/order_statistic.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace rq::core::validation {

namespace {

using common::kNaN;

// Fewer rows than this leave a correlation undefined.
constexpr std::size_t kMinCorrelationRows = 2;

struct Pairs {
    std::vector<double> a;
    std::vector<double> b;
};

Pairs present_pairs(std::span<const double> a, std::span<const double> b) {
    Pairs p;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) || std::isnan(b[i])) continue;
        p.a.push_back(a[i]);
        p.b.push_back(b[i]);
    }
    return p;
}

bool is_constant(const std::vector<double>& x) {
    return std::all_of(x.begin(), x.end(), [&](double v) { return v == x.front(); });
}

double mean(const std::vector<double>& x) {
    return std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
}

// A constant side has no correlation, whatever rounding leaves of its deviations.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    // Equality is tested on the values because deviations can mislead: three copies of 0.1 average
    // to 0.10000000000000002, leaving non-zero sums.
    if (x.size() < kMinCorrelationRows || is_constant(x) || is_constant(y)) return kNaN;
    const double mx = mean(x), my = mean(y);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    return sxy / std::sqrt(sxx * syy);
}

// 1-based ranks, tied values sharing the mean of their ranks.
std::vector<double> average_ranks(const std::vector<double>& x) {
    std::vector<std::size_t> order(x.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting with `<` needs input free of NaN, which the pairing has already removed.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return x[i] < x[j]; });
    std::vector<double> ranks(x.size());
    for (std::size_t start = 0; start < order.size();) {
        std::size_t stop = start + 1;
        while (stop < order.size() && x[order[stop]] == x[order[start]]) ++stop;
        // Positions start..stop-1 hold ranks start+1..stop. In {10, 20, 20, 30} the tie has start
        // 1 and stop 3, so both rows get 2.5.
        const double rank = static_cast<double>(start + stop + 1) / 2.0;
        for (std::size_t k = start; k < stop; ++k) ranks[order[k]] = rank;
        start = stop;
    }
    return ranks;
}

double spearman(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() < kMinCorrelationRows) return kNaN;
    return pearson(average_ranks(x), average_ranks(y));
}

// Largest of `diff(i)` over rows where it is a number; NaN when there is none.
template <class Diff>
double max_defined(std::size_t rows, Diff diff) {
    double best = kNaN;
    for (std::size_t i = 0; i < rows; ++i) {
        const double d = diff(i);
        // A NaN `best` means nothing found yet; it needs its own test, since `d > NaN` is false.
        if (!std::isnan(d) && (std::isnan(best) || d > best)) best = d;
    }
    return best;
}

}  // namespace

double relative_floor(std::span<const double> a) {
    std::vector<double> magnitudes;
    for (double v : a) {
        if (!std::isnan(v)) magnitudes.push_back(std::fabs(v));
    }
    // Leaving here also keeps `size() - 1` below from wrapping around.
    if (magnitudes.empty()) return kNaN;
    const double position = kRelativeFloorQuantile * static_cast<double>(magnitudes.size() - 1);
    return std::max(common::quantile_at(magnitudes, position, false), kMinRelativeFloor);
}

ColumnComparison compare_columns(std::span<const double> a, std::span<const double> b) {
    // Later loops index `b` by the length of `a`, so this check must come first.
    if (a.size() != b.size()) throw std::invalid_argument("compared columns must have the same number of rows");
    const Pairs both = present_pairs(a, b);
    const double floor = relative_floor(a);
    ColumnComparison out{};
    out.corr = pearson(both.a, both.b);
    out.rcorr = spearman(both.a, both.b);
    // Rows holding the same infinity on both sides give NaN here and are skipped.
    out.max_abs_diff = max_defined(a.size(), [&](std::size_t i) { return std::fabs(a[i] - b[i]); });
    out.max_rel_diff =
        max_defined(a.size(), [&](std::size_t i) { return std::fabs(a[i] - b[i]) / std::max(std::fabs(a[i]), floor); });
    return out;
}

}  // namespace rq::core::validation
