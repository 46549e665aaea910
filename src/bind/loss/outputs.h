// Output arrays of the custom objectives. LightGBM drops each iteration's gradient and
// hessian before it asks for the next, so their buffers are kept for reuse instead of
// going back to the system, to be faulted in again page by page on the next call.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>

namespace py = pybind11;

namespace rq::bind {

// Uninitialised float64 arrays: n values, or rows x cols in column-major order.
py::array_t<double> recycled_vector(std::size_t n);
py::array_t<double, py::array::f_style> recycled_matrix(std::size_t rows, std::size_t cols);

}  // namespace rq::bind
