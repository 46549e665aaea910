/*
 * Runs the statements that load the library's components and stores what they define in the root
 * module's dictionary. Each import, function or class definition goes through one wrapper, which
 * turns a C++ failure into a Python exception carrying the statement's source line. A class is
 * built in stages: its dictionary is filled first, and the type is created and bound only at the
 * end. Functions and classes are also entered in a process-wide list, from which the ordered
 * public names are drawn.
 */
#include "bind/frame.h"

#include "bind/names.h"
#include "bind/state.h"

#include <pybind11/detail/exception_translation.h>

#include <cstring>
#include <string>

namespace rq::bind {

namespace {

// The traceback names the component's source file relative to the checkout.
std::string short_file(const char* path) {
#ifdef RQ_SOURCE_ROOT
    const char* root = RQ_SOURCE_ROOT;
    std::size_t n = std::strlen(root);
    // A path outside the root is returned whole; otherwise exactly the root's length is cut, so a
    // slash is left in front unless the root ends with one.
    if (std::strncmp(path, root, n) == 0) return std::string(path + n);
#endif
    return std::string(path);
}

py::object resolve_dotted_global(const char* dotted) {
    std::string_view s(dotted);
    auto dot = s.find('.');
    py::object obj = root_global(std::string(s.substr(0, dot)).c_str());
    // For "a.b.c", "a" comes from the root globals, then "b" and "c" are read as attributes in
    // turn. On the last part `next` is npos, which as a count takes the rest of the text.
    while (dot != std::string_view::npos) {
        auto next = s.find('.', dot + 1);
        obj = obj.attr(std::string(s.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1)).c_str());
        dot = next;
    }
    return obj;
}

}  // namespace

py::dict root_globals() { return py::reinterpret_borrow<py::dict>(state::globals()); }

py::object root_global(const char* name) {
    // The dictionary lookup returns a borrowed reference and sets no error for a missing name, so
    // the NameError is raised here and a reference of our own is taken below.
    PyObject* v = PyDict_GetItemString(state::globals(), name);
    if (v == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

namespace {

std::vector<PublicName>& declared_names() {
    static std::vector<PublicName> names;
    return names;
}

}  // namespace

std::vector<PublicName> public_names() {
    std::vector<PublicName> out;
    for (auto ns : kNamespaces) {
        for (auto kind : {PublicName::Kind::Function, PublicName::Kind::Class}) {
            // The list is scanned once for each namespace and kind, which keeps definition order
            // within a group. A name whose namespace is not in kNamespaces is left out.
            for (const auto& declared : declared_names()) {
                if (declared.ns == ns && declared.kind == kind) out.push_back(declared);
            }
        }
    }
    return out;
}

void declare_public(std::string name, std::string ns, PublicName::Kind kind) {
    if (name.starts_with('_')) return;
    // A load run again after a failed one declares the same names again.
    auto& names = declared_names();
    // The kind is not compared: the first entry for a name in a namespace stands.
    for (const auto& known : names) {
        if (known.name == name && known.ns == ns) return;
    }
    names.push_back({std::move(name), std::move(ns), kind});
}

RQ_CATCHES_THREAD_EXIT void run_step(const Loc& loc, const std::function<void()>& statement) {
    try {
        statement();
        return;
    } catch (py::error_already_set& e) {
        // The error goes back to the interpreter as its pending error, because the traceback entry
        // below is added to that one; the throw at the end picks it up again.
        e.restore();
    } catch (ThreadExit&) {
        // Must come before the catch-all, which would otherwise turn it into a Python error.
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    _PyTraceback_Add("init ravelquist._ext", short_file(loc.file_name()).c_str(), static_cast<int>(loc.line()));
    throw py::error_already_set();
}

void Body::import_module(const char* as, const char* module, Loc loc) {
    run_step(loc, [&] { root_globals()[as] = py::module_::import(module); });
}

void Body::import_from(const char* module, std::vector<const char*> names, Loc loc) {
    run_step(loc, [&] {
        py::object mod = py::module_::import(module);
        for (const char* name : names) {
            // Checked first so that a missing name gives an ImportError, as Python's own import
            // statement does, not an AttributeError.
            if (!py::hasattr(mod, name)) {
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
                throw py::error_already_set();
            }
            root_globals()[name] = mod.attr(name);
        }
    });
}

void Body::bind_namespace(const char* ns, Loc loc) {
    run_step(loc, [&] {
        // The registry answers both imports: "_ext.<ns>" and the root under "_ext".
        py::module_::import(("_ext." + std::string(ns)).c_str());
        py::object root = py::module_::import("sys").attr("modules")["_ext"];
        root_globals()[("_" + std::string(ns)).c_str()] = root.attr(ns);
    });
}

ClassDef Body::class_(const char* name, const char* base, Loc loc) { return ClassDef(*this, name, base, loc); }

ClassDef::ClassDef(Body& body, std::string name, const char* base, Loc loc)
    : body_(body), name_(std::move(name)), loc_(loc) {
    run_step(loc_, [&] {
        // Resolved inside the step, so an unknown base is reported at the class's own line.
        // Without a base the object stays empty, and done() then passes an empty tuple of bases.
        base_ = base ? resolve_dotted_global(base) : py::object();
        dict_["__module__"] = kModuleName;
        dict_["__qualname__"] = name_;
    });
}

ClassDef& ClassDef::add(std::string_view sig, py::object fn, Kind kind) {
    auto dot = sig.find('.');
    // For class "Foo", "Foo.bar(self)" passes and "Fool.bar(self)" or a bare "bar(self)" throws:
    // the text before the first dot must equal the name exactly.
    if (dot == std::string_view::npos || sig.substr(0, dot) != name_) {
        throw std::logic_error("method signature must start with the class name: " + std::string(sig));
    }
    py::object name = fn.attr("__name__");
    switch (kind) {
        case Kind::Instance: dict_[name] = fn; break;
        // The wrappers are made by calling Python's staticmethod and classmethod types, as the
        // decorators do.
        case Kind::Static: dict_[name] = py::reinterpret_borrow<py::object>((PyObject*)&PyStaticMethod_Type)(fn); break;
        case Kind::Class: dict_[name] = py::reinterpret_borrow<py::object>((PyObject*)&PyClassMethod_Type)(fn); break;
    }
    return *this;
}

ClassDef& ClassDef::attr(const char* name, py::object value) {
    dict_[name] = std::move(value);
    return *this;
}

// Call it last: type() copies the dictionary, so a method or attribute added afterwards does not
// reach the class.
py::object ClassDef::done() {
    py::object cls;
    run_step(loc_, [&] {
        py::tuple bases = base_ ? py::make_tuple(base_) : py::tuple();
        cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(name_, bases, dict_);
        root_globals()[name_.c_str()] = cls;
        declare_public(name_, body_.component(), PublicName::Kind::Class);
    });
    return cls;
}

}  // namespace rq::bind
