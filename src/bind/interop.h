// numpy / pandas at the boundary: C++-owned column-major buffers handed to numpy and
// pandas without copies, and read-only column-major views of incoming tables.
#pragma once

#include "core/common/view.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace py = pybind11;

namespace rq::bind {

// `obj` as a C- or F-contiguous array of T, converted and copied only when it is not one
// already; the conversion's error is raised as it is.
template <class T, int Order>
py::array_t<T, Order | py::array::forcecast> contiguous_array(py::handle obj) {
    auto arr = py::array_t<T, Order | py::array::forcecast>::ensure(obj);
    if (!arr) throw py::error_already_set();
    return arr;
}
template <class T>
auto c_array(py::handle obj) {
    return contiguous_array<T, py::array::c_style>(obj);
}
template <class T>
auto f_array(py::handle obj) {
    return contiguous_array<T, py::array::f_style>(obj);
}

// A 1-d float64/int64 array that owns `values` (moved, never copied).
py::array owned_array(std::vector<double>&& values);
py::array owned_array(std::vector<std::int64_t>&& values);

// A (rows, cols) Fortran-ordered float64 array owning `values`, laid out column by column.
py::array owned_matrix(std::vector<double>&& values, std::size_t rows, std::size_t cols);
py::array owned_matrix(std::vector<std::int64_t>&& values, std::size_t rows, std::size_t cols);

// An uninitialised (rows, cols) F-ordered float64 array from numpy's own allocator, for
// results written in place column by column.
py::array_t<double, py::array::f_style> empty_matrix(std::size_t rows, std::size_t cols);

// The same over an uninitialised buffer of at least rows x cols values (filled column by
// column by the caller, so no pass is spent zeroing it).
py::array owned_matrix(std::unique_ptr<double[]>&& values, std::size_t rows, std::size_t cols);

// A DataFrame over `values` (2-d, ideally F-ordered, so that it becomes the single block), no copy.
py::object make_dataframe(py::array values, py::handle index, py::handle columns);

// A DataFrame whose single float64 block is `values` (column-major, rows x cols), no copy.
py::object make_dataframe(std::vector<double>&& values, std::size_t rows, std::size_t cols, py::handle index,
                          py::handle columns);
py::object make_dataframe(std::unique_ptr<double[]>&& values, std::size_t rows, std::size_t cols, py::handle index,
                          py::handle columns);

// A Series over `values`, no copy.
py::object make_series(std::vector<double>&& values, py::handle index, py::handle name);

// `values` (column-major, rows x cols) labelled like `like`: a Series stays a Series of
// the same index and name, a DataFrame a DataFrame of the same index and columns.
py::object make_like(py::handle like, std::vector<double>&& values, std::size_t rows, std::size_t cols);

// A read-only view of a numeric table's (or array's) values, and the object that keeps its
// buffer alive; float64 values unless said otherwise (flags are read as bytes).
template <class T>
struct Held : core::common::View<const T> {
    py::object owner;
};
using HeldView = Held<double>;

// Column-major. Copies only when the values are not already a single F-contiguous float64
// block.
HeldView column_major_values(py::handle obj);

// In the layout the values already have: column-major (its columns as far apart as they lie,
// as in a cut of a longer table's rows) or row-major, as a frame built from a 2-d array row
// by row is. Copies, to column-major, only when the values are neither or not float64.
HeldView table_values(py::handle obj);

// In the values' own strides, whatever they are (a row-major table, a column of a
// row-major block): the one place where a table's byte strides become element strides (the
// engine kernels' buffers aside, engine/args.h). Values that are not float64 are converted;
// values not laid out in whole, aligned float64 elements are copied, row-major. A 1-d array
// is one column.
HeldView strided_values(py::handle obj);

// True when two pandas Index objects are one and the same or equal.
bool same_labels(py::handle a, py::handle b);

// int64 nanosecond values of a DatetimeIndex or integer index (no copy where possible).
std::vector<std::int64_t> index_as_int64(py::handle index);

}  // namespace rq::bind
