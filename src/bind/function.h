// Library function objects: every public function and method of the library is one of
// these. The signature text is the single source of truth: it is the documentation
// text, and the parser below turns it into the argument binding (names, order and
// literal defaults), so a C++ implementation is declared in one line.
#pragma once

#include "bind/common.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace rq::bind {

inline constexpr const char* kModuleName = "ravelquist._ext";

struct Param {
    std::string name;
    py::object default_value;  // null when the parameter is required
};

struct Signature {
    std::string text;      // "Loss.objective(self, y_pred, dataset)"
    std::string qualname;  // "Loss.objective"
    std::string name;      // "objective"
    std::vector<Param> params;

    static Signature parse(std::string_view text);
};

// Borrowed references, one per parameter, defaults already filled in.
using ArgView = std::span<PyObject* const>;
using Impl = std::function<py::object(ArgView)>;

// Makes a function object carrying `sig` as its doc, "ravelquist._ext" as its module,
// and pickled by reference as `<namespace>.<qualname>` under every pickle protocol.
py::object make_function(Signature sig, std::string ns, Impl impl);

// True when `obj` is one of these function objects.
bool is_library_function(py::handle obj);

// ---- typed adapters -------------------------------------------------------------

template <class F>
struct FnTraits : FnTraits<decltype(&std::decay_t<F>::operator())> {};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const> {
    using Ret = R;
    using Args = std::tuple<A...>;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
};

[[noreturn]] void raise_arg_type_error(const Signature& sig, std::size_t index);

// A whole-number argument beyond the C++ integer type its implementation takes.
[[noreturn]] void raise_arg_range_error(const Signature& sig, std::size_t index, py::handle value,
                                        const std::string& lowest, const std::string& highest);

// Numbers are read as the settings are, by real_number and whole_number under the
// parameter's name (a NaN is kept, as a float parameter takes it); a bool parameter stays the
// truth value pybind11 reads.
template <class T>
T cast_arg(PyObject* o, const Signature& sig, std::size_t index) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, py::handle>) {
        return py::handle(o);
    } else if constexpr (std::is_same_v<D, py::object>) {
        return py::reinterpret_borrow<py::object>(o);
    } else if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(real_number(o, sig.params[index].name));
    } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) {
        const std::int64_t n = whole_number(o, sig.params[index].name);
        using Limits = std::numeric_limits<D>;
        if (std::cmp_less(n, Limits::lowest()) || std::cmp_greater(n, Limits::max())) {
            raise_arg_range_error(sig, index, o, std::to_string(Limits::lowest()), std::to_string(Limits::max()));
        }
        return static_cast<D>(n);
    } else {
        try {
            return py::cast<D>(py::handle(o));
        } catch (const py::cast_error&) {
            raise_arg_type_error(sig, index);
        }
    }
}

template <class F, class Tuple, std::size_t... I>
py::object invoke_typed(const F& fn, ArgView args, const Signature& sig, std::index_sequence<I...>) {
    using R = typename FnTraits<F>::Ret;
    if constexpr (std::is_void_v<R>) {
        fn(cast_arg<std::tuple_element_t<I, Tuple>>(args[I], sig, I)...);
        return py::none();
    } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
        return py::reinterpret_borrow<py::object>(fn(cast_arg<std::tuple_element_t<I, Tuple>>(args[I], sig, I)...));
    } else {
        return py::cast(fn(cast_arg<std::tuple_element_t<I, Tuple>>(args[I], sig, I)...));
    }
}

void check_arity(const Signature& sig, std::size_t cpp_arity);

// Wraps a C++ callable whose parameters match the signature's, one for one, converting
// each argument with pybind11 (py::handle / py::object pass through untouched).
template <class F>
py::object make_typed_function(std::string_view text, std::string ns, F fn) {
    using Args = typename FnTraits<F>::Args;
    Signature sig = Signature::parse(text);
    check_arity(sig, std::tuple_size_v<Args>);
    auto sig_ptr = std::make_shared<Signature>(sig);
    Impl impl = [fn = std::move(fn), sig_ptr](ArgView args) -> py::object {
        return invoke_typed<F, Args>(fn, args, *sig_ptr, std::make_index_sequence<std::tuple_size_v<Args>>{});
    };
    return make_function(std::move(sig), std::move(ns), std::move(impl));
}

}  // namespace rq::bind
