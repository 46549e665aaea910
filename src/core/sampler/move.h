// Clocks of the event loop: elapsed seconds and accumulated absolute price movement.
#pragma once

#include "core/common/view.h"

#include <cstddef>
#include <cstdint>

namespace rq::core::sampler {

// Basis points per unit of log price.
inline constexpr double kBasisPoints = 10000.0;

// Seconds since the first timestamp, one per row.
void elapsed_seconds(const std::int64_t* ts, std::size_t rows, double* out);

// Per column: the running sum of |log(price / last earlier price)| in basis points. A price
// that is no finite number above zero (NaN, zero, negative, infinite) adds nothing and keeps
// the comparison price, so a gap or a bad tick is bridged by the next price.
void cumulative_move(common::ConstView price, common::OutView out);

// The row-wise mean of the columns (one value per row).
void mean_over_columns(common::ConstView values, double* out);

}  // namespace rq::core::sampler
