// The one rule for how many threads a call may spread its work over: every core for a
// call made in the caller's own process; a worker process of the dataset pipeline sets
// its share (max(1, cores / workers)) once, so that the run's workers (n_jobs, lowered
// to the number of dates) never ask for more threads than the machine has.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace rq::core::common {

// Cores of the machine (at least 1).
std::size_t core_count();
// Threads a call may use: the budget set for this process, else every core; inside one of
// several blocks of `run_blocks`, that block's share of it.
std::size_t thread_budget();
// Sets this process's budget; 0 gives every core back.
void set_thread_budget(std::size_t threads);
// The budget of one of `workers` worker processes: max(1, cores / workers).
std::size_t worker_thread_budget(std::size_t workers);

// Threads worth starting for `work` units when each should get at least `min_per_thread`
// of them, within the budget and never more than `parts` (the pieces the work splits into).
std::size_t threads_for(std::size_t work, std::size_t min_per_thread, std::size_t parts);

// Column chunks of `cols` columns for `threads` threads that each take the next chunk when
// done with one: `widest` columns each, then, with several threads, a few single columns
// per thread to share out the end of the work. Chunk c spans columns [starts[c],
// starts[c + 1]); a table without columns has one chunk, without them.
std::vector<std::size_t> column_chunks(std::size_t cols, std::size_t threads, std::size_t widest);

// Runs fn(begin, end) over `threads` contiguous blocks covering [0, count), the last one
// on the calling thread. When there are several, the calls each block makes share the
// budget: max(1, budget / threads) threads each. The first exception of a block is
// rethrown after every block has finished.
void run_blocks(std::size_t count, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& fn);

// Runs fn(worker, item) for every item of [0, items) on `threads` threads (run_blocks's
// rule), each taking the next item when done with one; `worker` < threads names the thread,
// for scratch of its own.
void run_claimed(std::size_t items, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& fn);

}  // namespace rq::core::common
