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
// Set while this thread runs one of several blocks of run_blocks.
thread_local bool t_in_block = false;

// Marks the current thread as running a block beside others, for the guard's lifetime.
class InBlock {
public:
    InBlock() : before_(t_in_block) { t_in_block = true; }
    ~InBlock() { t_in_block = before_; }
    InBlock(const InBlock&) = delete;
    InBlock& operator=(const InBlock&) = delete;

private:
    bool before_;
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
    const std::size_t set = g_budget.load(std::memory_order_relaxed);
    return set == 0 ? core_count() : set;
}

void set_thread_budget(std::size_t threads) { g_budget.store(threads, std::memory_order_relaxed); }

std::size_t worker_thread_budget(std::size_t n_jobs) {
    return std::max<std::size_t>(1, core_count() / std::max<std::size_t>(1, n_jobs));
}

std::size_t threads_for(std::size_t work, std::size_t min_per_thread, std::size_t parts) {
    if (t_in_block) return 1;
    const std::size_t by_size = std::max<std::size_t>(1, work / std::max<std::size_t>(1, min_per_thread));
    return std::max<std::size_t>(1, std::min({thread_budget(), by_size, parts}));
}

void run_blocks(std::size_t count, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& fn) {
    threads = std::max<std::size_t>(1, std::min(threads, count));
    if (threads == 1) {
        fn(0, count);
        return;
    }
    std::vector<std::exception_ptr> errors(threads);
    auto block = [&](std::size_t w) {
        const InBlock marked;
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

}  // namespace rq::core::common
