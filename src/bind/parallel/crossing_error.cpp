// An error a task raised in a worker process, as it crosses to the run's process. loky pickles it
// there; one that cannot be pickled (it holds a lock, a connection) ends the worker, which the run
// would report as a crash while the error's own words went to stderr alone. Such an error crosses
// instead as a RuntimeError that names it, its date and the worker's traceback. A result that
// cannot be pickled is named so too, rather than as loky's bare TypeError.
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

py::object returned_crossing_error(py::handle batch) {
    if (!py::isinstance<py::list>(batch)) return py::none();
    for (py::handle item : batch) {
        // a task's result with its date's position and date (worker.cpp)
        if (!py::isinstance<py::tuple>(item) || py::len(item) != 3) return py::none();
        py::object value = item[py::int_(1)];
        const py::object failure = crossing_failure(value);
        if (failure.is_none()) continue;
        const std::string message = "the task of " + py::str(item[py::int_(2)]).cast<std::string>() + " returned " +
                                    py::str(py::type::of(value).attr("__name__")).cast<std::string>() +
                                    ", which cannot be handed back from its worker (" + named(failure) + ")";
        return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message);
    }
    return py::none();
}

}  // namespace rq::bind::parallel
