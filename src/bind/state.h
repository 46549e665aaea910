// Process-wide library state: the bound root module, its attribute dictionary and the
// library's own public objects.
#pragma once

#include <Python.h>

namespace rq::bind::state {

PyObject* root();     // borrowed; null before loading and after a failed load
PyObject* globals();  // borrowed; the root's attribute dictionary
void bind(PyObject* root);
void clear();

// The library's own public objects by name, as loading made them (borrowed; null before
// they are kept). Calls compare a namespace's current entry against them.
PyObject* library();
void keep_library(PyObject* by_name);

}  // namespace rq::bind::state
