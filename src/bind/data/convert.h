// Conversion at the `data` component's boundary: JSON files read into the host's objects
// and single-column series read as float64 values.
#pragma once

#include "bind/common.h"
#include "bind/interop.h"

#include <cstddef>
#include <string>

namespace rq::bind::data {

py::object open_json(py::object path);

// The values of a series (or one-column table) of `rows` values; any other shape is
// refused before a value is read.
HeldView single_column(py::handle obj, std::size_t rows, const std::string& what);

}  // namespace rq::bind::data
