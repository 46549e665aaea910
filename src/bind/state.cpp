#include "bind/state.h"

namespace rq::bind::state {

namespace {
PyObject* g_root = nullptr;
PyObject* g_globals = nullptr;
}  // namespace

PyObject* root() { return g_root; }
PyObject* globals() { return g_globals; }

void bind(PyObject* module) {
    Py_INCREF(module);
    g_root = module;
    g_globals = PyModule_GetDict(module);
    Py_INCREF(g_globals);
}

void clear() {
    Py_CLEAR(g_globals);
    Py_CLEAR(g_root);
}

}  // namespace rq::bind::state
