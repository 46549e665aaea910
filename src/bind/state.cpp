/*
 * Keeps a counted reference to each of the root module, its dictionary and the library's objects,
 * lends them out borrowed, and answers null once clear has run.
 */
#include "bind/state.h"

namespace rq::bind::state {

namespace {
PyObject* g_root = nullptr;
PyObject* g_globals = nullptr;
PyObject* g_library = nullptr;
}  // namespace

PyObject* root() { return g_root; }
PyObject* globals() { return g_globals; }

void bind(PyObject* module) {
    Py_INCREF(module);
    g_root = module;
    // PyModule_GetDict lends its result, so the dictionary gets its own count here for clear to
    // release.
    g_globals = PyModule_GetDict(module);
    Py_INCREF(g_globals);
}

PyObject* library() { return g_library; }

void keep_library(PyObject* by_name) {
    Py_INCREF(by_name);
    Py_XSETREF(g_library, by_name);
}

void clear() {
    Py_CLEAR(g_library);
    Py_CLEAR(g_globals);
    Py_CLEAR(g_root);
}

}  // namespace rq::bind::state
