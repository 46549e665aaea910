// Weighted quantile interpolated linearly along the cumulative weights.
//
// Of a sample of (value, weight) pairs, NaN values drop out with their weights (the
// weight itself is never tested); the rest are ordered by value with a stable sort.
// With x_i, w_i sorted and C_i = w_0 + ... + w_i, level q maps linearly onto the span
// from C_0 (q = 0) to C_{n-1} = W (q = 1): the target is T = W*q + (1 - q)*w_0, and the
// result interpolates between the two sorted values around the first C_i > T. q == 0
// and q == 1 give the smallest and largest value whatever the weights; no target
// reached (T NaN or at/above W) gives the largest; an empty sample gives NaN. With equal
// weights this is the usual linear-interpolation quantile.
//
// Plain header so that every component computing this statistic shares one definition:
// the rolling statistics' fast paths, which keep their own running sums of the sorted
// weights, place the target and interpolate with the same two steps below.
#pragma once

#include "core/common/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace rq::core::common {

struct WeightedValue {
    double value;
    double weight;
};

// The cumulative weight level q stands at: C_0 for q = 0, W for q = 1.
inline double quantile_target(double total, double first_weight, double q) {
    return total * q + (1.0 - q) * first_weight;
}

// The value between sorted neighbours lo (at cumulative weight `before`) and hi (at
// `through`, the first cumulative weight above the target).
inline double quantile_between(double lo, double hi, double before, double through, double target) {
    return lo + (hi - lo) * ((target - before) / (through - before));
}

// The quantile of pairs already sorted by value (equal values in input order).
inline double weighted_quantile_sorted(const WeightedValue* sorted, std::size_t n, double q) {
    if (n == 0) return kNaN;
    if (q == 0.0) return sorted[0].value;
    if (q == 1.0) return sorted[n - 1].value;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += sorted[i].weight;
    const double target = quantile_target(total, sorted[0].weight, q);
    double cum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double prev = cum;
        cum = sorted[i].weight + prev;
        if (cum > target) {
            if (i == 0) return sorted[0].value;
            return quantile_between(sorted[i - 1].value, sorted[i].value, prev, cum, target);
        }
    }
    return sorted[n - 1].value;
}

// Stable sort by value: an entry moves in front of another only if strictly smaller.
// Insertion for the short samples of rolling windows, merge sort beyond.
inline void sort_by_value(WeightedValue* pairs, std::size_t n) {
    constexpr std::size_t kInsertionLimit = 48;
    if (n > kInsertionLimit) {
        std::stable_sort(pairs, pairs + n,
                         [](const WeightedValue& a, const WeightedValue& b) { return a.value < b.value; });
        return;
    }
    for (std::size_t i = 1; i < n; ++i) {
        WeightedValue cur = pairs[i];
        std::size_t j = i;
        while (j > 0 && cur.value < pairs[j - 1].value) {
            pairs[j] = pairs[j - 1];
            --j;
        }
        pairs[j] = cur;
    }
}

// Scratch space reused across calls (one per caller, not shared between threads).
class WeightedQuantile {
public:
    // The quantile of the first n entries; value_at(k) and weight_at(k) read entry k.
    template <class ValueAt, class WeightAt>
    double operator()(ValueAt value_at, WeightAt weight_at, std::size_t n, double q) {
        pairs_.clear();
        pairs_.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            const double v = value_at(k);
            if (!std::isnan(v)) pairs_.push_back({v, weight_at(k)});
        }
        sort_by_value(pairs_.data(), pairs_.size());
        return weighted_quantile_sorted(pairs_.data(), pairs_.size(), q);
    }

private:
    std::vector<WeightedValue> pairs_;
};

}  // namespace rq::core::common
