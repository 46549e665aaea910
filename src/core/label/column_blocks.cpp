#include "core/label/column_blocks.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace rq::core::label {

namespace {

constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kCellsPerThread = 1 << 18;  // below this a thread costs more than it saves

}  // namespace

void for_column_blocks(std::size_t rows, std::size_t cols, const std::function<void(std::size_t, std::size_t)>& fn) {
    const std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t by_size = std::max<std::size_t>(1, rows * cols / kCellsPerThread);
    const std::size_t workers = std::min({hw, kMaxThreads, cols, by_size});
    if (workers <= 1) {
        fn(0, cols);
        return;
    }
    std::vector<std::exception_ptr> errors(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        const std::size_t begin = cols * w / workers, end = cols * (w + 1) / workers;
        threads.emplace_back([&, w, begin, end] {
            try {
                fn(begin, end);
            } catch (...) {
                errors[w] = std::current_exception();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace rq::core::label
