// Host-side helpers that every component's bindings share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace rq::bind {

// The interpreter's truth test (none, false, zero and empty are false).
bool is_truthy(py::handle value);

// The tools component's `Constants` class, looked up at call time so that its values are
// never cached.
py::object constants();

// A name of the builtins module (`builtin("sorted")`).
py::object builtin(const char* name);

// A value's text form: a string unchanged, anything else as format(value, "") gives it.
py::str text_form(py::handle value);

// A host path string as the file system's bytes, and back.
std::string fs_bytes(py::handle text);
py::str fs_text(const std::string& bytes);

// Raises the host's OSError, whose subclass follows the error number, for a failed
// file-system call about `path` (file-system bytes).
[[noreturn]] void raise_os_error(int code, const std::string& text, const std::string& path);

}  // namespace rq::bind
