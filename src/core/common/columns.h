// The one view of a float64 table the core passes around: column-major, each column's
// rows contiguous, columns `stride` values apart (the rows of a longer table's columns
// when the view covers only their first rows). Views never own their values.
#pragma once

#include <cstddef>

namespace rq::core::common {

template <class T>
struct Columns {
    T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t stride = 0;  // values from the start of one column to the next

    Columns() = default;
    Columns(T* d, std::size_t r, std::size_t c) : data(d), rows(r), cols(c), stride(r) {}
    Columns(T* d, std::size_t r, std::size_t c, std::size_t s) : data(d), rows(r), cols(c), stride(s) {}
    // A writable view reads as a read-only one.
    operator Columns<const T>() const { return {data, rows, cols, stride}; }

    T* column(std::size_t j) const { return data + j * stride; }
    bool empty() const { return data == nullptr; }
    // Columns j0 .. j0 + n - 1.
    Columns block(std::size_t j0, std::size_t n) const { return {column(j0), rows, n, stride}; }
};

using ConstColumns = Columns<const double>;
using OutColumns = Columns<double>;

}  // namespace rq::core::common
