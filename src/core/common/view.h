// The view of a table the core passes around, and a table that owns its values.
//
// A view never owns its values: cell (i, j) is data[i * row_step + j * col_step], strides
// counted in elements. Column-major (row_step 1) is the core's layout and its fast path:
// each column's rows are contiguous from column(j). Row-major tables (as a frame built
// from a 2-d array row by row is) are read through the same view, never copied whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace rq::core::common {

template <class T>
struct View {
    T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_step = 1;
    std::ptrdiff_t col_step = 0;

    View() = default;
    // Column-major, columns `rows` values apart.
    View(T* d, std::size_t r, std::size_t c) : View(d, r, c, 1, static_cast<std::ptrdiff_t>(r)) {}
    View(T* d, std::size_t r, std::size_t c, std::ptrdiff_t rs, std::ptrdiff_t cs)
        : data(d), rows(r), cols(c), row_step(rs), col_step(cs) {}
    // Column-major, columns `stride` values apart (the first rows of a longer table's columns).
    static View column_major(T* d, std::size_t r, std::size_t c, std::size_t stride) {
        return {d, r, c, 1, static_cast<std::ptrdiff_t>(stride)};
    }
    // Rows of `c` values each, one after the other.
    static View row_major(T* d, std::size_t r, std::size_t c) { return {d, r, c, static_cast<std::ptrdiff_t>(c), 1}; }

    // A writable view reads as a read-only one.
    template <class U = T, class = std::enable_if_t<!std::is_const_v<U>>>
    operator View<const U>() const {
        return {data, rows, cols, row_step, col_step};
    }

    bool empty() const { return data == nullptr; }
    bool column_major() const { return row_step == 1; }
    std::size_t size() const { return rows * cols; }

    T& at(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_step + static_cast<std::ptrdiff_t>(j) * col_step];
    }
    // The first cell of column j; its rows are contiguous when column_major().
    T* column(std::size_t j) const { return data + static_cast<std::ptrdiff_t>(j) * col_step; }
    // Columns j0 .. j0 + n - 1.
    View block(std::size_t j0, std::size_t n) const {
        return {data == nullptr ? nullptr : column(j0), rows, n, row_step, col_step};
    }
};

using ConstView = View<const double>;
using OutView = View<double>;

// A rows x cols table owning its values, column-major with columns `rows` values apart.
template <class T>
struct Matrix {
    std::vector<T> data;
    std::size_t rows = 0;
    std::size_t cols = 0;

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c, T fill = T{}) : data(r * c, fill), rows(r), cols(c) {}

    T* column(std::size_t j) { return data.data() + j * rows; }
    const T* column(std::size_t j) const { return data.data() + j * rows; }
    T& at(std::size_t i, std::size_t j) { return data[j * rows + i]; }
    T at(std::size_t i, std::size_t j) const { return data[j * rows + i]; }
    bool empty() const { return data.empty(); }
    View<const T> view() const { return {data.data(), rows, cols}; }
    View<T> out() { return {data.data(), rows, cols}; }

    // The first `n` rows of every column.
    Matrix head(std::size_t n) const {
        Matrix out(n, cols);
        for (std::size_t j = 0; j < cols; ++j) std::copy(column(j), column(j) + n, out.column(j));
        return out;
    }
};

}  // namespace rq::core::common
