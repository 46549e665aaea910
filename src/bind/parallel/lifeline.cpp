// The processes a run starts end with the run's process, however it ends (a kill included): its
// worker processes and its process manager would otherwise wait for work without end.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/parallel/parallel.h"
#include "core/parallel/lifeline.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace rq::bind::parallel {

namespace {

// The process that watches already: a forked child inherits the mark but not the thread.
pid_t& watching_process() {
    static pid_t watching = 0;
    return watching;
}

}  // namespace

void end_with_run(py::handle run_pid, int signal) {
    if (watching_process() == getpid()) return;
    py::object parent = py::module_::import("multiprocessing").attr("parent_process")();
    // a process the run did not start (a cluster's worker) is none of the run's
    if (parent.is_none() || !py::reinterpret_borrow<py::object>(run_pid).equal(parent.attr("pid"))) return;
    py::object sentinel = parent.attr("sentinel");
    if (!sentinel.is_none()) {
        // Started through the interpreter's processes (forked, spawned or by a fork server): a
        // pipe's end whose other end the run's process holds, readable once no process holds it.
        const int fd = fcntl(py::cast<int>(sentinel), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        core::parallel::signal_when_readable(fd, signal);
    } else if (!core::parallel::signal_when_parent_ends(py::cast<int>(run_pid), signal)) {
        // joblib's own workers, which it starts as the run's children without such a pipe, watch
        // their parent; a system without process handles leaves them to joblib's idle time
        return;
    }
    watching_process() = getpid();
}

py::object with_sigint_held(py::handle step) {
    sigset_t interrupt;
    sigset_t before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &before);
    try {
        py::object result = step();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return result;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
}

void let_sigint_in() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

void serve_run(py::handle run_pid) {
    py::module_ signal = py::module_::import("signal");
    signal.attr("signal")(py::int_(SIGTERM), signal.attr("default_int_handler"));
    // a terminal's Ctrl-C reaches the whole group: the manager serves the run until the run ends it
    signal.attr("signal")(py::int_(SIGINT), signal.attr("SIG_IGN"));
    end_with_run(run_pid, SIGTERM);
}

py::object start_manager() {
    py::object context = py::module_::import("multiprocessing").attr("get_context")();
    py::object manager = py::module_::import("multiprocessing.managers").attr("SyncManager")(py::arg("ctx") = context);
    with_sigint_held(py::cpp_function([&manager] {
        manager.attr("start")(calls::serve_run_function(), py::make_tuple(root_global("os").attr("getpid")()));
    }));
    return manager;
}

}  // namespace rq::bind::parallel
