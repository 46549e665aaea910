// Rolling weighted quantile over merged intervals, with the interval in progress.
#pragma once

#include "core/common/view.h"

#include <cstdint>
#include <vector>

namespace rq::core::engine {

struct RollingQuantileParams {
    std::int32_t merge_step;    // >= 1: raw rows per merged interval
    std::int32_t rolling_step;  // >= 0: window length in completed intervals
    double q;
    std::int32_t min_periods;  // >= 1
    std::int32_t start_idx;    // >= 0: row of grid index 0
};

// For each row between grid rows start_idx + merge_step*i, the weighted quantile of the
// window of completed values df(grid rows i-R+1 .. i) and the value in progress
// cdf(row), the oldest completed value and the one in progress sharing one interval's
// weight by the elapsed fraction. Returns n_rows x n_cols, column-major, NaN where
// nothing is written. `cdf` must be at least as large as `df` in both dimensions.
std::vector<double> rolling_weighted_quantile(common::ConstView df, common::ConstView cdf,
                                              const RollingQuantileParams& p);

}  // namespace rq::core::engine
