// The body of `fs_call` (model.h), kept apart so that model.h reads as a list.
#pragma once

#include "core/model/folder.h"

namespace rq::bind::model {

template <class F>
auto fs_call(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const core::model::FolderError& e) {
        py::object error = builtin("OSError")(e.code, e.what(), fs_text(e.path));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace rq::bind::model
