// A run beside the script's end. Once the interpreter's exit has begun, nothing of a run is
// printed: a run that fails then (its workers killed by the exit, or stopped by the Ctrl-C that
// ends the script) ends with the script instead of raising into a thread the interpreter would
// report, and a thread of the interpreter's own that writes while it finalizes aborts it.
#include "bind/common.h"
#include "bind/interpreter_lock.h"
#include "bind/parallel/parallel.h"

#include <chrono>

namespace rq::bind::parallel {

namespace {

// Longest wait of a run stopped by an interruption in a thread other than the main one for the
// script's end that the same interruption brings, in seconds: the main thread meets the signal
// as the workers do, then prints its traceback before the exit begins.
constexpr double kInterruptedEndSeconds = 10.0;
constexpr double kPollSeconds = 0.02;

bool flag_of(const char* module, const char* name) {
    py::object modules = py::module_::import("sys").attr("modules");
    if (!modules.contains(module)) return false;
    return is_truthy(py::getattr(modules[module], name, py::bool_(false)));
}

// A failure that an interruption of the run's processes gives: a KeyboardInterrupt in the run's
// chain of causes (a worker's Ctrl-C), a worker that died (not by the system's kill, which no
// script's end sends before its exit has begun), or the run's process manager gone
// (`manager_gone`). An error a task raised of its own is none, whatever its type: a
// ConnectionResetError of a fetch is the task's.
bool from_interruption(const py::error_already_set& error, bool manager_gone) {
    if (manager_gone) return true;
    if (killed_by_system(error)) return false;
    py::object kinds = py::make_tuple(py::handle(PyExc_KeyboardInterrupt),
                                      py::module_::import("concurrent.futures.process").attr("BrokenProcessPool"));
    py::object seen = py::set();
    for (py::object link = error.value(); !link.is_none() && !seen.contains(link);) {
        seen.attr("add")(link);
        if (PyObject_IsInstance(link.ptr(), kinds.ptr()) == 1) return true;
        py::object cause = link.attr("__cause__");
        link = cause.is_none() ? py::object(link.attr("__context__")) : cause;
    }
    return false;
}

}  // namespace

bool in_main_thread() {
    py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

bool script_ending() {
    return is_truthy(py::module_::import("sys").attr("is_finalizing")()) || flag_of("threading", "_SHUTTING_DOWN") ||
           flag_of("joblib.externals.loky.process_executor", "_global_shutdown");
}

bool ends_with_script(const py::error_already_set& error, bool manager_gone) {
    if (in_main_thread()) return false;
    if (!script_ending() && from_interruption(error, manager_gone)) {
        py::object sleep = py::module_::import("time").attr("sleep");
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kInterruptedEndSeconds);
        while (!script_ending() && std::chrono::steady_clock::now() < until) sleep(kPollSeconds);
    }
    if (!script_ending()) return false;
    if (is_truthy(py::module_::import("threading").attr("current_thread")().attr("daemon"))) {
        // the interpreter ends a daemon thread as it ends: this one waits for that, holding nothing
        PyEval_SaveThread();
        stay_until_exit();
    }
    return true;
}

[[noreturn]] void end_thread_quietly() {
    // the one exception the interpreter ends a thread on without a word
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
}

}  // namespace rq::bind::parallel
