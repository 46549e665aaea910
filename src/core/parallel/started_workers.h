// The worker processes this process started, held by their process handles, so that its exit
// ends each one at once: one still starting would otherwise read what the exit has already
// removed (its pool's semaphores) and report that as a failure of its own.
#pragma once

#include <mutex>
#include <vector>

namespace rq::core::parallel {

class StartedWorkers {
public:
    // Whether the child `pid`, just started and not yet reaped, may go on with its start: false,
    // the child killed, once this process's exit has ended the workers.
    bool admit(int pid);

    // Kills every worker admitted that is still alive; none is admitted after.
    void end_all();

private:
    // A forked child's copy names its parent's workers, which are none of its own.
    void forget_if_forked();
    // The handles of workers that have ended let go.
    void drop_ended();

    std::mutex mutex_;
    int owner_ = 0;
    bool ended_ = false;
    std::vector<int> handles_;
};

}  // namespace rq::core::parallel
