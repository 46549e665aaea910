// Loading frame shared by the component bodies: root globals, namespace bindings, and
// the one-line declarations of functions and classes.
#pragma once

#include "bind/function.h"

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rq::bind {

using Loc = std::source_location;

// The root module's attribute dictionary: the globals of all library code for the life
// of the process (the restricted view only holds a copy).
py::dict root_globals();
py::object root_global(const char* name);

// Runs one load statement; a failure gains the "init ravelquist._ext" traceback entry
// at the statement's source line.
void run_step(const Loc& loc, const std::function<void()>& statement);

class ClassDef;

// A public name, the namespace that owns it (the defining component) and its kind.
struct PublicName {
    enum class Kind { Function, Class };
    std::string name;
    std::string ns;
    Kind kind;
};

// The public names the component bodies defined, namespace by namespace (in namespace
// order), each namespace's functions first and then its classes, each in definition
// order: the order of `__all__`. A name starting with "_" is private and not recorded.
std::vector<PublicName> public_names();
void declare_public(std::string name, std::string ns, PublicName::Kind kind);

// One component body: its imports, namespace bindings and definitions, all bound as
// root globals in execution order.
class Body {
public:
    explicit Body(std::string component) : component_(std::move(component)) {}

    const std::string& component() const { return component_; }

    // import <module> as <as>
    void import_module(const char* as, const char* module, Loc loc = Loc::current());
    // from <module> import <name>, ...
    void import_from(const char* module, std::vector<const char*> names, Loc loc = Loc::current());
    // _<ns> = the namespace object registered as "_ext.<ns>"
    void bind_namespace(const char* ns, Loc loc = Loc::current());

    // Module-level function; `sig` is its documentation text.
    template <class F>
    void def(std::string_view sig, F fn, Loc loc = Loc::current()) {
        run_step(loc, [&] {
            py::object f = make_typed_function(sig, component_, std::move(fn));
            root_globals()[f.attr("__name__")] = f;
            declare_public(py::cast<std::string>(f.attr("__name__")), component_, PublicName::Kind::Function);
        });
    }

    ClassDef class_(const char* name, const char* base = nullptr, Loc loc = Loc::current());

private:
    std::string component_;
};

// A plain class made by the default metaclass, its methods implemented in C++.
class ClassDef {
public:
    ClassDef(Body& body, std::string name, const char* base, Loc loc);

    template <class F>
    ClassDef& method(std::string_view sig, F fn) {
        return add(sig, make_typed_function(sig, body_.component(), std::move(fn)), Kind::Instance);
    }
    template <class F>
    ClassDef& static_method(std::string_view sig, F fn) {
        return add(sig, make_typed_function(sig, body_.component(), std::move(fn)), Kind::Static);
    }
    template <class F>
    ClassDef& class_method(std::string_view sig, F fn) {
        return add(sig, make_typed_function(sig, body_.component(), std::move(fn)), Kind::Class);
    }
    ClassDef& attr(const char* name, py::object value);

    // Creates the class and binds it as a root global; returns the class object.
    py::object done();

private:
    enum class Kind { Instance, Static, Class };
    ClassDef& add(std::string_view sig, py::object fn, Kind kind);

    Body& body_;
    std::string name_;
    py::object base_;
    py::dict dict_;
    Loc loc_;
};

// Component bodies and the engine kernels, run by the frame in load order.
void define_engine_kernels(Body& body);
void body_tools(Body& body);
void body_data(Body& body);
void body_feature(Body& body);
void body_label(Body& body);
void body_loss(Body& body);
void body_model(Body& body);
void body_parallel(Body& body);
void body_sampler(Body& body);
void body_scaler(Body& body);
void body_weight(Body& body);

}  // namespace rq::bind
