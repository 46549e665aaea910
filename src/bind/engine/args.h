// Argument conversion of the typed kernels: numpy buffers taken as views of the core
// without copying, and 32-bit integers. Byte strides end here: a buffer whose strides are
// not whole elements, or whose values are not aligned, is copied once.
#pragma once

#include "core/common/view.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

    // The buffer as rows x cols (a 1-d buffer as one column), element strides.
    template <class T>
    core::common::View<const T> view() {
        const auto rows = static_cast<std::size_t>(view_.shape[0]);
        const auto cols = view_.ndim > 1 ? static_cast<std::size_t>(view_.shape[1]) : std::size_t{1};
        const std::ptrdiff_t row_bytes = view_.strides[0];
        const std::ptrdiff_t col_bytes = view_.ndim > 1 ? view_.strides[1] : row_bytes * view_.shape[0];
        const auto elem = static_cast<std::ptrdiff_t>(sizeof(T));
        const char* base = static_cast<const char*>(view_.buf);
        if (reinterpret_cast<std::uintptr_t>(base) % alignof(T) == 0 && row_bytes % elem == 0 &&
            col_bytes % elem == 0) {
            return {reinterpret_cast<const T*>(base), rows, cols, row_bytes / elem, col_bytes / elem};
        }
        copy_.resize((rows * cols * sizeof(T) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
        auto* dst = reinterpret_cast<T*>(copy_.data());
        for (std::size_t j = 0; j < cols; ++j) {
            for (std::size_t i = 0; i < rows; ++i) {
                const char* src =
                    base + static_cast<std::ptrdiff_t>(i) * row_bytes + static_cast<std::ptrdiff_t>(j) * col_bytes;
                std::memcpy(dst + j * rows + i, src, sizeof(T));
            }
        }
        return {dst, rows, cols};
    }

private:
    Py_buffer view_{};
    std::vector<std::max_align_t> copy_;
};

// A C int: TypeError for a non-integer, OverflowError outside 32 bits.
std::int32_t int32_arg(py::handle obj);
// A C double: TypeError for a non-number.
double double_arg(py::handle obj);

}  // namespace rq::bind::engine
