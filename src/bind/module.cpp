// The module's entry point and execution step: builds the namespaces, runs the component
// bodies in order, distributes the public names, and swaps in the restricted view.
#include "bind/frame.h"
#include "bind/interpreter_lock.h"
#include "bind/loader.h"
#include "bind/names.h"
#include "bind/own.h"
#include "bind/state.h"

#include <pybind11/numpy.h>

#include <string>

namespace rq::bind {

namespace {

constexpr const char* kReinitText = "Module '_ext' has already been imported. Re-initialisation is not supported.";

// Loads numpy's C function table before any component body runs, so a numpy that cannot be loaded
// ends the import with an ImportError giving the cause.
void make_numpy_available() {
    try {
        (void)py::detail::npy_api::get();
    } catch (py::error_already_set& e) {
        // a Ctrl-C while numpy loads is the caller's, no failure of numpy's
        if (!e.matches(PyExc_Exception)) throw;
        throw py::import_error(std::string("numpy's C interface could not be loaded: ") + e.what());
    }
}

// Prepares the root for the component bodies. sys and types must be imported first, because the
// step below reads both from the root's globals.
void head(Body& frame) {
    frame.import_module("np", "numpy");
    frame.import_module("sys", "sys");
    frame.import_module("types", "types");
    run_step(Loc::current(), [] {
        py::dict g = root_globals();
        py::object registry = g["sys"].attr("modules");
        registry["_ext"] = registry[g["__name__"]];
        py::object module_type = g["types"].attr("ModuleType");
        // Each namespace module is reachable in three ways, all used later: fill_fixed reads the
        // global _data_module, facade_imported_names the root attribute data, and the listing
        // function the registry key _ext.data.
        for (auto ns : kNamespaces) {
            std::string name(ns);
            py::object mod = module_type(name);
            g[py::str("_" + name + "_module")] = mod;
            registry[g["__name__"]].attr(name.c_str()) = mod;
            registry[py::str("_ext." + name)] = mod;
        }
    });
    Body engine("engine");
    define_engine_kernels(engine);
}

void run_bodies() {
    // engine has no entry here because head has already run its definitions.
    const std::pair<const char*, void (*)(Body&)> bodies[] = {
        {"tools", body_tools},   {"data", body_data},     {"feature", body_feature},   {"label", body_label},
        {"loss", body_loss},     {"model", body_model},   {"parallel", body_parallel}, {"sampler", body_sampler},
        {"scaler", body_scaler}, {"weight", body_weight},
    };
    for (const auto& [name, body] : bodies) {
        Body b(name);
        body(b);
    }
}

// Removes the public names from the root; namespaces, outside names and "_" names stay.
void final_root_step() {
    py::dict g = root_globals();
    py::object root = g["sys"].attr("modules")[g["__name__"]];
    py::dict name_to_module = g["_name_to_module"];
    py::dict snapshot(py::dict(root.attr("__dict__")));
    for (auto item : snapshot) {
        py::handle name = item.first, obj = item.second;
        if (py::cast<bool>(name.attr("startswith")("_"))) continue;
        bool is_namespace = false;
        for (auto ns : kNamespaces) is_namespace = is_namespace || py::str(name).equal(py::str(std::string(ns)));
        // Only the namespace module itself is spared: a public function that shares a namespace's
        // name is still a candidate for removal.
        if (is_namespace && PyModule_Check(obj.ptr())) continue;
        // Names without a declared namespace, such as np, stay on the root.
        if (!name_to_module.contains(name)) continue;
        py::object target = name_to_module[name];
        for (auto ns : kNamespaces) {
            if (target.equal(py::str(std::string(ns)))) {
                // The object lives on in its namespace, where facade_public_names put it earlier;
                // this step must therefore run after that one.
                py::delattr(root, name);
                break;
            }
        }
    }
}

// Has to be the last step, since the facade steps and final_root_step read _all_attrs and
// _name_to_module. _name and _obj are left behind by the facade loops.
void delete_load_time_names() {
    py::dict g = root_globals();
    std::vector<std::string> names = {"_original_module", "_restricted_module", "_RestrictedModule", "_all_attrs",
                                      "_name_to_module"};
    for (auto ns : kNamespaces) names.push_back("_" + std::string(ns) + "_module");
    names.push_back("_name");
    names.push_back("_obj");
    for (const auto& n : names) {
        // A name that was never set raises KeyError, which is dropped so that the remaining names
        // are still deleted.
        if (PyDict_DelItemString(g.ptr(), n.c_str()) < 0) PyErr_Clear();
    }
}

RQ_CATCHES_THREAD_EXIT int exec_module(PyObject* module) {
    if (state::root() != nullptr) {
        // A repeated import gets the same root from create_module and ends here without running
        // the bodies twice; a different module object is refused.
        if (state::root() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, kReinitText);
        return -1;
    }
    // Binding precedes the steps because they reach the module through state::root().
    state::bind(module);
    const StayAtExit stays;
    try {
        run_step(Loc::current(), make_numpy_available);
        run_step(Loc::current(), [] {
            py::object modules = py::module_::import("sys").attr("modules");
            if (!modules.contains("ravelquist._ext")) modules["ravelquist._ext"] = py::handle(state::root());
        });
        Body frame("");
        head(frame);
        run_bodies();
        // Needs the public names the bodies declared, and creates the _all_attrs and
        // _name_to_module mappings that later steps read.
        run_step(Loc::current(), facade_public_names);
        run_step(Loc::current(), [] {
            state::keep_library(root_global("_all_attrs").ptr());
            keep_loaded_methods();
        });
        run_step(Loc::current(), facade_imported_names);
        run_step(Loc::current(), final_root_step);
        run_step(Loc::current(), install_restricted_view);
        run_step(Loc::current(), delete_load_time_names);
        return 0;
    } catch (py::error_already_set& e) {
        // Puts the exception back as the interpreter's current error, which a return of -1
        // requires.
        e.restore();
    } catch (ThreadExit&) {
        // Has its own clause so that the catch-all below does not turn a thread exit into a Python
        // error.
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    state::clear();
    return -1;
}

// Hands back the bound root for a second import in the same process.
PyObject* create_module(PyObject* spec, PyModuleDef* /*def*/) {
    if (state::root() != nullptr) {
        // The caller receives a new reference, so the count goes up before the shared root is
        // returned.
        Py_INCREF(state::root());
        return state::root();
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    // The failed attribute lookup has already set the Python error, so null is enough.
    if (name == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

// The interpreter runs the create slot, then the exec slot. The interpreter-support slot exists
// only from Python 3.12, hence the version check, and the zero entry ends the array.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The size of 0 means no per-module state; the bound root is kept in state instead.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_ext", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace rq::bind

// Returns the definition rather than a finished module, leaving the interpreter to run the slots.
// The name after PyInit_ must match the module's last name part.
extern "C" PYBIND11_EXPORT PyObject* PyInit__ext() { return PyModuleDef_Init(&rq::bind::module_def); }
