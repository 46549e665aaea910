// Column-major float64 tables as the rolling engine sees them.
#pragma once

#include <cstddef>
#include <vector>

namespace rq::core::rolling {

struct ConstTable {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;

    const double* column(std::size_t j) const { return data + j * rows; }
    bool empty() const { return data == nullptr; }
};

// Caller-owned output buffer.
struct OutTable {
    double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;

    double* column(std::size_t j) const { return data + j * rows; }
};

struct Table {
    std::vector<double> data;
    std::size_t rows = 0;
    std::size_t cols = 0;

    Table() = default;
    Table(std::size_t r, std::size_t c) : data(r * c), rows(r), cols(c) {}
    double* column(std::size_t j) { return data.data() + j * rows; }
    ConstTable view() const { return {data.data(), rows, cols}; }
    OutTable out() { return {data.data(), rows, cols}; }
};

}  // namespace rq::core::rolling
