#include "core/common/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace rq::core::common {

namespace {

std::atomic<std::size_t> g_budget{0};  // 0: every core
// Single-column chunks per thread at the end of a layout: the threads' speeds differ, and the
// wait for the slowest is then about one column's work instead of one wide chunk's.
constexpr std::size_t kSingleColumnsPerThread = 2;
// The threads a call may use while this thread runs one of several blocks of run_blocks
// (0: not inside such a block).
thread_local std::size_t t_block_share = 0;

// Gives the current thread its share of the budget of a call split into `blocks` blocks,
// for the guard's lifetime.
class BlockShare {
public:
    BlockShare(std::size_t budget, std::size_t blocks) : before_(t_block_share) {
        t_block_share = std::max<std::size_t>(1, budget / blocks);
    }
    ~BlockShare() { t_block_share = before_; }
    BlockShare(const BlockShare&) = delete;
    BlockShare& operator=(const BlockShare&) = delete;

private:
    std::size_t before_;
};

}  // namespace

// The cores this process may run on: a container's cpuset or `taskset` can allow fewer than
// the machine has, and threads beyond them only take turns. Read once: every call asks.
namespace {

std::size_t allowed_cores() {
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(CPU_COUNT(&allowed)));
    }
#endif
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t core_count() {
    static const std::size_t cores = allowed_cores();
    return cores;
}

std::size_t thread_budget() {
    if (t_block_share != 0) return t_block_share;
    const std::size_t set = g_budget.load(std::memory_order_relaxed);
    return set == 0 ? core_count() : set;
}

void set_thread_budget(std::size_t threads) { g_budget.store(threads, std::memory_order_relaxed); }

std::size_t worker_thread_budget(std::size_t workers) {
    return std::max<std::size_t>(1, core_count() / std::max<std::size_t>(1, workers));
}

std::size_t threads_for(std::size_t work, std::size_t min_per_thread, std::size_t parts) {
    const std::size_t by_size = std::max<std::size_t>(1, work / std::max<std::size_t>(1, min_per_thread));
    return std::max<std::size_t>(1, std::min({thread_budget(), by_size, parts}));
}

std::vector<std::size_t> column_chunks(std::size_t cols, std::size_t threads, std::size_t widest) {
    widest = std::max<std::size_t>(1, widest);
    const std::size_t single = threads > 1 ? std::min(cols, kSingleColumnsPerThread * threads) : 0;
    std::vector<std::size_t> starts{0};
    while (starts.back() < cols - single) starts.push_back(std::min(cols - single, starts.back() + widest));
    while (starts.back() < cols) starts.push_back(starts.back() + 1);
    if (starts.size() == 1) starts.push_back(0);  // no columns: one chunk without them
    return starts;
}

void run_blocks(std::size_t count, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& fn) {
    threads = std::max<std::size_t>(1, std::min(threads, count));
    if (threads == 1) {
        fn(0, count);
        return;
    }
    std::vector<std::exception_ptr> errors(threads);
    const std::size_t budget = thread_budget();
    auto block = [&](std::size_t w) {
        const BlockShare share(budget, threads);
        try {
            fn(count * w / threads, count * (w + 1) / threads);
        } catch (...) {
            errors[w] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    std::size_t started = 0;
    try {
        for (; started + 1 < threads; ++started) pool.emplace_back(block, started);
    } catch (const std::system_error&) {
        // no thread to be had: the blocks not handed out run here
    }
    for (std::size_t w = started; w < threads; ++w) block(w);
    for (auto& t : pool) t.join();
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

void run_claimed(std::size_t items, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& fn) {
    threads = std::max<std::size_t>(1, std::min(threads, items));
    std::atomic<std::size_t> next{0};
    run_blocks(threads, threads, [&](std::size_t worker, std::size_t) {
        for (std::size_t item = next.fetch_add(1); item < items; item = next.fetch_add(1)) fn(worker, item);
    });
}

}  // namespace rq::core::common
