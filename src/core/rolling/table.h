// The owning float64 table of the rolling engine; every other table is a view of the
// core's one column layout (core/common/columns.h), except the statistics' inputs, which
// may also be row-major.
#pragma once

#include "core/common/columns.h"

#include <cstddef>
#include <vector>

namespace rq::core::rolling {

using common::ConstColumns;
using common::OutColumns;

struct Table {
    std::vector<double> data;
    std::size_t rows = 0;
    std::size_t cols = 0;

    Table() = default;
    Table(std::size_t r, std::size_t c) : data(r * c), rows(r), cols(c) {}
    double* column(std::size_t j) { return data.data() + j * rows; }
    ConstColumns view() const { return {data.data(), rows, cols}; }
    OutColumns out() { return {data.data(), rows, cols}; }
};

// A read-only input table in either layout: value (r, j) at data[r * row_step + j * col_step].
// Column-major tables (row_step 1) are the core's column view; row-major ones (as a table
// built from a 2-d array row by row is) are read a few columns at a time, never copied whole.
struct InColumns {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t row_step = 1;
    std::size_t col_step = 0;

    InColumns() = default;
    InColumns(ConstColumns c) : data(c.data), rows(c.rows), cols(c.cols), row_step(1), col_step(c.stride) {}
    InColumns(OutColumns c) : InColumns(ConstColumns(c)) {}
    InColumns(const double* d, std::size_t r, std::size_t c, std::size_t rs, std::size_t cs)
        : data(d), rows(r), cols(c), row_step(rs), col_step(cs) {}
    // Rows of `c` values each, one after the other.
    static InColumns row_major(const double* d, std::size_t r, std::size_t c) { return {d, r, c, c, 1}; }

    bool empty() const { return data == nullptr; }
    bool column_major() const { return row_step == 1; }
    // Columns j0 .. j0 + n - 1.
    InColumns block(std::size_t j0, std::size_t n) const {
        return {data == nullptr ? nullptr : data + j0 * col_step, rows, n, row_step, col_step};
    }
    // The column view of a column-major table.
    ConstColumns columns() const { return {data, rows, cols, col_step}; }
};

// The column view of `v`: the table itself when column-major, else its values gathered,
// row by row, into `dst` (room for v.rows * v.cols values). Callers gather a few columns
// at a time, so that each row's values are read together.
ConstColumns gather_columns(InColumns v, double* dst);

}  // namespace rq::core::rolling
