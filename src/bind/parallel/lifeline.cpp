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
        watching_process() = getpid();
        return;
    }
    // joblib's own workers, which it starts as the run's children without such a pipe, watch
    // their parent; a system without process handles leaves them to joblib's idle time
    end_with_parent(py::cast<int>(run_pid), signal);
}

void end_with_parent(int run_pid, int signal) {
    if (watching_process() == getpid()) return;
    if (core::parallel::signal_when_parent_ends(run_pid, signal)) watching_process() = getpid();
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

namespace {

void set_sigint(int how) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(how, &interrupt, nullptr);
}

}  // namespace

void let_sigint_in() { set_sigint(SIG_UNBLOCK); }

SigintInTaskOnly::SigintInTaskOnly(bool in_worker) : in_worker_(in_worker) {
    if (in_worker_) set_sigint(SIG_UNBLOCK);
}

SigintInTaskOnly::~SigintInTaskOnly() {
    if (in_worker_) set_sigint(SIG_BLOCK);
}

namespace {

// SIGTERM in the process manager. Once it serves, its serving stops as at a shutdown: its wait
// ends, and its exit removes its socket's folder. Before, it ends there quietly (SystemExit, which
// the interpreter's processes end on without a word). Later ones are ignored: one that came once its
// serving had stopped would break into the process's own end.
void end_serving(py::handle /*signal_number*/, py::handle /*frame*/) {
    py::module_ signal = py::module_::import("signal");
    signal.attr("signal")(py::int_(SIGTERM), signal.attr("SIG_IGN"));
    py::object current = py::module_::import("multiprocessing").attr("current_process")();
    py::object server = py::getattr(current, "_manager_server", py::none());
    if (server.is_none()) {
        PyErr_SetNone(PyExc_SystemExit);
        throw py::error_already_set();
    }
    server.attr("stop_event").attr("set")();
}

// `context` whose processes are daemonic. The interpreter's exit stops a daemonic child (SIGTERM)
// rather than wait for it: an exit that begins while a run in a daemon thread starts its manager,
// before the manager's shutdown is registered, would otherwise wait for a manager that ends only
// with this process.
py::object with_daemonic_processes(py::object context) {
    py::cpp_function process([context](py::args args, py::kwargs kwargs) {
        py::object child = context.attr("Process")(*args, **kwargs);
        child.attr("daemon") = true;
        return child;
    });
    return py::module_::import("types").attr("SimpleNamespace")(py::arg("Process") = process);
}

}  // namespace

void serve_run(py::handle run_pid) {
    py::module_ signal = py::module_::import("signal");
    // The handler replaces itself, and the interpreter calls a handler without holding it: the
    // process keeps one reference for good, or the replacement would free it while it runs.
    signal.attr("signal")(py::int_(SIGTERM), py::cpp_function(&end_serving).release());
    // a terminal's Ctrl-C reaches the whole group: the manager serves the run until the run ends it
    signal.attr("signal")(py::int_(SIGINT), signal.attr("SIG_IGN"));
    end_with_run(run_pid, SIGTERM);
}

// The manager is forked apart from the main thread (run_apart). The interpreter runs fork handlers
// of its own around a fork, in the forking thread, and drops what they raise: a signal handler of
// the script's that raised in them (sys.exit in a SIGALRM handler) would be lost, and the run
// would go on. A manager started for a run that a handler ended meanwhile is shut down.
py::object start_manager() {
    py::object context = with_daemonic_processes(py::module_::import("multiprocessing").attr("get_context")());
    py::object manager = py::module_::import("multiprocessing.managers").attr("SyncManager")(py::arg("ctx") = context);
    py::object run_pid = root_global("os").attr("getpid")();
    py::cpp_function start([manager, run_pid] {
        return with_sigint_held(py::cpp_function(
            [manager, run_pid] { manager.attr("start")(calls::serve_run_function(), py::make_tuple(run_pid)); }));
    });
    run_apart(start, {}, [manager](py::handle) { manager.attr("shutdown")(); });
    return manager;
}

}  // namespace rq::bind::parallel
