#include "core/parallel/lifeline.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace rq::core::parallel {

int process_handle(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

namespace {

// Waits, through interruptions, until `fd` turns readable or hangs up.
bool await_readable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
        if (poll(&watched, 1, -1) > 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

void signal_when_readable(int fd, int signal) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // the new thread takes the mask of the thread that makes it
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        std::thread([fd, signal] {
            // a descriptor poll cannot watch ends nothing
            if (await_readable(fd)) kill(getpid(), signal);
            close(fd);
        }).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        close(fd);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool signal_when_parent_ends(int parent, int signal) {
    const int handle = process_handle(parent);
    // No such process: the parent ended and was reaped before this process came to watch it, as
    // a worker killed while it starts finds it.
    if (handle < 0 && errno != ESRCH) return false;
    // Opened before this look, the handle names the parent: a process is no one's parent once it
    // has ended, and its number is free for another only after that.
    if (handle < 0 || getppid() != parent) {
        if (handle >= 0) close(handle);
        kill(getpid(), signal);
        return true;
    }
    signal_when_readable(handle, signal);
    return true;
}

bool main_thread_ended(int pid) {
    // The state follows the command's name, which may hold spaces and parentheses: it is the
    // field after the last ')'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;  // no process file system: the caller's other signs tell
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
    const char state = line[name_end + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace rq::core::parallel
