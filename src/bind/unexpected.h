// What a step that handles its own failures passes on untouched: anything but the errors it
// handles, and whatever a signal handler of the script's raised while the step ran code of the
// interpreter's (a time limit's SIGALRM handler raising inside json.load): the handler's error is
// the script's, never the step's failure to record or to work around.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace rq::bind {

// Whether `error` came from a signal handler the script set: the handler's frame lies on the
// error's way from where it was raised.
bool raised_by_signal_handler(const py::error_already_set& error);

// Rethrows the error being handled, `error`, unless it is one of `handled` (an exception type, or
// a tuple of them) and no signal handler of the script's raised it. Called in its handler only.
void pass_unhandled(const py::error_already_set& error, py::handle handled = PyExc_Exception);

}  // namespace rq::bind
