#include "core/parallel/started_workers.h"

#include "core/parallel/lifeline.h"

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rq::core::parallel {

namespace {

// A signal through a process handle reaches that process alone, never one that took its number.
void kill_by_handle(int handle) {
#ifdef SYS_pidfd_send_signal
    syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
#else
    (void)handle;
#endif
}

bool has_ended(int handle) {
    pollfd watched{handle, POLLIN, 0};
    return poll(&watched, 1, 0) > 0;
}

}  // namespace

void StartedWorkers::forget_if_forked() {
    if (owner_ == getpid()) return;
    for (const int handle : handles_) close(handle);
    handles_.clear();
    ended_ = false;
    owner_ = getpid();
}

void StartedWorkers::drop_ended() {
    const auto ended = std::partition(handles_.begin(), handles_.end(), [](int h) { return !has_ended(h); });
    for (auto it = ended; it != handles_.end(); ++it) close(*it);
    handles_.erase(ended, handles_.end());
}

bool StartedWorkers::admit(int pid) {
    const std::lock_guard lock(mutex_);
    forget_if_forked();
    if (ended_) {
        kill(pid, SIGKILL);  // an unreaped child: its number is still its own
        return false;
    }
    drop_ended();
    // without process handles the exit leaves the worker to its own end with this process
    if (const int handle = process_handle(pid); handle >= 0) handles_.push_back(handle);
    return true;
}

void StartedWorkers::end_all() {
    const std::lock_guard lock(mutex_);
    forget_if_forked();
    ended_ = true;
    for (const int handle : handles_) {
        kill_by_handle(handle);
        close(handle);
    }
    handles_.clear();
}

}  // namespace rq::core::parallel
