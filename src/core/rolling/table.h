// The owning float64 table of the rolling engine; every other table is a view of the
// core's one column layout (core/common/columns.h).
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

}  // namespace rq::core::rolling
