// An error a task raised in a worker process, as it crosses to the run's process. loky pickles it
// there; one that cannot be pickled (it holds a lock, a connection) ends the worker, which the run
// would report as a crash while the error's own words went to stderr alone. Such an error crosses
// instead as a RuntimeError that names it, its date and the worker's traceback.
#include "bind/common.h"
#include "bind/parallel/parallel.h"

#include <string>

namespace rq::bind::parallel {

namespace {

// Why `error` cannot cross, as the error its round trip through loky's pickler raised; none
// where it crosses whole.
py::object crossing_failure(py::handle error) {
    try {
        py::object bytes = py::module_::import("joblib.externals.loky.backend.reduction").attr("dumps")(error);
        py::module_::import("pickle").attr("loads")(bytes);
        return py::none();
    } catch (py::error_already_set& failure) {
        pass_unhandled(failure);
        return failure.value();
    }
}

std::string named(py::handle error) {
    return py::str(py::type::of(error).attr("__name__")).cast<std::string>() + ": " +
           py::str(error).cast<std::string>();
}

}  // namespace

[[noreturn]] void raise_crossing(const py::error_already_set& error, py::handle date) {
    if (!error.matches(PyExc_Exception)) throw;
    const py::object failure = crossing_failure(error.value());
    if (failure.is_none()) throw;
    const py::list lines =
        py::module_::import("traceback").attr("format_exception")(error.type(), error.value(), error.trace());
    const std::string trace = py::str("").attr("join")(lines).cast<std::string>();
    const std::string message = "the task of " + py::str(date).cast<std::string>() + " raised " + named(error.value()) +
                                ", an error that cannot be handed back from its worker (" + named(failure) +
                                "); its traceback in the worker:\n" + trace;
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw py::error_already_set();
}

}  // namespace rq::bind::parallel
