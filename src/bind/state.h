// Process-wide library state: the bound root module and its attribute dictionary.
#pragma once

#include <Python.h>

namespace rq::bind::state {

PyObject* root();     // borrowed; null before loading and after a failed load
PyObject* globals();  // borrowed; the root's attribute dictionary
void bind(PyObject* root);
void clear();

}  // namespace rq::bind::state
