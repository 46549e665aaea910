// Read-only views of strided buffers (any byte strides, possibly unaligned), as the
// array library hands them over without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rq::core::engine {

template <class T>
struct StridedVector {
    const char* data = nullptr;
    std::ptrdiff_t stride = sizeof(T);  // bytes
    std::int32_t size = 0;

    T operator[](std::ptrdiff_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof(T));
        return v;
    }
};

template <class T>
struct StridedMatrix {
    const char* data = nullptr;
    std::ptrdiff_t row_stride = 0;  // bytes
    std::ptrdiff_t col_stride = 0;  // bytes
    std::int32_t rows = 0;
    std::int32_t cols = 0;

    T operator()(std::ptrdiff_t r, std::ptrdiff_t c) const {
        T v;
        std::memcpy(&v, data + r * row_stride + c * col_stride, sizeof(T));
        return v;
    }
};

}  // namespace rq::core::engine
