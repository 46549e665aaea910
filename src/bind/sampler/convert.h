// Conversion at the `sampler` component's boundary: the trigger mode, boolean masks and the
// day's tables read from the host's objects, and the host's own arithmetic and slicing.
#pragma once

#include "bind/common.h"
#include "bind/interop.h"
#include "core/sampler/event_loop.h"
#include "core/sampler/validity.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace rq::bind::sampler {

using BoolMatrix = py::array_t<bool, py::array::f_style>;

// "any" or "all"; any other mode is refused with "only support any and all".
core::sampler::TriggerMode trigger_mode(py::handle mode);

// The mode when it is "any" or "all", nothing otherwise.
std::optional<core::sampler::TriggerMode> known_trigger_mode(py::handle mode);

BoolMatrix bool_matrix(std::size_t rows, std::size_t cols);

// `obj` as a rows x cols boolean array, column-major.
BoolMatrix read_mask(py::handle obj, std::size_t rows, std::size_t cols, const char* what);

core::sampler::ConstMask mask_view(const BoolMatrix& mask, std::size_t rows, std::size_t cols);

std::string text(py::handle v);

// table.loc[start:end], both ends included.
py::object cut(py::handle table, std::int64_t start, std::int64_t end);

// Feature and label tables are read by position against the cut price table, so they
// must have its rows and symbols.
HeldView day_table(py::handle features_map, py::handle key, py::handle price, std::size_t rows, std::size_t cols);

}  // namespace rq::bind::sampler
