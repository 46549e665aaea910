// Host-side helpers that every component's bindings share.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace rq::bind {

// The interpreter's truth test (none, false, zero and empty are false).
bool is_truthy(py::handle value);

// The tools component's `Constants` class, looked up at call time so that its values are
// never cached.
py::object constants();

// A name of the builtins module (`builtin("sorted")`).
py::object builtin(const char* name);

}  // namespace rq::bind
