// The restricted root view: what importers of "ravelquist._ext" get. It shows the
// namespaces and names beginning with "_", and hides the outside modules and objects
// that the library's own code keeps using at the root.
#include "bind/frame.h"
#include "bind/loader.h"
#include "bind/names.h"

namespace rq::bind {

namespace {

// The module type's own attribute lookup, bypassing the view's rule.
py::object base_lookup(py::handle self, py::handle name) {
    // Calls the base type's slot directly. An ordinary attribute read on the view would enter
    // restricted_getattribute again, which itself reads through here, and recurse without end. The
    // slot returns a new reference, hence the steal below.
    PyObject* r = PyModule_Type.tp_getattro(self.ptr(), name.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool starts_with(py::handle text, const char* prefix) { return py::cast<bool>(text.attr("startswith")(prefix)); }

// Words the error like an ordinary module's missing attribute and raises AttributeError, so
// hasattr and getattr with a default treat a hidden name as absent.
[[noreturn]] void raise_hidden(py::handle self, py::handle name) {
    py::object mod_name = base_lookup(self, py::str("__name__"));
    std::string text = "module '" + py::cast<std::string>(py::str(mod_name)) + "' has no attribute '" +
                       py::cast<std::string>(py::str(name)) + "'";
    throw py::attribute_error(text);
}

bool is_module_type(py::handle obj) { return py::isinstance(obj, root_global("types").attr("ModuleType")); }

// Applies the rule in order: underscore names, allowed names, then names absent from the dict all
// go to the plain lookup. What remains is judged by its value: modules are hidden, other objects
// are sorted by their __module__.
py::object restricted_getattribute(py::handle self, py::handle name) {
    if (starts_with(name, "_")) return base_lookup(self, name);
    py::object allowed = base_lookup(self, py::str("_allowed_names"));
    if (allowed.contains(name)) return base_lookup(self, name);
    py::object d = base_lookup(self, py::str("__dict__"));
    // A name outside the dict may still be an attribute of the type; otherwise the plain lookup
    // raises the usual AttributeError.
    if (!d.contains(name)) return base_lookup(self, name);
    py::object obj = d[name];
    if (is_module_type(obj)) {
        if (allowed.contains(name)) return base_lookup(self, name);
        raise_hidden(self, name);
    }
    // Asked through the C API so that a missing __module__ can be told from another failure, which
    // is passed on. Plain values such as numbers and strings have none and are shown.
    PyObject* mod = PyObject_GetAttrString(obj.ptr(), "__module__");
    if (mod == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return base_lookup(self, name);
    }
    py::object module_value = py::reinterpret_steal<py::object>(mod);
    if (PyObject_IsTrue(module_value.ptr())) {
        // A prefix test: a function whose __module__ is "_ext.tools" is shown, one from
        // "functools" is hidden. A __module__ of None or "" never gets here and counts as shown.
        if (starts_with(obj.attr("__module__"), "_ext")) return base_lookup(self, name);
        raise_hidden(self, name);
    }
    return base_lookup(self, name);
}

// Collects the allowed names present in the dict, then the standard module attributes, then the
// remaining entries by the rule of restricted_getattribute. The two must change together, or dir()
// would list names that cannot be read.
py::list restricted_dir(py::handle self) {
    py::object allowed = base_lookup(self, py::str("_allowed_names"));
    py::dict d = base_lookup(self, py::str("__dict__"));
    py::list result;
    for (auto name : allowed) {
        if (d.contains(name)) result.append(name);
    }
    py::list standard;
    for (const char* n :
         {"__name__", "__doc__", "__file__", "__package__", "__loader__", "__spec__", "__dict__", "__module__"}) {
        standard.append(n);
    }
    for (auto name : standard) {
        if (d.contains(name)) result.append(name);
    }
    for (auto item : d) {
        py::handle key = item.first, obj = item.second;
        if (starts_with(key, "__") && !standard.contains(key)) continue;
        // Underscore names remain readable by attribute access but are not listed, apart from the
        // standard ones added above.
        if (starts_with(key, "_")) continue;
        if (allowed.contains(key)) continue;
        if (is_module_type(obj)) continue;
        if (py::hasattr(obj, "__module__")) {
            py::object m = obj.attr("__module__");
            if (PyObject_IsTrue(m.ptr()) && !starts_with(m, "_ext")) continue;
        }
        if (!result.contains(key)) result.append(key);
    }
    // The allowed names come from a set, whose order is arbitrary, so the list is sorted at the
    // end.
    result.attr("sort")();
    return result;
}

// Pickled as an import of the library by name, so that code shipped by value to a worker
// process (a function of the caller's main script) may refer to the library.
py::tuple restricted_reduce(py::handle self) {
    // Unpickling calls import_module with the view's name, so the receiving process gets its own
    // module and no contents travel.
    py::object import_module = py::module_::import("importlib").attr("import_module");
    return py::make_tuple(import_module, py::make_tuple(base_lookup(self, py::str("__name__"))));
}

void restricted_init(py::handle self, py::object name, py::object doc) {
    py::object module_type = root_global("types").attr("ModuleType");
    module_type.attr("__init__")(self, name, doc);
    py::set allowed;
    for (auto ns : kNamespaces) allowed.add(py::str(std::string(ns)));
    // Written into the instance by the generic setter. The leading underscore matters:
    // restricted_getattribute lets such names through before it consults this set.
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_allowed_names").ptr(), allowed.ptr()) < 0) {
        throw py::error_already_set();
    }
}

}  // namespace

// Builds the view, fills it from the module registered under the root's name, then puts it in that
// module's place in sys.modules. The original has to be fetched before the swap, since the
// registry entry is overwritten.
void install_restricted_view() {
    Body frame_body("");
    frame_body.class_("_RestrictedModule", "types.ModuleType")
        .method("_RestrictedModule.__init__(self, name, doc=None)", restricted_init)
        .method("_RestrictedModule.__getattribute__(self, name)", restricted_getattribute)
        .method("_RestrictedModule.__dir__(self)", restricted_dir)
        .method("_RestrictedModule.__reduce__(self)", restricted_reduce)
        .done();
    py::dict g = root_globals();
    py::object registry = root_global("sys").attr("modules");
    py::object root_name = g["__name__"];
    py::object original = registry[root_name];
    g["_original_module"] = original;
    py::object view = root_global("_RestrictedModule")(root_name, original.attr("__doc__"));
    g["_restricted_module"] = view;
    // py::dict around an existing dict refers to that same dict, so the update fills the view
    // itself. It copies the entries as they are now: a name bound in the original later does not
    // appear in the view.
    py::dict(base_lookup(view, py::str("__dict__"))).attr("update")(original.attr("__dict__"));
    // Done last, so an import never finds a view that is still empty.
    registry[root_name] = view;
}

}  // namespace rq::bind
