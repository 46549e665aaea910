#include "core/label/column_blocks.h"

#include "core/common/threads.h"

namespace rq::core::label {

namespace {

constexpr std::size_t kCellsPerThread = 1 << 18;  // below this a thread costs more than it saves

}  // namespace

void for_column_blocks(std::size_t rows, std::size_t cols, const std::function<void(std::size_t, std::size_t)>& fn) {
    common::run_blocks(cols, common::threads_for(rows * cols, kCellsPerThread, cols), fn);
}

}  // namespace rq::core::label
