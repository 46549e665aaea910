#include "bind/common.h"

namespace rq::bind {

bool is_truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::str text_form(py::handle value) {
    if (py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::str>(value);
    return py::str(builtin("format")(value, ""));
}

std::string fs_bytes(py::handle text) {
    return py::cast<std::string>(py::bytes(py::module_::import("os").attr("fsencode")(text)));
}

py::str fs_text(const std::string& bytes) {
    return py::str(py::module_::import("os").attr("fsdecode")(py::bytes(bytes)));
}

void raise_os_error(int code, const std::string& text, const std::string& path, const std::string& path2) {
    py::object error = path2.empty() ? builtin("OSError")(code, text, fs_text(path))
                                     : builtin("OSError")(code, text, fs_text(path), py::none(), fs_text(path2));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_in_context(py::error_already_set& error, const std::string& context) {
    const std::string message = context + ": " + py::str(error.value()).cast<std::string>();
    py::raise_from(error, PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

}  // namespace rq::bind
