// The one order statistic of a sample, and the conventions the quantiles built on it
// share. Each caller keeps its own position convention; the selection is this one.
#pragma once

#include "core/common/numeric.h"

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

// A quantile level as the table library's percentile call passes it: to percent and back.
inline double through_percent(double q) { return (q * kPercent) / kPercent; }

// Linear interpolation between neighbouring order statistics, written as the array
// library writes it so that the results agree to the last bit.
inline double lerp_neighbours(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

}  // namespace rq::core::common
