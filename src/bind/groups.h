// Row grouping shared by the scaler, weight and loss bindings.
#pragma once

#include "bind/common.h"

#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace rq::bind {

// Rows grouped by value: `codes[i]` is the position of row i's value among `uniques`,
// the distinct values in ascending order (pandas factorize with sort).
struct Groups {
    std::vector<std::int64_t> codes;
    py::object uniques;
    std::size_t count() const { return static_cast<std::size_t>(py::len(uniques)); }
};
Groups sorted_groups(py::handle values);

}  // namespace rq::bind
