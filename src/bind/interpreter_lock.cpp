#include "bind/interpreter_lock.h"

#include <chrono>
#include <pthread.h>
#include <thread>

// The system's handlers run as a thread ends, registered outside any frame: when a thread is
// ended (pthread_exit), each one whose buffer lies outside the stack still to unwind runs before
// the first frame is unwound. The header no longer declares them; the C library keeps them.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer, int execute);

namespace rq::bind {

void stay_until_exit() {
    constexpr std::chrono::hours kNap{1};
    for (;;) std::this_thread::sleep_for(kNap);
}

namespace {

// The thread's handler, on the heap: a buffer on the stack would run only once the frame
// holding it is reached, after the frames below it are unwound.
thread_local _pthread_cleanup_buffer* registered = nullptr;
thread_local int depth = 0;

void stay(void* /*unused*/) { stay_until_exit(); }

}  // namespace

StayAtExit::StayAtExit() {
    if (depth++ > 0) return;
    registered = new _pthread_cleanup_buffer{};
    _pthread_cleanup_push(registered, stay, nullptr);
}

StayAtExit::~StayAtExit() {
    if (--depth > 0) return;
    _pthread_cleanup_pop(registered, 0);
    delete registered;
    registered = nullptr;
}

}  // namespace rq::bind
