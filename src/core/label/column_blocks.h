// The symbols of a table are independent in every per-symbol step: large tables are
// split into contiguous blocks of columns, one thread each.
#pragma once

#include <cstddef>
#include <functional>

namespace rq::core::label {

// Runs fn(begin, end) over blocks covering the columns [0, cols); tables below a size
// worth a thread run on the calling thread. The first exception of a block is rethrown
// after every block has finished.
void for_column_blocks(std::size_t rows, std::size_t cols, const std::function<void(std::size_t, std::size_t)>& fn);

}  // namespace rq::core::label
