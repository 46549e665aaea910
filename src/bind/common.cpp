#include "bind/common.h"

namespace rq::bind {

bool is_truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

}  // namespace rq::bind
