// The run's own loky pool. joblib's loky backend keeps one pool for the whole process and, as each
// run's initializer is its own, would replace it at every run: it waits for the work of whoever
// else uses it, holding the lock their next submission waits for, so a user's own joblib loop
// in another thread and the run would wait for each other for ever. The run takes joblib's loky
// backend with a pool of its own instead, shut down when its tasks are done.
#include "bind/common.h"
#include "bind/function.h"
#include "bind/parallel/parallel.h"

#include <cstddef>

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

// A pool as joblib's loky backend makes its shared one, with the same reducers, temporary
// folder and worker environment, but no one else's: its lock is its own.
py::object start_pool(py::handle backend, std::size_t jobs, py::handle parallel, py::dict settings) {
    py::object executor_module = joblib_module("joblib.executor");
    py::object timeout = pop_or(settings, "idle_worker_timeout", py::int_(kIdleWorkerSeconds));
    py::object initializer = pop_or(settings, "initializer", py::none());
    py::object initargs = pop_or(settings, "initargs", py::tuple());
    py::object folders = joblib_module("joblib._memmapping_reducer")
                             .attr("TemporaryResourcesManager")(pop_or(settings, "temp_folder", py::none()));
    settings["unlink_on_gc_collect"] = true;
    settings["temp_folder_resolver"] = folders.attr("resolve_temp_folder_name");
    py::tuple reducers = joblib_module("joblib._memmapping_reducer").attr("get_memmapping_reducers")(**settings);
    py::object pool = executor_module.attr("MemmappingExecutor")(
        joblib_module("threading").attr("RLock")(), py::arg("max_workers") = jobs, py::arg("timeout") = timeout,
        py::arg("job_reducers") = reducers[0], py::arg("result_reducers") = reducers[1],
        py::arg("initializer") = initializer, py::arg("initargs") = initargs,
        py::arg("env") = with_kept_memory(backend.attr("_prepare_worker_env")(py::arg("n_jobs") = jobs)));
    pool.attr("_temp_folder_manager") = folders;
    folders.attr("register_new_context")(parallel.attr("_id"));
    return pool;
}

// LokyBackend.configure over a pool of the run's own: one job runs in the caller's process.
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
    self.attr("_workers") = start_pool(self, jobs, parallel, settings);
    self.attr("parallel") = parallel;
    return py::int_(jobs);
}

// The pool ends with the run's call: its workers, whose setup is this run's, serve no other.
py::object terminate(py::handle self) {
    py::object pool = self.attr("_workers");
    if (!pool.is_none()) pool.attr("terminate")(py::arg("kill_workers") = false);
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
    return own;
}

}  // namespace rq::bind::parallel
