// Quantile limits and the clip / tanh cell transforms of the lower-upper scalers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rq::core {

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

// Lower ("lower" at q_lo) and upper ("higher" at q_hi) limits of one column per group.
// `lower` and `upper` receive one value per group.
void fit_column_limits(const double* column, const GroupIndex& groups, double q_lo, double q_hi, double* lower,
                       double* upper);

// Cell-wise transforms over `count` cells; limits are laid out like the cells.
// Clip: raise to lower, then lower to upper; NaN cells and NaN limits leave a cell alone.
void clip_cells(const double* x, const double* lower, const double* upper, double* out, std::size_t count);
// outer * tanh(inner * (x / (upper - lower))).
void tanh_cells(const double* x, const double* lower, const double* upper, double inner, double outer, double* out,
                std::size_t count);

// The same transforms with limits per group: `lower` and `upper` hold one row of `cols`
// limits per group (row-major), `group` the group of each of the n rows; x and out are
// column-major n x cols.
void clip_by_group(const double* x, std::size_t n, std::size_t cols, const std::int64_t* group, const double* lower,
                   const double* upper, double* out);
void tanh_by_group(const double* x, std::size_t n, std::size_t cols, const std::int64_t* group, const double* lower,
                   const double* upper, double inner, double outer, double* out);

}  // namespace rq::core
