/*
 * Checks that two tables share a shape and lays a table that is not column-major out as contiguous
 * columns, where column_view sizes a caller's scratch and leaves the copying to gather_columns.
 */
#include "core/rolling/chunks.h"

#include <stdexcept>
#include <string>

namespace rq::core::rolling {

void check_same_shape(ConstView a, ConstView b, const char* what) {
    if (a.rows != b.rows || a.cols != b.cols) {
        throw std::invalid_argument(std::string(what) + " must have the shape of df");
    }
}

ConstView column_view(ConstView v, std::vector<double>& scratch) {
    if (v.empty() || v.column_major()) return v;
    // The returned view points into scratch, so it holds only until the next resize of that
    // buffer.
    scratch.resize(v.rows * v.cols);
    return gather_columns(v, scratch.data());
}

ConstView gather_columns(ConstView v, double* dst) {
    if (v.empty() || v.column_major()) return v;
    if (v.cols == kChunk && v.col_step == 1) {
        // a whole chunk of adjacent values per row: one fixed set of streams
        double* d[kChunk];
        for (std::size_t l = 0; l < kChunk; ++l) d[l] = dst + l * v.rows;
        for (std::size_t r = 0; r < v.rows; ++r) {
            const double* src = v.data + static_cast<std::ptrdiff_t>(r) * v.row_step;
            for (std::size_t l = 0; l < kChunk; ++l) d[l][r] = src[l];
        }
        return {dst, v.rows, v.cols};
    }
    for (std::size_t r = 0; r < v.rows; ++r) {
        const double* src = v.data + static_cast<std::ptrdiff_t>(r) * v.row_step;
        // Column l starts at l * rows: with 3 rows, row 2 of column 1 lands at dst[5].
        for (std::size_t l = 0; l < v.cols; ++l) dst[l * v.rows + r] = src[static_cast<std::ptrdiff_t>(l) * v.col_step];
    }
    return {dst, v.rows, v.cols};
}

}  // namespace rq::core::rolling
