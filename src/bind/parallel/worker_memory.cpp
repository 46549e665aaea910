// How the run's own worker processes keep the memory their dates free, and give it back once
// idle. Each date allocates its tables anew (the raw map, the features, the labels, the long
// table); with the allocator's defaults, large blocks go back to the system when freed and the
// next date faults them in again, every page zeroed by the kernel. A worker of the run's own pool
// serves nothing but the run's dates, so while it has dates its allocator keeps them: blocks up to
// the largest its heap takes come from the heap, freed memory stays there, and one arena holds it,
// so that every thread reuses the blocks any other freed (with two, a worker at 100 symbols grew
// past 2 GiB over a month of dates, each arena keeping what its threads once held).
//
// The settings are made in the worker as it starts (the pool's own initializer), before it starts
// a thread, and not through the C library's tunables in its environment, which every program a
// task starts would inherit. The caller's own tunables, which the worker inherits, win: a setting
// they name is left as they made it. The caller's own process (one job) and the workers of a
// backend the caller chose keep their allocator as it is.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/parallel/parallel.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace rq::bind::parallel {

namespace {

// The largest block the heap takes (larger ones are always mapped on their own; the allocator's
// own upper bound), the freed memory kept (all a worker ever holds) and the arenas.
constexpr int kHeapBlockBytes = 32 << 20;
constexpr int kKeptFreeBytes = INT_MAX;
constexpr int kArenas = 1;
// How long a worker keeps what its dates hold once it has no task: a loop's next part, started at
// once, finds the days its first dates read still parsed; an idle worker gives it back.
constexpr auto kIdleBeforeGivingBack = std::chrono::seconds(2);

struct AllocatorSetting {
    int option;
    int value;
    std::string_view tunable;  // its name among the C library's tunables
};
constexpr AllocatorSetting kKeptMemory[] = {
    {M_MMAP_THRESHOLD, kHeapBlockBytes, "glibc.malloc.mmap_threshold"},
    {M_TRIM_THRESHOLD, kKeptFreeBytes, "glibc.malloc.trim_threshold"},
    {M_ARENA_MAX, kArenas, "glibc.malloc.arena_max"},
};

// Whether the tunables text ("name=value:name=value") sets `name`.
bool names_tunable(std::string_view tunables, std::string_view name) {
    for (std::size_t start = 0; start <= tunables.size();) {
        std::size_t end = tunables.find(':', start);
        if (end == std::string_view::npos) end = tunables.size();
        const std::string_view entry = tunables.substr(start, end - start);
        if (entry.substr(0, entry.find('=')) == name) return true;
        start = end + 1;
    }
    return false;
}

// The process that started as a worker of the run's own pool: a process it forks is none.
pid_t& own_pool_worker() {
    static pid_t worker = 0;
    return worker;
}

bool in_own_pool_worker() { return own_pool_worker() == getpid(); }

// What the worker holds for its next dates: the date's own objects that only the collector frees,
// the day files kept parsed, then the heap's free pages. With the interpreter's lock.
void give_back_memory() {
    py::module_::import("gc").attr("collect")();
    calls::forget_day_reads();
    const py::gil_scoped_release unlocked;
    malloc_trim(0);
}

// Whether the worker has a task, watched by a thread of its own that gives the memory back once
// the worker has had none for kIdleBeforeGivingBack. Never destroyed: the thread outlives it.
class IdleWatch {
public:
    void task_started() {
        const std::lock_guard lock(m_);
        busy_ = true;
        ++tasks_;
    }
    void task_ended() {
        const std::lock_guard lock(m_);
        busy_ = false;
        held_ = true;
        if (!watching_) {
            try {
                std::thread([this] { watch(); }).detach();
                watching_ = true;
            } catch (const std::system_error&) {  // no thread to spare: the worker keeps what it holds
            }
        }
        changed_.notify_one();
    }

private:
    void watch() {
        std::unique_lock lock(m_);
        for (;;) {
            changed_.wait(lock, [this] { return !busy_ && held_; });
            const std::uint64_t seen = tasks_;
            if (changed_.wait_for(lock, kIdleBeforeGivingBack, [&] { return tasks_ != seen; })) continue;
            held_ = false;
            lock.unlock();
            {
                const py::gil_scoped_acquire locked;
                try {
                    give_back_memory();
                } catch (py::error_already_set& e) {
                    e.discard_as_unraisable("giving back an idle worker's memory");
                }
            }
            lock.lock();
        }
    }

    std::mutex m_;
    std::condition_variable changed_;
    std::uint64_t tasks_ = 0;
    bool busy_ = false;
    bool held_ = false;  // memory of a task not given back yet
    bool watching_ = false;
};

IdleWatch& idle_watch() {
    static auto* watch = new IdleWatch();
    return *watch;
}

}  // namespace

void keep_freed_memory() {
    own_pool_worker() = getpid();
    const char* callers = std::getenv("GLIBC_TUNABLES");
    for (const AllocatorSetting& s : kKeptMemory) {
        if (callers == nullptr || !names_tunable(callers, s.tunable)) mallopt(s.option, s.value);
    }
}

WorkerTask::WorkerTask() : watched_(in_own_pool_worker()) {
    if (watched_) idle_watch().task_started();
}

WorkerTask::~WorkerTask() {
    if (watched_) idle_watch().task_ended();
}

}  // namespace rq::bind::parallel
