// An __init__ that keeps each of its arguments as the attribute of the same name.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <utility>

namespace py = pybind11;

namespace rq::bind {

namespace detail {

template <std::size_t>
using Argument = py::object;

template <std::size_t N, std::size_t... I>
auto attribute_init(std::span<const char* const, N> names, std::index_sequence<I...>) {
    return [names](py::handle self, Argument<I>... args) {
        const py::object values[] = {std::move(args)...};
        for (std::size_t k = 0; k < N; ++k) self.attr(names[k]) = values[k];
    };
}

}  // namespace detail

// `names` lists the parameters after self, in signature order; it must outlive the class.
template <std::size_t N>
auto attribute_init(std::span<const char* const, N> names) {
    return detail::attribute_init(names, std::make_index_sequence<N>{});
}

}  // namespace rq::bind
