// Which calls a driver has replaced. A namespace function replaced on its namespace, or a
// method overridden on a subclass or an instance, must be called instead of the core; the
// direct core route is taken only while everything it stands for is the library's own.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace rq::bind {

// True while the namespace binding's `name` is the library's own function
// (own_function("_data", "read_raw_features")).
bool own_function(const char* binding, const char* name);

// True when `value` is the library's own public object `name`, as loading made it
// (is_library_object(parallel_function, "prepare_daily_full_features_df")).
bool is_library_object(py::handle value, const char* name);

// True while none of `names` is overridden on `self`'s class or on `self` itself, or
// replaced on the library's class `library_class`: each is what loading made it
// (own_methods(self, "ReturnCalculator", {...})).
bool own_methods(py::handle self, const char* library_class, const std::vector<std::string>& names);

// True while every method of the library class `library_class` is, on `self`, what loading
// made it: `self` is an instance of that class, or of a subclass that overrides none of its
// methods, and none is patched on the class or set on `self` (own_instance(calculator,
// "PYFeatureCalculator")). An instance of a replacement class is not the library's own.
bool own_instance(py::handle self, const char* library_class);

// True while `cls` is the library class `library_class` with every method what loading made it,
// so that an instance it makes runs only the library's code (own_class(calculator_class,
// "PYFeatureCalculator")).
bool own_class(py::handle cls, const char* library_class);

// True while every public name of the namespaces `namespaces` ({"data", "feature"}) is what
// loading made it: no function or object replaced, no class replaced or changed in a method.
bool own_namespaces(const std::vector<std::string>& namespaces);

// Keeps the library classes' methods as loading made them, once its public objects are kept.
void keep_loaded_methods();

}  // namespace rq::bind
