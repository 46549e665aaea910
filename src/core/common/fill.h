// Forward fill of one column: each NaN takes the latest earlier number.
#pragma once

#include "core/common/numeric.h"

#include <cmath>
#include <cstddef>

namespace rq::core::common {

// `in` and `out` may be the same column; values before the first number stay NaN.
inline void forward_fill(const double* in, std::size_t n, double* out) {
    double last = kNaN;
    for (std::size_t r = 0; r < n; ++r) {
        if (!std::isnan(in[r])) last = in[r];
        out[r] = last;
    }
}

}  // namespace rq::core::common
