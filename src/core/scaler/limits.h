// Quantile limits and the clip / tanh cell transforms of the lower-upper scalers.
#pragma once

#include "core/common/view.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rq::core::scaler {

// Row indices bucketed by group, groups in order: rows of group g are
// order[start[g] .. start[g + 1]).
struct GroupIndex {
    std::vector<std::size_t> start;
    std::vector<std::size_t> order;
};
GroupIndex bucket_rows(const std::int64_t* group, std::size_t n, std::size_t ngroups);

// Quantile without interpolation over the non-NaN values in `buf` (reordered in place):
// the sorted value at floor(q * (m - 1)) ("lower") or ceil(q * (m - 1)) ("higher");
// NaN when `buf` is empty. Throws std::invalid_argument for q outside [0, 1].
double select_quantile(std::vector<double>& buf, double q, bool higher);

// Lower ("lower" at q_lo) and upper ("higher" at q_hi) limits of every column per group,
// `group` giving each row's group, or null for one group of all rows (`ngroups` 1).
// `lower` and `upper` receive x.cols blocks of `ngroups` values, column by column. The one
// fitting of the scalers' limits and of the weights' limits of |y|.
void fit_limits(common::ConstView x, const std::int64_t* group, std::size_t ngroups, double q_lo, double q_hi,
                double* lower, double* upper);

// Clip: raise to lower, then lower to upper; NaN cells and NaN limits leave a cell alone.
// Tanh: outer * tanh(inner * (x / (upper - lower))). `out` is column-major rows x cols.
//
// Limits per cell, column-major like `out` (limits given by an override of the scaler's
// prepare_lower_and_upper):
void clip_cells(common::ConstView x, const double* lower, const double* upper, double* out);
void tanh_cells(common::ConstView x, const double* lower, const double* upper, double inner, double outer, double* out);

// Limits per group: `lower` and `upper` hold one row of x.cols limits per group
// (row-major), `group` the group of each row.
void clip_by_group(common::ConstView x, const std::int64_t* group, const double* lower, const double* upper,
                   double* out);
void tanh_by_group(common::ConstView x, const std::int64_t* group, const double* lower, const double* upper,
                   double inner, double outer, double* out);

}  // namespace rq::core::scaler
