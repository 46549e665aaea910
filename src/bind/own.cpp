/*
 * Tells by object identity whether what a driver would reach now is still what loading made.
 * keep_loaded_methods takes a snapshot of the library classes' attributes from state::library();
 * the method and class checks compare current attributes with it, while functions are compared
 * with state::library() directly. Where no loaded counterpart is found the answer is false, so a
 * caller such as steps_own in daily.cpp falls back to the replaceable calls.
 */
#include "bind/own.h"

#include "bind/calls.h"
#include "bind/frame.h"
#include "bind/function.h"
#include "bind/state.h"

#include <algorithm>

namespace rq::bind {

namespace {

// The library's own public object of that name, as loading made it; null when none.
PyObject* library_object(const char* name) {
    PyObject* library = state::library();
    // The result is a borrowed reference, and an absent name gives null with no Python error set.
    return library == nullptr ? nullptr : PyDict_GetItemString(library, name);
}

// Each library class's attributes as loading left them (class name -> {name -> attribute}),
// so that a method replaced on the library's class itself counts as replaced. Kept for the
// process.
PyObject* g_loaded_methods = nullptr;

// The attributes of the library class `library_class` as loading left them; null when none.
PyObject* loaded_attributes(const char* library_class) {
    return g_loaded_methods == nullptr ? nullptr : PyDict_GetItemString(g_loaded_methods, library_class);
}

}  // namespace

// Needs state::library() to be set already, since the loop walks it without a null check.
void keep_loaded_methods() {
    py::dict loaded;
    py::object dir = py::module_::import("builtins").attr("dir");
    for (auto item : py::reinterpret_borrow<py::dict>(state::library())) {
        if (!PyType_Check(item.second.ptr())) continue;
        py::dict attributes;
        // dir also lists inherited names, so methods from a base class are kept too; a listed name
        // that cannot be read is stored as None instead of raising.
        for (auto name : dir(item.second)) attributes[name] = py::getattr(item.second, name, py::none());
        loaded[item.first] = attributes;
    }
    // The global takes over the dict's reference, and a second call lets the earlier snapshot go.
    Py_XSETREF(g_loaded_methods, loaded.release().ptr());
}

bool own_function(const char* binding, const char* name) {
    PyObject* own = library_object(name);
    return own != nullptr && calls::current(binding, name).ptr() == own;
}

bool is_library_object(py::handle value, const char* name) {
    PyObject* own = library_object(name);
    return own != nullptr && value.ptr() == own;
}

bool own_methods(py::handle self, const char* library_class, const std::vector<std::string>& names) {
    PyObject* own = loaded_attributes(library_class);
    if (own == nullptr) return false;
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    py::object inst = py::getattr(self, "__dict__", py::none());
    for (const std::string& name : names) {
        // An entry in the instance's own dict shadows a class's plain function, so its presence
        // alone counts as replaced, whatever its value.
        if (!inst.is_none() && inst.contains(py::str(name))) return false;
        PyObject* loaded = PyDict_GetItemString(own, name.c_str());
        // Lookup on the class follows its bases: a subclass that merely inherits a method yields
        // the very object kept at loading, one that overrides it yields another.
        if (loaded == nullptr || py::getattr(cls, name.c_str()).ptr() != loaded) return false;
    }
    return true;
}

namespace {

// The names of the library class's own methods, as loading left them.
std::vector<std::string> loaded_methods(PyObject* loaded) {
    std::vector<std::string> methods;
    for (auto item : py::reinterpret_borrow<py::dict>(loaded)) {
        if (is_library_function(item.second)) methods.push_back(py::cast<std::string>(item.first));
    }
    return methods;
}

}  // namespace

bool own_instance(py::handle self, const char* library_class) {
    PyObject* cls = library_object(library_class);
    PyObject* loaded = loaded_attributes(library_class);
    // The type check must precede the cast, as a library name may also stand for a function.
    if (cls == nullptr || loaded == nullptr || !PyType_Check(cls) ||
        !PyType_IsSubtype(Py_TYPE(self.ptr()), reinterpret_cast<PyTypeObject*>(cls))) {
        return false;
    }
    return own_methods(self, library_class, loaded_methods(loaded));
}

bool own_class(py::handle cls, const char* library_class) {
    PyObject* loaded = loaded_attributes(library_class);
    if (loaded == nullptr || !is_library_object(cls, library_class)) return false;
    for (const std::string& name : loaded_methods(loaded)) {
        // A method deleted from the class reads as None here, which differs from the kept function
        // and gives false.
        if (py::getattr(cls, name.c_str(), py::none()).ptr() != PyDict_GetItemString(loaded, name.c_str()))
            return false;
    }
    return true;
}

bool own_namespaces(const std::vector<std::string>& namespaces) {
    for (const PublicName& p : public_names()) {
        if (std::ranges::find(namespaces, p.ns) == namespaces.end()) continue;
        const std::string binding = "_" + p.ns;
        py::object now = py::getattr(root_global(binding.c_str()), p.name.c_str(), py::none());
        // Identity alone would miss a method patched on an unchanged class, so classes are also
        // compared method by method.
        const bool own =
            p.kind == PublicName::Kind::Class ? own_class(now, p.name.c_str()) : is_library_object(now, p.name.c_str());
        if (!own) return false;
    }
    return true;
}

}  // namespace rq::bind
