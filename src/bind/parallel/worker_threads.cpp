// The BLAS threads of the run's own worker processes. numpy's and scipy's BLAS libraries each start
// their threads as they are loaded, sized by the environment (joblib's share of the cores per
// worker), and those threads spin a while before they sleep: in every worker, at every start.
// The run's pipeline calls no BLAS routine, so its own pool's workers load theirs with one thread
// and start none. The caller's own setting wins: a variable in its environment, or joblib's
// inner_max_num_threads. The variable serves the worker's loading alone: a worker takes it out of
// its environment once started (its libraries loaded), so that a program a task starts gets the
// caller's.
#include "bind/common.h"
#include "bind/parallel/parallel.h"

namespace rq::bind::parallel {

namespace {

constexpr const char* kBlasThreads = "OPENBLAS_NUM_THREADS";

}  // namespace

py::list with_one_blas_thread(py::handle env, py::handle backend) {
    py::object environ = py::module_::import("os").attr("environ");
    const bool callers_own =
        is_truthy(environ.attr("__contains__")(kBlasThreads)) || !backend.attr("inner_max_num_threads").is_none();
    py::list loading_only;
    if (callers_own) return loading_only;
    env[py::str(kBlasThreads)] = py::str("1");
    loading_only.append(py::str(kBlasThreads));
    return loading_only;
}

}  // namespace rq::bind::parallel
