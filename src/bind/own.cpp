#include "bind/own.h"

#include "bind/calls.h"
#include "bind/frame.h"
#include "bind/state.h"

namespace rq::bind {

namespace {

// The library's own public object of that name, as loading made it; null when none.
PyObject* library_object(const char* name) {
    PyObject* library = state::library();
    return library == nullptr ? nullptr : PyDict_GetItemString(library, name);
}

}  // namespace

bool own_function(const char* binding, const char* name) {
    PyObject* own = library_object(name);
    return own != nullptr && calls::current(binding, name).ptr() == own;
}

bool own_methods(py::handle self, const char* library_class, const std::vector<std::string>& names) {
    PyObject* own = library_object(library_class);
    if (own == nullptr) return false;
    py::handle base(own);
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    py::object inst = py::getattr(self, "__dict__", py::none());
    for (const std::string& name : names) {
        if (!inst.is_none() && inst.contains(py::str(name))) return false;
        if (!py::hasattr(base, name.c_str()) || !py::getattr(cls, name.c_str()).is(py::getattr(base, name.c_str())))
            return false;
    }
    return true;
}

}  // namespace rq::bind
