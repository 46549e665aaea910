// Column-major (rows x symbols) buffers of the label pipeline. Targets are held as row
// positions of the day's path, never as timestamps, so every lookup is an index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rq::core::label {

using Pos = std::int64_t;

// A read-only column-major block owned elsewhere (a numpy buffer).
template <class T>
struct View {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;

    const T* column(std::size_t j) const { return data + j * rows; }
    T at(std::size_t i, std::size_t j) const { return data[j * rows + i]; }
};

template <class T>
struct Table {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<T> values;

    Table() = default;
    Table(std::size_t r, std::size_t c, T fill = T{}) : rows(r), cols(c), values(r * c, fill) {}

    T* column(std::size_t j) { return values.data() + j * rows; }
    const T* column(std::size_t j) const { return values.data() + j * rows; }
    T& at(std::size_t i, std::size_t j) { return values[j * rows + i]; }
    T at(std::size_t i, std::size_t j) const { return values[j * rows + i]; }
    View<T> view() const { return {values.data(), rows, cols}; }

    // The first `n` rows of every column.
    Table head(std::size_t n) const {
        Table out(n, cols);
        for (std::size_t j = 0; j < cols; ++j) {
            const T* src = column(j);
            std::copy(src, src + n, out.column(j));
        }
        return out;
    }
};

using Flags = Table<std::uint8_t>;
using Targets = Table<Pos>;
using Values = Table<double>;

}  // namespace rq::core::label
