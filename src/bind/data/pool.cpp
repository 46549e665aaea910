// The small pool that reads feeds ahead of their derivation.
#include "bind/data/data.h"
#include "bind/interpreter_lock.h"
#include "core/common/threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rq::bind::data {

namespace core = rq::core::data;

namespace {

// Reads a thread may finish ahead of the consumer; bounds the raw series held at once.
constexpr std::size_t kReadsAheadPerThread = 2;

}  // namespace

struct ReadPool::Impl {
    std::size_t n;
    Job job;
    // Set once in the constructor and read-only afterwards. With 3 workers it is 8, so reads 0 to
    // 7 may start before the first take, and take(0) lets read 8 start.
    std::size_t window = 0;
    std::mutex m;
    std::condition_variable cv;
    // Both change only under m: next is the lowest index not yet claimed, taken is one past the
    // highest index consumed.
    std::size_t next = 0, taken = 0;
    bool cancel = false;
    std::vector<std::optional<FeedRead>> results;
    std::vector<std::exception_ptr> errors;
    std::vector<std::uint8_t> done;
    std::vector<std::thread> threads;

    Impl(std::size_t n_, Job job_) : n(n_), job(std::move(job_)) {
        results.resize(n);
        errors.resize(n);
        done.assign(n, 0);
        // one read per thread at least, within the process's thread budget
        const std::size_t workers = n == 0 ? 0 : rq::core::common::threads_for(n, 1, n);
        window = kReadsAheadPerThread * (workers + 1);
        // Started last, because a worker uses the window and the result slots at once.
        for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
    }

    RQ_CATCHES_THREAD_EXIT void work() {
        const StayAtExit stays;
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return cancel || next >= n || next < taken + window; });
                if (cancel || next >= n) return;
                i = next++;
            }
            std::optional<FeedRead> r;
            std::exception_ptr e;
            try {
                // Runs without m held, so reads overlap and a slow one does not block take.
                r = job(i);
            } catch (ThreadExit&) {
                throw;
            } catch (...) {
                e = std::current_exception();
            }
            {
                std::lock_guard lock(m);
                results[i] = std::move(r);
                errors[i] = e;
                done[i] = 1;
            }
            // Workers and consumers wait on the same condition variable, so waking just one could
            // pick a thread that cannot proceed.
            cv.notify_all();
        }
    }

    // A read already running is finished, not interrupted, before its join returns.
    void stop() {
        {
            std::lock_guard lock(m);
            cancel = true;
        }
        cv.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
    }
};

ReadPool::ReadPool(std::size_t n, Job job) : impl_(std::make_unique<Impl>(n, std::move(job))) {}

ReadPool::~ReadPool() { impl_->stop(); }

// Take each index once, since its result is moved out, and keep i below taken + window, or the
// wait depends on another take.
FeedRead ReadPool::take(std::size_t i) {
    std::unique_lock lock(impl_->m);
    impl_->cv.wait(lock, [&] { return impl_->done[i] != 0; });
    // Advanced before the rethrow, so a failed read frees its place in the window too.
    impl_->taken = std::max(impl_->taken, i + 1);
    impl_->cv.notify_all();
    if (impl_->errors[i]) std::rethrow_exception(impl_->errors[i]);
    FeedRead r = std::move(*impl_->results[i]);
    impl_->results[i].reset();
    return r;
}

}  // namespace rq::bind::data
