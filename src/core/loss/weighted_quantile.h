// Weighted quantile without interpolation, used by the closed-form initial scores.
#pragma once

#include <cstddef>

namespace rq::core {

// Sorted value at the first cumulative weight reaching quantile * total weight; when
// the threshold lies exactly on a border between two values, the side nearer the
// median is taken (the mean of both at the median). Throws std::out_of_range when the
// rule needs a value past the last one.
double weighted_quantile_no_interp(const double* values, const double* weight, std::size_t n, double quantile);

}  // namespace rq::core
