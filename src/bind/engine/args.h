// Argument conversion of the typed kernels: numpy buffers taken as strided views
// without copying, and 32-bit integers.
#pragma once

#include "core/engine/strided.h"

#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;

namespace rq::bind::engine {

enum class Elem { Float64, Int64 };

// Holds a buffer of the host's buffer protocol for the length of a call.
class Buffer {
public:
    // TypeError without the buffer interface (None included); ValueError for another
    // element type or number of dimensions; OverflowError beyond 32-bit sizes.
    Buffer(py::handle obj, const char* name, Elem elem, int ndim);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    template <class T>
    core::engine::StridedVector<T> vector() const {
        return {static_cast<const char*>(view_.buf), view_.strides[0], static_cast<std::int32_t>(view_.shape[0])};
    }
    template <class T>
    core::engine::StridedMatrix<T> matrix() const {
        return {static_cast<const char*>(view_.buf), view_.strides[0], view_.strides[1],
                static_cast<std::int32_t>(view_.shape[0]), static_cast<std::int32_t>(view_.shape[1])};
    }

private:
    Py_buffer view_{};
};

// A C int: TypeError for a non-integer, OverflowError outside 32 bits.
std::int32_t int32_arg(py::handle obj);
// A C double: TypeError for a non-number.
double double_arg(py::handle obj);

}  // namespace rq::bind::engine
