#include "bind/interpreter_lock.h"

#include <chrono>
#include <thread>

namespace rq::bind {

void stay_until_exit() {
    constexpr std::chrono::hours kNap{1};
    for (;;) std::this_thread::sleep_for(kNap);
}

}  // namespace rq::bind
