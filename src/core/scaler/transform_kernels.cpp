// Cell loops of the clip and tanh transforms. Rows are taken in blocks so that a table
// stored row by row is read a cache-sized slab at a time while the output is written
// column by column. Compiled like the objectives' loops (see objective_kernels.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif

#include "core/common/fastmath.h"
#include "core/scaler/limits.h"

#include <algorithm>

namespace rq::core::scaler {

namespace {

constexpr std::size_t kBlock = 256;

inline double clip_one(double v, double lo, double hi) {
    v = v < lo ? lo : v;
    return v > hi ? hi : v;
}

inline double tanh_one(double v, double lo, double hi, double inner, double outer) {
    return common::fast_tanh(inner * (v / (hi - lo))) * outer;
}

// out[i] = f(x[i], lower[i], upper[i]) over contiguous runs: the loop that vectorizes.
template <class F>
inline void apply(const double* __restrict x, const double* __restrict lower, const double* __restrict upper,
                  double* __restrict out, std::size_t m, F f) {
    for (std::size_t i = 0; i < m; ++i) out[i] = f(x[i], lower[i], upper[i]);
}

// f(value, lower, upper) for every cell into out[j * rows + i]. `limits(i0, i1, j, lo,
// hi)` fills the limits of rows i0 .. i1 of column j.
template <class Limits, class F>
void for_each_cell(common::ConstView x, Limits limits, F f, double* out) {
    double slice[kBlock], lo[kBlock], hi[kBlock];
    for (std::size_t i0 = 0; i0 < x.rows; i0 += kBlock) {
        const std::size_t i1 = std::min(x.rows, i0 + kBlock);
        const std::size_t m = i1 - i0;
        for (std::size_t j = 0; j < x.cols; ++j) {
            const double* c = x.column(j) + i0;
            if (!x.column_major()) {
                // Gather the block's slice of column j first, so the arithmetic runs over
                // contiguous values.
                for (std::size_t i = i0; i < i1; ++i) slice[i - i0] = x.at(i, j);
                c = slice;
            }
            limits(i0, i1, j, lo, hi);
            apply(c, lo, hi, out + j * x.rows + i0, m, f);
        }
    }
}

// Limits laid out like the output.
auto cell_limits(const double* lower, const double* upper, std::size_t rows) {
    return [=](std::size_t i0, std::size_t i1, std::size_t j, double* lo, double* hi) {
        std::copy(lower + j * rows + i0, lower + j * rows + i1, lo);
        std::copy(upper + j * rows + i0, upper + j * rows + i1, hi);
    };
}

// Limits in one row per group.
auto group_limits(const std::int64_t* group, const double* lower, const double* upper, std::size_t cols) {
    return [=](std::size_t i0, std::size_t i1, std::size_t j, double* lo, double* hi) {
        for (std::size_t i = i0; i < i1; ++i) {
            const std::size_t k = static_cast<std::size_t>(group[i]) * cols + j;
            lo[i - i0] = lower[k];
            hi[i - i0] = upper[k];
        }
    };
}

auto clip_f() {
    return [](double v, double lo, double hi) { return clip_one(v, lo, hi); };
}

auto tanh_f(double inner, double outer) {
    return [=](double v, double lo, double hi) { return tanh_one(v, lo, hi, inner, outer); };
}

}  // namespace

RQ_VECTOR_KERNEL void clip_cells(common::ConstView x, const double* lower, const double* upper, double* out) {
    for_each_cell(x, cell_limits(lower, upper, x.rows), clip_f(), out);
}

RQ_VECTOR_KERNEL void tanh_cells(common::ConstView x, const double* lower, const double* upper, double inner,
                                 double outer, double* out) {
    for_each_cell(x, cell_limits(lower, upper, x.rows), tanh_f(inner, outer), out);
}

RQ_VECTOR_KERNEL void clip_by_group(common::ConstView x, const std::int64_t* group, const double* lower,
                                    const double* upper, double* out) {
    for_each_cell(x, group_limits(group, lower, upper, x.cols), clip_f(), out);
}

RQ_VECTOR_KERNEL void tanh_by_group(common::ConstView x, const std::int64_t* group, const double* lower,
                                    const double* upper, double inner, double outer, double* out) {
    for_each_cell(x, group_limits(group, lower, upper, x.cols), tanh_f(inner, outer), out);
}

}  // namespace rq::core::scaler
