// The run's own loky pool. joblib's loky backend keeps one pool for the whole process and, as each
// run's initializer is its own, would replace it at every run: it waits for the work of whoever
// else uses it, holding the lock their next submission waits for, so a user's own joblib loop
// in another thread and the run would wait for each other for ever. The run takes joblib's loky
// backend with a pool of its own instead, which this process keeps for its next run (a notebook's,
// a sweep's), so that a run's call returns once its last result is in and the next one starts no
// worker anew. A run's setup is its tasks' own (worker.cpp): a kept worker runs the next run's
// initializer before that run's first task there, as a new one would, whatever the initializer
// (a loop over parts of dates makes a new one each part). So the pool is kept for the next run with
// as many workers and the same environment for them (the caller's, and joblib's thread settings).
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/function.h"
#include "bind/parallel/parallel.h"
#include "bind/unexpected.h"
#include "core/parallel/lifeline.h"

#include <cstddef>
#include <unistd.h>

namespace rq::bind::parallel {

namespace {

// joblib's idle time of a loky worker, in seconds, where the caller set none.
constexpr int kIdleWorkerSeconds = 300;

py::object joblib_module(const char* name) { return py::module_::import(name); }

py::object pop_or(py::dict& settings, const char* key, py::object fallback) {
    if (!settings.contains(key)) return fallback;
    py::object value = settings[key];
    PyDict_DelItemString(settings.ptr(), key);
    return value.is_none() ? fallback : value;
}

// The pool this process keeps between runs, with what it was made for; none while a run holds it.
// Never destroyed: it holds interpreter objects, which must not be freed after the interpreter ends.
struct KeptPool {
    pid_t owner = 0;  // a forked child's copy of the pool is none of its own
    py::object pool = py::none();
    std::size_t jobs = 0;
    py::object timeout = py::none();
    py::object env = py::none();          // what its workers' environment had beside the caller's
    py::object callers_env = py::none();  // the caller's environment as its workers started
};

KeptPool& kept() {
    static auto* slot = new KeptPool();
    return *slot;
}

// In a forked child the parent's pool is left untouched (not even let go, which could run its
// handlers here): the child keeps a pool of its own.
void forget_if_forked(KeptPool& slot) {
    if (slot.owner == getpid()) return;
    slot.pool.release();
    slot.pool = py::none();
    slot.owner = getpid();
}

// A worker the system killed while idle (for memory) breaks its pool only once loky's thread has
// seen it: a pool with a worker ended is not alive however its flags stand. Its sentinel tells,
// as its exit code may not yet: loky's thread may be reaping it, and a look meanwhile finds no
// exit code. Neither tells while the worker's other threads are still ending (its main thread
// ended), which a large worker's take a while: its state does.
bool all_workers_alive(py::handle pool) {
    try {
        py::list sentinels;
        for (py::handle worker : builtin("list")(pool.attr("_processes").attr("values")())) {
            if (!worker.attr("exitcode").is_none()) return false;
            if (core::parallel::main_thread_ended(py::cast<int>(worker.attr("pid")))) return false;
            sentinels.append(worker.attr("sentinel"));
        }
        py::object wait = py::module_::import("multiprocessing.connection").attr("wait");
        return !is_truthy(wait(sentinels, py::arg("timeout") = 0));
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
        return false;  // a worker already closed
    }
}

bool is_alive(py::handle pool) {
    py::object flags = pool.attr("_flags");
    return flags.attr("broken").is_none() && !is_truthy(flags.attr("shutdown")) && all_workers_alive(pool);
}

// Ends a pool: its workers are killed at once, and nothing is waited for. loky's shutdown so
// cancels the tasks handed over and not yet taken by a worker, but leaves their ids queued, which
// its manager thread then looks up and fails on, printing a KeyError: a pool stopped as its run
// hands it tasks is flagged as shut down first, under the lock submissions take, and its queued
// ids taken out.
void end_pool(py::handle pool) {
    py::object flags = pool.attr("_flags");
    py::object lock = flags.attr("shutdown_lock");
    py::object ids = py::getattr(pool, "_work_ids", py::none());
    lock.attr("acquire")();
    try {
        flags.attr("shutdown") = true;
        flags.attr("kill_workers") = true;
        while (!ids.is_none() && !is_truthy(ids.attr("empty")())) ids.attr("get_nowait")();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    pool.attr("shutdown")(py::arg("wait") = false, py::arg("kill_workers") = true);
}

// What the interpreter's exit does to the pool's workers (loky's exit handler): killed where no
// thread that the exit waits for holds it, so that the exit never waits for a task of a run in a
// daemon thread; a run in the main or a plain thread keeps its workers until it ends.
void mark_holder(py::handle pool, bool idle_or_daemon) { pool.attr("_flags").attr("kill_workers") = idle_or_daemon; }

// The temporary folders of joblib's pools serve arrays it would map rather than pickle; the run's
// tasks pass settings and return tables, which are pickled, so its pool maps nothing. Without a
// folder it needs neither an exit handler nor the resource tracker, which would both clean up what
// the run's own ending cleans, and print, as a script ends beside the run.
py::object no_folders() {
    static py::object* type = nullptr;
    if (type == nullptr) {
        py::dict members;
        const py::cpp_function none([](py::args, py::kwargs) { return py::none(); });
        for (const char* name : {"resolve_temp_folder_name", "register_new_context", "set_current_context",
                                 "_clean_temporary_resources", "_unregister_context"})
            members[name] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(none.ptr()));
        members["__module__"] = py::str(kModuleName);
        type = new py::object(builtin("type")("RunPoolFolders", py::make_tuple(builtin("object")), members));
    }
    return (*type)();
}

// What joblib's loky backend sets in its workers' environment beside the caller's, with the run's own
// settings (one BLAS thread), and the names of those that serve the workers' loading alone.
struct WorkerEnv {
    py::object env;
    py::list loading_only;
};
WorkerEnv worker_env(py::handle backend, std::size_t jobs) {
    py::object env = backend.attr("_prepare_worker_env")(py::arg("n_jobs") = jobs);
    py::list loading_only = with_one_blas_thread(env, backend);
    return {env, loading_only};
}

py::object callers_env() { return builtin("dict")(py::module_::import("os").attr("environ")); }

// A pool as joblib's loky backend makes its shared one, with the same worker environment, but no
// one else's: its lock is its own. Each task does its run's setup; the pool's own, as each worker
// starts, is the allocator's settings and the caller's environment put back (worker.cpp).
py::object start_pool(std::size_t jobs, py::handle timeout, const WorkerEnv& env, py::dict settings) {
    py::object folders = no_folders();
    settings["max_nbytes"] = py::none();
    settings["unlink_on_gc_collect"] = true;
    settings["temp_folder_resolver"] = folders.attr("resolve_temp_folder_name");
    for (const char* unused : {"temp_folder", "initargs"}) pop_or(settings, unused, py::none());
    py::tuple reducers = joblib_module("joblib._memmapping_reducer").attr("get_memmapping_reducers")(**settings);
    py::object pool =
        joblib_module("joblib.executor")
            .attr("MemmappingExecutor")(joblib_module("threading").attr("RLock")(), py::arg("max_workers") = jobs,
                                        py::arg("timeout") = timeout, py::arg("job_reducers") = reducers[0],
                                        py::arg("result_reducers") = reducers[1],
                                        py::arg("initializer") = calls::start_pool_worker_function(),
                                        py::arg("initargs") = py::make_tuple(env.loading_only, getpid()),
                                        py::arg("env") = env.env, py::arg("context") = run_worker_context());
    pool.attr("_temp_folder_manager") = folders;
    // The workers start with SIGINT held back until their setup (lifeline.cpp). Each start makes
    // sure of the interpreter's resource tracker, whose first start lets SIGINT in again, so it is
    // started first. The pool is held weakly, so that it holds no cycle through itself.
    py::object start_workers = py::type::of(pool).attr("_adjust_process_count");
    py::object held = joblib_module("weakref").attr("ref")(pool);
    pool.attr("_adjust_process_count") = py::cpp_function([start_workers, held] {
        joblib_module("multiprocessing.resource_tracker").attr("ensure_running")();
        return with_sigint_held(joblib_module("functools").attr("partial")(start_workers, held()));
    });
    return pool;
}

// The kept pool where it serves this run as a new one would, else a new pool (the kept one ended):
// workers started in another environment than this run's would keep the thread counts and
// settings they started with.
py::object take_pool(py::handle backend, std::size_t jobs, py::handle timeout, const py::dict& settings,
                     bool daemon_holder) {
    KeptPool& slot = kept();
    forget_if_forked(slot);
    py::object pool = slot.pool;
    const WorkerEnv env = worker_env(backend, jobs);
    py::object callers = callers_env();
    const bool fits = !pool.is_none() && is_alive(pool) && slot.jobs == jobs && slot.timeout.equal(timeout) &&
                      slot.env.equal(env.env) && slot.callers_env.equal(callers);
    slot.pool = py::none();
    if (!fits) {
        if (!pool.is_none()) end_pool(pool);
        pool = start_pool(jobs, timeout, env, settings);
        slot.env = env.env;
        slot.callers_env = callers;
    }
    slot.jobs = jobs;
    slot.timeout = py::reinterpret_borrow<py::object>(timeout);
    mark_holder(pool, daemon_holder);
    return pool;
}

// A run's pool once its tasks are done: kept for the next run where none is kept yet and the
// script goes on, ended otherwise.
void give_back(py::handle pool) {
    KeptPool& slot = kept();
    forget_if_forked(slot);
    if (slot.pool.is_none() && is_alive(pool) && !script_ending()) {
        mark_holder(pool, true);
        slot.pool = py::reinterpret_borrow<py::object>(pool);
        return;
    }
    end_pool(pool);
}

// The backend's marks: whether the run's thread is a daemonic one (the pool may be taken in another
// thread, run_apart's), and that the run was stopped.
constexpr const char* kHolderDaemon = "_rq_holder_daemon";
constexpr const char* kStopped = "_rq_stopped";

// LokyBackend.configure over the run's pool: one job runs in the caller's process.
py::object configure(py::args args, py::kwargs kwargs) {
    py::handle self = args[0];
    py::object n_jobs = args.size() > 1 ? py::object(args[1]) : pop_or(kwargs, "n_jobs", py::int_(1));
    py::object parallel = args.size() > 2 ? py::object(args[2]) : pop_or(kwargs, "parallel", py::none());
    // what joblib reads to choose a backend, not settings of the pool
    pop_or(kwargs, "prefer", py::none());
    pop_or(kwargs, "require", py::none());
    py::dict settings(self.attr("backend_kwargs"));
    for (auto [key, value] : kwargs) settings[key] = value;
    const auto jobs = py::cast<std::size_t>(self.attr("effective_n_jobs")(n_jobs));
    if (jobs == 1) {
        py::object backends = joblib_module("joblib._parallel_backends");
        PyErr_SetObject(
            backends.attr("FallbackToBackend").ptr(),
            backends.attr("SequentialBackend")(py::arg("nesting_level") = self.attr("nesting_level")).ptr());
        throw py::error_already_set();
    }
    py::object timeout = pop_or(settings, "idle_worker_timeout", py::int_(kIdleWorkerSeconds));
    // the run's setup is done by its tasks
    pop_or(settings, "initializer", py::none());
    self.attr("_workers") = take_pool(self, jobs, timeout, settings, is_truthy(self.attr(kHolderDaemon)));
    if (py::hasattr(self, kStopped)) {
        end_pool(self.attr("_workers"));
        throw py::value_error("the run was stopped");  // the run's caller raises its own error
    }
    self.attr("parallel") = parallel;
    return py::int_(jobs);
}

// The run's call ends without waiting for its pool, which the process keeps.
py::object terminate(py::handle self) {
    py::object pool = self.attr("_workers");
    if (!pool.is_none()) give_back(pool);
    self.attr("_workers") = py::none();
    self.attr("reset_batch_stats")();
    return py::none();
}

py::object method(py::cpp_function fn) { return py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr())); }

py::handle own_pool_backend_type() {
    // never destroyed: a type of the interpreter's, which must not be freed after it ends
    static py::object* type = nullptr;
    if (type == nullptr) {
        py::dict members;
        members["configure"] = method(py::cpp_function(&configure));
        members["terminate"] = method(py::cpp_function(&terminate));
        members["__module__"] = py::str(kModuleName);
        type = new py::object(
            builtin("type")("OwnPoolLokyBackend",
                            py::make_tuple(joblib_module("joblib._parallel_backends").attr("LokyBackend")), members));
    }
    return *type;
}

}  // namespace

py::object backend_of_own() {
    py::object active = joblib_module("joblib.parallel").attr("get_active_backend")()[py::int_(0)];
    py::object loky = joblib_module("joblib._parallel_backends").attr("LokyBackend");
    if (!py::type::of(active).is(loky)) return py::none();
    py::object own = joblib_module("copy").attr("copy")(active);
    own.attr("__class__") = own_pool_backend_type();
    own.attr(kHolderDaemon) = joblib_module("threading").attr("current_thread")().attr("daemon");
    return own;
}

void stop_own_run(py::handle backend) {
    backend.attr(kStopped) = true;
    py::object pool = py::getattr(backend, "_workers", py::none());
    if (!pool.is_none()) end_pool(pool);
}

}  // namespace rq::bind::parallel
