// Forward fill: each NaN takes the latest earlier number.
#pragma once

#include "core/common/numeric.h"

#include <cmath>
#include <cstddef>

namespace rq::core::common {

// The fill one value at a time, for loops that compute with the filled value as they go:
// a number passes and is remembered, a NaN gives the latest number (NaN before the first).
class ForwardFill {
public:
    double operator()(double v) {
        if (!std::isnan(v)) last_ = v;
        return last_;
    }

private:
    double last_ = kNaN;
};

// One column; `in` and `out` may be the same column.
inline void forward_fill(const double* in, std::size_t n, double* out) {
    ForwardFill fill;
    for (std::size_t r = 0; r < n; ++r) out[r] = fill(in[r]);
}

}  // namespace rq::core::common
