/*
 * Implements a Python callable type whose instances run a C++ implementation and behave much like
 * plain Python functions. A signature text is parsed into parameter names and defaults, and
 * make_function packs these with the implementation into one object. On a call, positional and
 * keyword arguments are sorted into one slot for each parameter, defaults fill the gaps, and the
 * implementation sees only the complete row. C++ exceptions from it are turned into Python errors
 * at this boundary, ThreadExit excepted. Parameter names and parsed parameters are parallel lists,
 * so one index serves both.
 */
#include "bind/function.h"
#include "bind/interpreter_lock.h"

#include "core/common/text.h"

#include <pybind11/detail/exception_translation.h>
#include <structmember.h>

#include <stdexcept>

namespace rq::bind {

namespace {

// The Python strings are references this object owns. The C++ members are held by pointer because
// Python allocates the object as raw memory and runs no C++ constructor or destructor; fo_dealloc
// deletes them.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* reduce_name;
    Signature* sig;
    Impl* impl;
    std::vector<PyObject*>* param_names;  // interned, for keyword matching
};

// Splits the parameter list at top-level commas (defaults may hold commas in quotes or brackets).
std::vector<std::string_view> split_params(std::string_view s) {
    // "a, b=(1, 2), c=','" gives "a", "b=(1, 2)" and "c=','": the comma in the brackets is met at
    // depth 1, and the quoted one while `quote` is set.
    std::vector<std::string_view> out;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            // A backslash hides the next character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(core::common::strip_spaces(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    // An empty rest is dropped, so "()" has no parameters and a trailing comma is allowed.
    auto last = core::common::strip_spaces(s.substr(start));
    if (!last.empty()) out.push_back(last);
    return out;
}

PyObject* fo_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

void fo_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->reduce_name);
    // The names are released before the vector that holds them goes.
    if (f->param_names) {
        for (PyObject* p : *f->param_names) Py_XDECREF(p);
    }
    delete f->param_names;
    delete f->sig;
    delete f->impl;
    Py_TYPE(self)->tp_free(self);
}

PyObject* fo_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Bound like a Python function: accessed through an instance it becomes a bound method.
PyObject* fo_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    // Looked up on the class there is no instance to bind, so the function itself is returned, as
    // a new reference.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Pickled by reference: unpickling resolves "ravelquist._ext:<namespace>.<qualname>" again,
// through the namespace that holds the function (the root view hides the public names).
// A resolver call rather than a dotted global name, because pickle protocols below 4 can
// only name globals that are attributes of a module, and the namespaces are not importable.
RQ_CATCHES_THREAD_EXIT PyObject* fo_reduce(PyObject* self, PyObject* /*unused*/) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const StayAtExit stays;
    try {
        py::object resolve = py::module_::import("pkgutil").attr("resolve_name");
        py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(f->reduce_name));
        // The pair tells pickle to call resolve_name with the stored path when loading.
        return py::make_tuple(resolve, args).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

PyMethodDef fo_methods[] = {
    {"__reduce__", fo_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef fo_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        // The struct starts zeroed, so the static type is given a reference of its own.
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "ravelquist_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = fo_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = fo_repr;
        t.tp_call = PyVectorcall_Call;
        // The method descriptor flag lets the interpreter call `obj.f(x)` with `obj` put in front
        // of the arguments, without making a bound method. That holds only while fo_descr_get
        // binds in the same way.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_methods = fo_methods;
        t.tp_members = fo_members;
        t.tp_descr_get = fo_descr_get;
        return t;
    }();
    static bool ready = false;
    // Set only after success, so a failed PyType_Ready throws and is tried again at the next use.
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw py::error_already_set();
        ready = true;
    }
    return &type;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // One name gives "'a'", two "'a' and 'b'", three "'a', 'b', and 'c'".
        if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// Follows the vectorcall protocol: `args` holds the positional values and then the keyword values,
// whose names stand in the tuple `kwnames`, null when there are none. Returns a new reference, or
// null with a Python error set.
RQ_CATCHES_THREAD_EXIT PyObject* fo_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                               PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const Signature& sig = *f->sig;
    const auto& names = *f->param_names;
    const std::size_t n_params = sig.params.size();
    // The count may carry a flag bit, which this macro removes.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const char* qn = sig.qualname.c_str();

    // Checked before the slots are filled, since the copy below would otherwise run past them. For
    // "f(a, b=1)" called with three values, one parameter is required, so the text reads "takes
    // from 1 to 2 positional arguments but 3 were given".
    if (static_cast<std::size_t>(nargs) > n_params) {
        std::size_t n_required = 0;
        for (const auto& p : sig.params) n_required += p.default_value ? 0 : 1;
        if (n_required == n_params) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", qn, n_params,
                         n_params == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given", qn,
                         n_required, n_params, nargs, nargs == 1 ? "was" : "were");
        }
        return nullptr;
    }
    // Up to 16 parameters need no heap allocation. Slots hold borrowed references, kept alive by
    // the caller or by the signature's defaults, so the early returns have nothing to release.
    PyObject* small[16];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (n_params > 16) {
        large.resize(n_params);
        slots = large.data();
    }
    // Null means not given yet; the checks for repeated and missing arguments both rest on it.
    for (std::size_t i = 0; i < n_params; ++i) slots[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];

    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t idx = n_params;
            for (std::size_t i = 0; i < n_params; ++i) {
                // Parameter names are interned, and keywords written in source usually are too, so
                // comparing pointers settles the common case.
                if (names[i] == key) {
                    idx = i;
                    break;
                }
            }
            if (idx == n_params) {
                // A key built at run time may be an equal but different object, so the text is
                // compared before the keyword is called unknown.
                for (std::size_t i = 0; i < n_params; ++i) {
                    int eq = PyUnicode_Compare(names[i], key);
                    if (eq == 0) {
                        idx = i;
                        break;
                    }
                    // -1 means both "sorts before" and "failed"; only a pending error tells them
                    // apart.
                    if (eq == -1 && PyErr_Occurred()) return nullptr;
                }
            }
            if (idx == n_params) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qn, key);
                return nullptr;
            }
            // For "f(a)", the call f(1, a=2) ends here: the positional 1 already fills slot 0.
            if (slots[idx] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qn,
                             sig.params[idx].name.c_str());
                return nullptr;
            }
            slots[idx] = args[nargs + k];
        }
    }
    // Defaults go in only after the keywords, or a keyword for a parameter with a default would
    // look like a second value. Missing names are gathered so that one error lists them all.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < n_params; ++i) {
        if (slots[i] != nullptr) continue;
        if (sig.params[i].default_value) {
            // The default was evaluated once, when the signature was parsed; calls that leave it
            // out share that object.
            slots[i] = sig.params[i].default_value.ptr();
        } else {
            missing.push_back(sig.params[i].name);
        }
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", qn, missing.size(),
                     missing.size() == 1 ? "" : "s", join_names(missing).c_str());
        return nullptr;
    }
    const StayAtExit stays;
    try {
        py::object result = (*f->impl)(ArgView(slots, n_params));
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::cast_error& e) {
        // a value of the wrong type met inside the call is the caller's TypeError
        const std::string_view what = e.what();
        // Cuts the build hint pybind11 may append to its message; where there is none, find gives
        // npos and the whole text stays.
        PyErr_SetString(PyExc_TypeError, std::string(what.substr(0, what.find(" (#define"))).c_str());
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

}  // namespace

Signature Signature::parse(std::string_view text) {
    Signature sig;
    sig.text = std::string(text);
    // Typed kernels document a return type: "f(double[:] values, int n) -> double".
    auto close = text.rfind(')');
    // The last ')' closes the list, so brackets inside defaults stay within it. Only nothing or a
    // "->" part may follow.
    auto open = text.find('(');
    auto tail = close == std::string_view::npos ? text : core::common::strip_spaces(text.substr(close + 1));
    if (open == std::string_view::npos || open > close || !(tail.empty() || tail.starts_with("->"))) {
        throw std::logic_error("malformed signature: " + std::string(text));
    }
    sig.qualname = std::string(core::common::strip_spaces(text.substr(0, open)));
    // "Foo.bar" gets the name "bar"; a text without a dot is its own name.
    auto dot = sig.qualname.rfind('.');
    sig.name = dot == std::string::npos ? sig.qualname : sig.qualname.substr(dot + 1);
    auto inner = text.substr(open + 1, close - open - 1);
    // A typed parameter ("double[:, :] df_values") is named by its last word.
    auto param_name = [](std::string_view decl) {
        auto space = decl.find_last_of(" \t");
        return std::string(space == std::string_view::npos ? decl : decl.substr(space + 1));
    };
    py::object literal_eval;
    for (auto part : split_params(inner)) {
        Param p;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            p.name = param_name(part);
        } else {
            // "int n = 3" splits at the first '=': the left side gives the name "n", the right
            // side the default 3.
            p.name = param_name(core::common::strip_spaces(part.substr(0, eq)));
            // Fetched at the first default and reused for the rest. It accepts Python literals
            // only, so a default that is an expression or a name throws here.
            if (!literal_eval) literal_eval = py::module_::import("ast").attr("literal_eval");
            p.default_value = literal_eval(std::string(core::common::strip_spaces(part.substr(eq + 1))));
        }
        sig.params.push_back(std::move(p));
    }
    return sig;
}

// `index` counts into the signature's parameters and must be in range; it is not checked.
void raise_arg_type_error(const Signature& sig, std::size_t index) {
    throw py::type_error(sig.qualname + "() argument '" + sig.params[index].name + "' has an unsupported type");
}

void raise_arg_range_error(const Signature& sig, std::size_t index, py::handle value, const std::string& lowest,
                           const std::string& highest) {
    throw py::value_error(sig.params[index].name + " must be a whole number from " + lowest + " to " + highest +
                          ", got " + py::repr(value).cast<std::string>());
}

void check_arity(const Signature& sig, std::size_t cpp_arity) {
    // A mismatch is a mistake in the binding, not in a caller's arguments, hence logic_error.
    if (cpp_arity != sig.params.size()) {
        throw std::logic_error("implementation arity does not match signature: " + sig.text);
    }
}

py::object make_function(Signature sig, std::string ns, Impl impl) {
    PyTypeObject* type = function_type();
    // Only the object header is set up by this call. Each field must be assigned below before the
    // object can be released, since fo_dealloc reads them all.
    auto* f = PyObject_New(FunctionObject, type);
    if (f == nullptr) throw py::error_already_set();
    f->vectorcall = fo_vectorcall;
    f->name = PyUnicode_FromString(sig.name.c_str());
    f->qualname = PyUnicode_FromString(sig.qualname.c_str());
    f->module = PyUnicode_FromString(kModuleName);
    f->doc = PyUnicode_FromString(sig.text.c_str());
    // With namespace "data" and "Foo.bar" the part after the colon is "data.Foo.bar"; with an
    // empty namespace it is "Foo.bar".
    const std::string path = std::string(kModuleName) + ":" + (ns.empty() ? sig.qualname : ns + "." + sig.qualname);
    f->reduce_name = PyUnicode_FromString(path.c_str());
    f->param_names = new std::vector<PyObject*>();
    for (const auto& p : sig.params) {
        PyObject* s = PyUnicode_FromString(p.name.c_str());
        // Interning may swap `s` for an existing equal string, so the pointer is stored only
        // afterwards. The vector then owns that reference.
        PyUnicode_InternInPlace(&s);
        f->param_names->push_back(s);
    }
    // Moved last: the names, the text and the path above are all read from `sig`.
    f->sig = new Signature(std::move(sig));
    f->impl = new Impl(std::move(impl));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// Compares the exact type, so a plain Python function or a bound method of a library function
// gives false.
bool is_library_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

}  // namespace rq::bind
