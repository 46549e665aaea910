// What a worker process of the dataset run does before its first task: the caller's
// initializer and its share of the cores. Process pools run the setup when a worker
// starts; backends that run no initializer get it from the first task a process runs, so
// every task checks this process's flag for its run.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/parallel/parallel.h"
#include "bind/unexpected.h"
#include "core/common/threads.h"

#include <csignal>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace rq::bind::parallel {

namespace {

// Random bytes in a run's id, which tells apart runs of one caller.
constexpr int kRunIdBytes = 8;

// Where a run's setup (worker_setup) holds the run's process id among its arguments.
constexpr int kSetupRunPid = 1;

// loky's module of the pool and its workers.
constexpr const char* kLokyExecutor = "joblib.externals.loky.process_executor";

// A worker's growth in bytes that nothing reaches.
constexpr long long kNoSizeLimit = 1LL << 62;

// The runs whose setup this process has done.
std::unordered_set<std::string>& prepared_runs() {
    static std::unordered_set<std::string> runs;
    return runs;
}

py::object current_pid() { return root_global("os").attr("getpid")(); }

// The error the caller's initializer raised in this process, per run. Never destroyed: it
// holds interpreter objects, which must not be freed after the interpreter ends.
std::unordered_map<std::string, py::object>& failed_runs() {
    static auto* runs = new std::unordered_map<std::string, py::object>();
    return *runs;
}

[[noreturn]] void raise_again(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Runs the caller's initializer once. An error it raises is kept and raised by every task of
// the run in this process (`in_task`), not when a process pool runs the setup: a pool whose
// initializer raises loses the worker, and loky then reports a crashed worker instead of
// the error while multiprocessing starts new workers without end.
void run_initializer(const std::string& run_id, py::handle initializer, bool in_task) {
    if (auto kept = failed_runs().find(run_id); kept != failed_runs().end()) {
        if (in_task) raise_again(kept->second);
        return;
    }
    try {
        if (!initializer.is_none()) initializer();
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
        failed_runs().emplace(run_id, e.value());
        if (in_task) throw;
        return;
    }
    prepared_runs().insert(run_id);
}

// loky replaces a worker whose size grew past its limit since its first task, with a warning, as a
// leak; a run's worker holds one date's tables at a time, whose size is no leak. Its pool is the
// run's own (own_pool.cpp), so the limit is lifted in its workers only.
void keep_worker_whatever_its_size() {
    py::object modules = py::module_::import("sys").attr("modules");
    if (modules.contains(kLokyExecutor)) modules[kLokyExecutor].attr("_MAX_MEMORY_LEAK_SIZE") = py::int_(kNoSizeLimit);
}

// What a worker of the run's own pool holds once set up (the modules its first task imported,
// the caller's setup) stays for the process's life; the collector's full passes, which would go
// over all of it again every few dates, leave it be. Workers of other pools are the caller's.
void leave_setup_to_the_collector_alone() {
    py::object modules = py::module_::import("sys").attr("modules");
    constexpr const char* kProcess = "joblib.externals.loky.backend.process";
    if (!modules.contains(kProcess)) return;
    py::object current = py::module_::import("multiprocessing").attr("current_process")();
    if (py::isinstance(current, modules[kProcess].attr("LokyProcess"))) py::module_::import("gc").attr("freeze")();
}

// Tasks run in the caller's own process (one job, or a thread backend) need no setup: the
// caller's constants and threads are already its own.
void setup_pipeline_worker(std::string run_id, py::handle parent_pid, std::size_t workers, py::handle initializer,
                           bool in_task) {
    if (current_pid().equal(parent_pid) || prepared_runs().contains(run_id)) return;
    // a worker left to itself would go on with its task and then wait for work without end
    end_with_run(parent_pid, SIGKILL);
    keep_worker_whatever_its_size();
    let_sigint_in();
    core::common::set_thread_budget(core::common::worker_thread_budget(workers));
    run_initializer(run_id, initializer, in_task);
    leave_setup_to_the_collector_alone();
}

// With claims (several workers), the task computes the date it claims and returns the date's
// position with its result, and the date, by which a result that cannot be handed back is named;
// without, the date it was given.
py::object run_pipeline_task(py::handle setup, py::handle claims, py::handle parallel_function, py::handle date,
                             py::handle data_params_dict, py::handle feature_params_dict, py::handle return_params_dict,
                             py::handle sampler_params_dict, py::handle task_runs, py::handle progress_lock,
                             py::handle progress_update_event) {
    const WorkerTask task;
    // a task in the run's own process hands its error back as it is
    const bool in_worker = in_worker_of(setup);
    const SigintInTaskOnly sigint(in_worker);
    setup(py::arg("in_task") = true);
    auto run = [&](py::handle day) {
        try {
            return parallel_function(day, data_params_dict, feature_params_dict, return_params_dict,
                                     sampler_params_dict, task_runs, progress_lock, progress_update_event);
        } catch (py::error_already_set& e) {
            if (in_worker) raise_crossing(e, day);
            throw;
        }
    };
    if (claims.is_none()) return run(date);
    const ClaimedDate claimed = claim_date(claims, date);
    py::object result = run(claimed.date);
    date_returned(claims, claimed.position);
    return py::make_tuple(claimed.position, result, claimed.date);
}

// The progress thread: draws the bar until every task is counted, and ends quietly when a
// failed run has let its record go under it (a manager shut down, or a record of this process
// emptied), or the interpreter's exit has begun: whatever a read of the record then raises, as the
// manager's proxies raise anything from EOFError to a TypeError when their server is gone mid-call.
void follow_progress(py::handle task_runs, py::handle progress_update_event, py::handle released) {
    try {
        calls::update_progress_bar(task_runs, progress_update_event);
    } catch (py::error_already_set& e) {
        if (is_truthy(released.attr("is_set")()) || script_ending()) return;
        if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_OSError) && !e.matches(PyExc_KeyError)) throw;
    }
}

// loky's hand back of a worker's result (or error) in the run's own pool. A result loky cannot pickle
// goes back as the error that names its task's date and type (returned_crossing_error) rather than
// loky's bare TypeError; anything else as loky sends it.
void send_back(py::handle result_queue, py::handle work_id, py::handle result, py::handle exception) {
    py::object executor = py::module_::import(kLokyExecutor);
    py::object item = executor.attr("_ResultItem");
    try {
        result_queue.attr("put")(item(work_id, py::arg("result") = result, py::arg("exception") = exception));
        return;
    } catch (py::error_already_set& e) {
        // as loky: whatever stopped the hand back goes back in the result's place
        py::object named = exception.is_none() ? returned_crossing_error(result) : py::object(py::none());
        py::object failure = named.is_none() ? e.value() : named;
        result_queue.attr("put")(
            item(work_id, py::arg("exception") = executor.attr("_ExceptionWithTraceback")(failure)));
    }
}

// A worker's start in the run's own pool (its initializer): its end tied to the run's process
// `run_pid`, the allocator's settings, then the variables the run set for the worker's loading
// alone (`loading_only`) taken out of its environment, its libraries loaded with the library
// itself, so that a program a task starts gets the caller's environment.
void start_pool_worker(py::handle loading_only, py::handle run_pid) {
    // at once, not with a first task: a run that ends before it hands this worker one would leave
    // it waiting for work until its idle time
    end_with_run(run_pid, SIGKILL);
    keep_freed_memory();
    py::module_::import(kLokyExecutor).attr("_sendback_result") = calls::send_back_function();
    py::object environ = root_global("os").attr("environ");
    for (py::handle name : loading_only) environ.attr("pop")(name, py::none());
}

}  // namespace

bool in_worker_of(py::handle setup) { return !current_pid().equal(setup.attr("args")[py::int_(kSetupRunPid)]); }

py::object worker_setup(py::handle initializer, std::size_t workers) {
    py::object pid = current_pid();
    const std::string run_id = py::cast<std::string>(py::str(pid)) + "-" +
                               py::cast<std::string>(root_global("os").attr("urandom")(kRunIdBytes).attr("hex")());
    return py::module_::import("functools")
        .attr("partial")(calls::setup_pipeline_worker_function(), run_id, pid, workers, initializer);
}

void define_worker() {
    // Private helpers live at the root, where the workers find them by name.
    Body root("");
    root.def("_setup_pipeline_worker(run_id, parent_pid, workers, initializer, in_task=False)", &setup_pipeline_worker);
    root.def(
        "_run_pipeline_task(setup, claims, parallel_function, date, data_params_dict, feature_params_dict, "
        "return_params_dict, sampler_params_dict, task_runs, progress_lock, progress_update_event)",
        &run_pipeline_task);
    root.def("_follow_progress(task_runs, progress_update_event, released)", &follow_progress);
    root.def("_serve_run(run_pid)", &serve_run);
    root.def("_start_pool_worker(loading_only, run_pid)", &start_pool_worker);
    root.def("_send_back(result_queue, work_id, result=None, exception=None)", &send_back);
    // The threads one library call of this process may use, for checking a worker's share.
    root.def("_thread_budget()", [] { return core::common::thread_budget(); });
}

}  // namespace rq::bind::parallel
