/*
 * Presents an input table as contiguous columns, transposing it into the caller's buffer only when
 * it is not column-major already.
 */
#include "core/rolling/table.h"

namespace rq::core::rolling {

namespace {

// Adjacent columns copied with one fixed set of streams.
constexpr std::size_t kStreams = 4;

}  // namespace

ConstColumns gather_columns(InColumns v, double* dst) {
    // The result then points at the input, dst stays untouched, and the view lasts only as long as
    // the input's data.
    if (v.empty() || v.column_major()) return v.columns();
    // The fixed width gives the inner loop a constant count.
    if (v.cols == kStreams && v.col_step == 1) {
        double* d[kStreams];
        for (std::size_t l = 0; l < kStreams; ++l) d[l] = dst + l * v.rows;
        for (std::size_t r = 0; r < v.rows; ++r) {
            const double* src = v.data + r * v.row_step;
            for (std::size_t l = 0; l < kStreams; ++l) d[l][r] = src[l];
        }
        return {dst, v.rows, v.cols};
    }
    for (std::size_t r = 0; r < v.rows; ++r) {
        const double* src = v.data + r * v.row_step;
        for (std::size_t l = 0; l < v.cols; ++l) dst[l * v.rows + r] = src[l * v.col_step];
    }
    return {dst, v.rows, v.cols};
}

}  // namespace rq::core::rolling
