// The one order statistic of a sample, and the conventions the quantiles built on it
// share. Each caller keeps its own position convention; the selection is this one.
#pragma once

#include "core/common/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace rq::core::common {

// Places the order statistics of every rank of `ranks` (sorted, distinct, 0-based, less
// `offset`, positions in [first, last)) at their positions: one partial sort at the middle
// rank, then each side on its own, so k ranks cost about log2(k) passes rather than k.
void select_ranks(double* first, double* last, std::span<const std::size_t> ranks, std::size_t offset = 0);

// The k-th smallest of `values` (0-based, k < values.size()), which are reordered.
double order_statistic(std::span<double> values, std::size_t k);

// The quantile without interpolation at the virtual index `position` of the sorted
// `values` (reordered): the order statistic at floor(position) ("lower") or
// ceil(position) ("higher"), never past the last; NaN when there is no value.
double quantile_at(std::span<double> values, double position, bool higher);

// The median of `values` (reordered): the middle order statistic, or the mean of the two
// middle ones; NaN when there is no value.
double median(std::span<double> values);

// A quantile level as the table library's percentile call passes it: to percent and back.
inline double through_percent(double q) { return (q * kPercent) / kPercent; }

// Linear interpolation between neighbouring order statistics a and b, t of the way from a,
// written as the array library writes it (from the nearer neighbour) so that the results
// agree to the last bit.
inline double lerp_neighbours(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// The same as the table library's rolling quantile writes it: always from a. The two may
// differ in the last bit when t >= 0.5, so each caller keeps the one its reference uses.
inline double lerp_from_below(double a, double b, double t) { return a + (b - a) * t; }

// The ranks a linear quantile at virtual index `position` (in [0, n - 1]) of n values
// reads: floor(position) and the next, the last standing in for the one past it.
struct Neighbours {
    std::size_t below, above;
    double fraction;  // of the way from below to above
};
inline Neighbours neighbours_at(double position, std::size_t n) {
    const double below = std::floor(position);
    const auto k = static_cast<std::size_t>(below);
    return {k, std::min(k + 1, n - 1), position - below};
}

// Places the order statistics that linear quantiles at the virtual indices `positions`
// read, and the ranks of `also`, in one selection.
void select_for_positions(std::span<double> values, std::span<const double> positions,
                          std::span<const std::size_t> also = {});

// The linear quantile at virtual index `position` of `values` whose neighbouring order
// statistics around it are in place (see `select_for_positions`), interpolated as the
// array library does.
inline double linear_quantile(std::span<const double> values, double position) {
    const Neighbours at = neighbours_at(position, values.size());
    return lerp_neighbours(values[at.below], values[at.above], at.fraction);
}

}  // namespace rq::core::common
