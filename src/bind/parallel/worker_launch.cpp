// How a worker of the run's own pool is started. loky's start runs the new interpreter first and
// only then writes the worker's setup into its pipe: a script that ends between the two (a SIGTERM
// or SIGKILL as its run starts) leaves a worker that reads an empty pipe and prints its EOFError
// to the script's terminal. Here the setup is in the pipe before the worker exists, so a worker
// always has it whole. Its first step, before its interpreter loads anything heavy, ties its end to
// this process's and waits for a word from it, given once the worker is among those this process's
// exit ends: a script's exit removes its pool's semaphores, which a worker still reading its setup
// would miss and report. A worker that gets no word (this process gone, or its exit begun) ends at
// once, quietly, and one whose run's process ends later, at any point of its start, ends with it.
#include "bind/common.h"
#include "bind/function.h"
#include "bind/parallel/parallel.h"
#include "core/parallel/started_workers.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <unistd.h>

namespace rq::bind::parallel {

namespace {

constexpr const char* kLokyBackend = "joblib.externals.loky.backend";

py::object loky_module(const char* name) {
    return py::module_::import((std::string(kLokyBackend) + "." + name).c_str());
}

// Whether `fd`, an empty pipe's writing end, can take `size` bytes at once: its room grown where
// it is too small, up to what the system lets an ordinary user give one pipe.
bool pipe_takes(int fd, std::size_t size) {
    const int room = fcntl(fd, F_GETPIPE_SZ);
    if (room >= 0 && static_cast<std::size_t>(room) >= size) return true;
    if (size > static_cast<std::size_t>(INT32_MAX)) return false;
    return fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size)) >= 0;
}

// All of `bytes` into `fd`, through interruptions; raises the system's error.
void write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                continue;
            }
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The workers this process started, which its exit ends. Never destroyed: the exit handler that
// ends them may run as late as the interpreter's own end.
core::parallel::StartedWorkers& started_workers() {
    static auto* workers = new core::parallel::StartedWorkers();
    return *workers;
}

// The exit handler, registered once in each process that starts workers. The interpreter runs its
// exit handlers last registered first, so it runs before multiprocessing's, which removes the
// pool's semaphores.
void end_workers_at_exit() {
    static pid_t registered = 0;
    if (registered == getpid()) return;
    py::module_::import("atexit").attr("register")(py::cpp_function([] { started_workers().end_all(); }));
    registered = getpid();
}

// The byte that lets a started worker go on.
constexpr char kGo = 1;

// The word to go on, to a worker that may have ended already (killed as it started): its end is
// loky's to report, as for any worker, not its start's.
void tell_go(int fd) {
    ssize_t written = 0;
    do {
        written = write(fd, &kGo, 1);
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno != EPIPE) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

// A worker's first step: its end tied to the run's process `run_pid` (its parent), then a wait
// for the word to go on, on the descriptor `go_fd`. No interpreter call: the step runs before the
// library's module is initialised.
void first_step(int run_pid, int go_fd) {
    try {
        end_with_parent(run_pid, SIGKILL);
    } catch (...) {
        // no thread to watch with: the worker's setup ties it again, later (worker.cpp)
    }
    char word = 0;
    ssize_t got = 0;
    do {
        got = read(go_fd, &word, 1);
    } while (got < 0 && errno == EINTR);
    close(go_fd);
    if (got != 1 || word != kGo) kill(getpid(), SIGKILL);
}

// The worker's command line before loky's own arguments: the first step, then loky's worker as
// `python -m` runs it. The step is the library's own file loaded as a plain shared library: its
// import as a module loads pandas and LightGBM, seconds on a loaded machine, during which the
// worker would not yet know of its run. Arguments: the file, this process's id, the word's pipe.
constexpr const char* kFirstStep =
    "import ctypes,sys;ctypes.CDLL(sys.argv[1]).rq_worker_first_step(int(sys.argv[2]),int(sys.argv[3]));"
    "del sys.argv[1:4];import runpy;runpy._run_module_as_main('joblib.externals.loky.backend.popen_loky_posix')";

// The worker's setup as loky pickles it: its preparation data, then the process itself, with the
// run's own start taken off it (it is this process's alone).
struct Setup {
    py::bytes bytes;
    py::object tracker_fd;
};
Setup pickled_setup(py::handle popen, py::handle process) {
    py::object set_spawning = py::module_::import("multiprocessing.context").attr("set_spawning_popen");
    py::object reduction = loky_module("reduction");
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    py::dict attributes = process.attr("__dict__");
    py::object start = attributes["_Popen"];
    PyDict_DelItemString(attributes.ptr(), "_Popen");
    set_spawning(popen);
    try {
        py::object prep = loky_module("spawn").attr("get_preparation_data")(
            process.attr("_name"), py::getattr(process, "init_main_module", py::bool_(true)));
        reduction.attr("dump")(prep, buffer);
        reduction.attr("dump")(process, buffer);
        set_spawning(py::none());
        attributes["_Popen"] = start;
        return {buffer.attr("getvalue")(), prep["mp_tracker_fd"]};
    } catch (...) {
        set_spawning(py::none());
        attributes["_Popen"] = start;
        throw;
    }
}

void close_all(std::initializer_list<py::handle> fds) {
    for (py::handle fd : fds)
        if (!fd.is_none()) py::module_::import("os").attr("close")(fd);
}

// loky's Popen._launch, with the setup written before the fork where the pipe can hold it whole.
void launch(py::handle popen, py::handle process) {
    py::object os = py::module_::import("os");
    py::object reduction = loky_module("reduction");
    py::object tracker_fd = loky_module("resource_tracker").attr("_resource_tracker").attr("getfd")();
    end_workers_at_exit();
    py::tuple go_pipe = os.attr("pipe")();
    py::object go_r = go_pipe[0], go_w = go_pipe[1];
    py::object parent_r = py::none(), child_w = py::none(), child_r = py::none(), parent_w = py::none();
    try {
        const Setup setup = pickled_setup(popen, process);
        const std::string_view bytes = setup.bytes;
        py::tuple sentinel_pipe = os.attr("pipe")();
        parent_r = sentinel_pipe[0];
        child_w = sentinel_pipe[1];
        py::tuple setup_pipe = os.attr("pipe")();
        child_r = setup_pipe[0];
        parent_w = setup_pipe[1];
        const int write_fd = py::cast<int>(parent_w);
        const bool before = pipe_takes(write_fd, bytes.size());
        if (before) {
            write_whole(write_fd, bytes);
            os.attr("close")(parent_w);
            parent_w = py::none();
        }
        py::list command;
        command.append(py::module_::import("sys").attr("executable"));
        command.append("-c");
        command.append(kFirstStep);
        command.append(py::module_::import(kModuleName).attr("__file__"));
        command.append(py::str(py::int_(getpid())));
        command.append(py::str(go_r));
        command.append("--process-name");
        command.append(py::str(process.attr("name")));
        command.append("--pipe");
        command.append(py::str(reduction.attr("_mk_inheritable")(child_r)));
        for (py::handle fd : {child_w, tracker_fd, go_r}) reduction.attr("_mk_inheritable")(fd);
        py::list fds = popen.attr("_fds");
        for (py::handle fd : {child_r, child_w, tracker_fd, go_r}) fds.append(fd);
        popen.attr("duplicate_for_child")(setup.tracker_fd);
        py::object pid = loky_module("fork_exec").attr("fork_exec")(command, fds, py::arg("env") = process.attr("env"));
        popen.attr("sentinel") = parent_r;
        if (!before) {
            write_whole(py::cast<int>(parent_w), bytes);
            os.attr("close")(parent_w);
            parent_w = py::none();
        }
        popen.attr("pid") = pid;
        if (started_workers().admit(py::cast<int>(pid))) tell_go(py::cast<int>(go_w));
    } catch (...) {
        close_all({child_r, child_w, parent_w, go_r, go_w});
        if (!parent_r.is_none()) os.attr("close")(parent_r);
        throw;
    }
    py::module_::import("multiprocessing.util").attr("Finalize")(popen, os.attr("close"), py::make_tuple(parent_r));
    close_all({child_r, child_w, go_r, go_w});
}

py::handle popen_type() {
    // never destroyed: a type of the interpreter's, which must not be freed after it ends
    static py::object* type = nullptr;
    if (type == nullptr) {
        py::dict members;
        members["_launch"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(py::cpp_function(&launch).ptr()));
        members["__module__"] = py::str(kModuleName);
        type = new py::object(
            builtin("type")("RunWorkerPopen", py::make_tuple(loky_module("popen_loky_posix").attr("Popen")), members));
    }
    return *type;
}

// loky's process, started as above. The start is the process's own attribute, not its class's,
// so that the worker unpickles a plain loky process.
py::object run_worker_process(py::args args, py::kwargs kwargs) {
    py::object process = loky_module("process").attr("LokyProcess")(*args, **kwargs);
    process.attr("_Popen") = py::cpp_function([](py::handle started) { return popen_type()(started); });
    return process;
}

}  // namespace

py::object run_worker_context() {
    // never destroyed, as above
    static py::object* type = nullptr;
    if (type == nullptr) {
        py::dict members;
        members["Process"] = py::cpp_function(&run_worker_process);
        members["__module__"] = py::str(kModuleName);
        type = new py::object(
            builtin("type")("RunWorkerContext", py::make_tuple(loky_module("context").attr("LokyContext")), members));
    }
    return (*type)();
}

}  // namespace rq::bind::parallel

// The worker's first step, found by its name in the library's file (kFirstStep).
extern "C" __attribute__((visibility("default"))) int rq_worker_first_step(int run_pid, int go_fd) {
    rq::bind::parallel::first_step(run_pid, go_fd);
    return 0;
}
