// Steps of a run that the script's own signal handlers must not break into. The interpreter runs
// a handler in the main thread only, between two of its instructions, wherever that thread is: in
// joblib's and loky's code, one that raises there can leave a lock taken for good (a with block's
// entry that never completed), or have its exception swallowed by a broad `except`, and the run
// then waits for ever or goes on. So such a step runs in a thread of its own while the main thread
// waits in the library, where a handler's exception ends the wait, the step is stopped and
// awaited, and the exception goes on as raised.
#include "bind/common.h"
#include "bind/interpreter_lock.h"
#include "bind/parallel/parallel.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace rq::bind::parallel {

namespace {

// How often the waiting main thread lets the script's signal handlers run.
constexpr auto kHandlerSlice = std::chrono::milliseconds(20);
// Longest wait for a stopped step's end once a handler raised: the step's own end is bounded (a
// pool's workers killed), so this only keeps a step that never ends from holding the exception.
constexpr auto kStoppedStepWait = std::chrono::seconds(30);

// What a step run apart left: its result or its error, once it has ended.
struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    py::object result;
    std::unique_ptr<py::error_already_set> error;
};

// `step()` into `outcome`, in the step's own thread.
RQ_CATCHES_THREAD_EXIT void run_into(py::handle step, Outcome& outcome) {
    py::object result;
    std::unique_ptr<py::error_already_set> error;
    try {
        result = step();
    } catch (ThreadExit&) {
        throw;
    } catch (py::error_already_set& e) {
        error = std::make_unique<py::error_already_set>(std::move(e));
    } catch (...) {
        py::detail::try_translate_exceptions();
        error = std::make_unique<py::error_already_set>();
    }
    {
        const std::lock_guard lock(outcome.mutex);
        outcome.result = std::move(result);
        outcome.error = std::move(error);
        outcome.done = true;
    }
    outcome.ended.notify_all();
}

// Starts `target` in a daemonic thread of the interpreter's. Thread.start waits for the new thread
// through an Event, Python code a handler could break into and leave locked, which the new thread
// would then wait on for ever; so the thread is started as start does, but nothing waits for it.
void start_thread(py::handle target) {
    py::module_ threading = py::module_::import("threading");
    py::object thread = threading.attr("Thread")(py::arg("target") = target, py::arg("daemon") = true,
                                                 py::arg("name") = "ravelquist-run-step");
    if (!py::hasattr(threading, "_start_new_thread") || !py::hasattr(threading, "_limbo")) {
        thread.attr("start")();  // an interpreter that starts threads otherwise
        return;
    }
    py::object limbo_lock = threading.attr("_active_limbo_lock");
    py::object limbo = threading.attr("_limbo");
    limbo_lock.attr("acquire")();
    limbo[thread] = thread;
    limbo_lock.attr("release")();
    try {
        threading.attr("_start_new_thread")(thread.attr("_bootstrap"), py::tuple());
    } catch (...) {
        limbo_lock.attr("acquire")();
        PyDict_DelItem(limbo.ptr(), thread.ptr());
        limbo_lock.attr("release")();
        throw;
    }
}

std::shared_ptr<Outcome> start_apart(py::object step) {
    auto outcome = std::make_shared<Outcome>();
    start_thread(py::cpp_function([step, outcome] { run_into(step, *outcome); }));
    return outcome;
}

// Waits up to `slice` for the step's end, without the interpreter's lock.
bool await_end(Outcome& outcome, std::chrono::milliseconds slice) {
    return without_lock([&] {
        std::unique_lock lock(outcome.mutex);
        return outcome.ended.wait_for(lock, slice, [&] { return outcome.done; });
    });
}

}  // namespace

py::object run_apart(py::object step, const std::function<void()>& stop, const std::function<void(py::handle)>& left) {
    if (!in_main_thread()) return step();  // no handler runs in this thread
    const std::shared_ptr<Outcome> outcome = start_apart(std::move(step));
    while (!await_end(*outcome, kHandlerSlice)) {
        if (PyErr_CheckSignals() == 0) continue;
        py::error_already_set raised;
        // the stop too in a thread of its own, out of the handlers' reach
        if (stop) await_end(*start_apart(py::cpp_function([stop] { stop(); })), kStoppedStepWait);
        if (await_end(*outcome, kStoppedStepWait) && !outcome->error && left) {
            try {
                left(outcome->result);
            } catch (py::error_already_set& e) {
                pass_unhandled(e);  // what the step made is gone already
            }
        }
        throw raised;
    }
    if (outcome->error) throw *outcome->error;
    return std::move(outcome->result);
}

}  // namespace rq::bind::parallel
