// Hands the public names to their namespaces, files each component's outside imports
// with its namespace, and cleans the namespaces (the two halves of the facade).
#include "bind/loader.h"

#include "bind/frame.h"
#include "bind/names.h"
#include "bind/state.h"

#include <string>

namespace rq::bind {

namespace {

py::object registry() { return root_global("sys").attr("modules"); }

// The unrestricted root, as the registry holds it under the root's own name.
py::object registry_root() { return registry()[root_global("__name__")]; }

bool starts_with(py::handle text, const char* prefix) { return py::cast<bool>(text.attr("startswith")(prefix)); }

bool is_module(py::handle obj) { return PyModule_Check(obj.ptr()); }

// True for an object whose __module__ is present, true, and not "_ext"-prefixed: an
// object that comes from outside the library.
bool has_foreign_module(py::handle obj) {
    if (!py::hasattr(obj, "__module__")) return false;
    py::object mod = obj.attr("__module__");
    if (!PyObject_IsTrue(mod.ptr())) return false;
    return !starts_with(mod, "_ext");
}

py::list standard_listing_names() {
    py::list names;
    for (const char* n : {"__all__", "__name__", "__doc__", "__package__", "__loader__", "__spec__"}) names.append(n);
    return names;
}

// `dir` of a namespace: whatever the registry holds under its key at call time.
py::object make_listing_function(const std::string& ns) {
    std::string key = "_ext." + ns;
    std::string sig = "_" + ns + "_dir()";
    return make_typed_function(sig, "", [key]() -> py::object {
        py::object target = root_global("sys").attr("modules")[py::str(key)];
        py::list out;
        if (py::hasattr(target, "__all__")) {
            // A fresh list: callers may change the result without reaching __all__.
            PyObject* copy = PySequence_List(target.attr("__all__").ptr());
            if (copy == nullptr) throw py::error_already_set();
            out = py::reinterpret_steal<py::list>(copy);
            for (auto n : standard_listing_names()) out.append(n);
            return out;
        }
        for (auto item : py::dict(target.attr("__dict__"))) {
            if (!starts_with(item.first, "_")) out.append(item.first);
        }
        return out;
    });
}

void install_listing(const std::string& ns, py::object nsmod) {
    py::object fn = make_listing_function(ns);
    root_globals()[py::str("_" + ns + "_dir")] = fn;
    nsmod.attr("__dir__") = fn;
}

std::vector<std::string> public_names_of(std::string_view ns) {
    std::vector<std::string> out;
    for (const auto& declared : public_names()) {
        if (declared.ns == ns) out.push_back(declared.name);
    }
    return out;
}

void fill_fixed(const std::string& ns, py::dict all_attrs) {
    py::object nsmod = root_global(("_" + ns + "_module").c_str());
    py::list all;
    for (const auto& name : public_names_of(ns)) {
        py::str key{name};
        if (all_attrs.contains(key)) nsmod.attr(key) = all_attrs[key];
        all.append(key);
    }
    nsmod.attr("__all__") = all;
    install_listing(ns, nsmod);
}

// `tools` also takes in root values outside the table whose origin is not foreign.
void fill_tools(py::dict all_attrs, py::dict name_to_module) {
    py::dict g = root_globals();
    py::object tools = root_global("_tools_module");
    for (auto item : all_attrs) {
        py::handle name = item.first, obj = item.second;
        g["_name"] = name;
        g["_obj"] = obj;
        if (is_module(obj)) continue;
        bool listed = name_to_module.contains(name);
        if (!listed && has_foreign_module(obj)) continue;
        if (!listed || py::str(name_to_module[name]).equal(py::str("tools"))) tools.attr(name) = obj;
    }
    tools.attr("__all__") = py::list();
    for (auto item : name_to_module) {
        g["_name"] = item.first;
        if (py::str(item.second).equal(py::str("tools"))) tools.attr("__all__").attr("append")(item.first);
    }
    for (auto item : all_attrs) {
        py::handle name = item.first, obj = item.second;
        g["_name"] = name;
        g["_obj"] = obj;
        if (name_to_module.contains(name) || is_module(obj) || has_foreign_module(obj)) continue;
        py::object all = tools.attr("__all__");
        if (!all.contains(name)) all.attr("append")(name);
    }
    install_listing("tools", tools);
}

}  // namespace

void facade_public_names() {
    py::dict g = root_globals();
    registry()["_ext"] = registry_root();

    py::dict all_attrs;
    for (auto item : py::dict(registry_root().attr("__dict__"))) {
        if (!starts_with(item.first, "_")) all_attrs[item.first] = item.second;
    }
    g["_all_attrs"] = all_attrs;

    py::dict name_to_module;
    for (const auto& declared : public_names()) name_to_module[py::str(declared.name)] = py::str(declared.ns);
    g["_name_to_module"] = name_to_module;

    for (const char* ns : {"data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler"}) {
        fill_fixed(ns, all_attrs);
    }
    fill_tools(all_attrs, name_to_module);
    fill_fixed("weight", all_attrs);
}

void facade_imported_names() {
    py::dict all_attrs = root_global("_all_attrs");
    py::dict name_to_module = root_global("_name_to_module");
    py::dict g = root_globals();

    // Pick the outside objects among the root's public-looking names.
    py::dict imported_items;
    for (auto item : all_attrs) {
        py::handle name = item.first, obj = item.second;
        g["_name"] = name;
        g["_obj"] = obj;
        if (is_module(obj)) {
            imported_items[name] = obj;
            continue;
        }
        if (name_to_module.contains(name)) continue;
        if (!has_foreign_module(obj)) continue;
        imported_items[name] = obj;
    }

    // File each with the namespaces of the components that import it.
    py::object root = registry_root();
    for (auto item : imported_items) {
        std::string name = py::cast<std::string>(item.first);
        for (const auto& [entry, components] : imported_to_modules_table()) {
            if (entry != name) continue;
            for (auto component : components) {
                bool known = false;
                for (auto ns : kNamespaces) known = known || ns == component;
                if (known) root.attr(std::string(component).c_str()).attr(item.first) = item.second;
            }
        }
    }

    // Move every attribute that is neither public nor dunder into the imported-items mapping.
    for (auto ns : kNamespaces) {
        std::string name(ns);
        py::dict items;
        py::object mod = root.attr(name.c_str());
        if (py::hasattr(mod, "__all__")) {
            py::dict snapshot(mod.attr("__dict__"));
            for (auto item : snapshot) {
                if (mod.attr("__all__").contains(item.first)) continue;
                if (starts_with(item.first, "__")) continue;
                items[item.first] = item.second;
                py::delattr(mod, item.first);
            }
        }
        mod.attr(("_" + name + "_imported_items").c_str()) = items;
    }
}

}  // namespace rq::bind
