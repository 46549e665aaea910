// Row grouping shared by the scaler, weight, loss and model bindings.
#pragma once

#include "bind/common.h"

#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace rq::bind {

// Rows grouped by value: `codes[i]` is the position of row i's value among `uniques`.
struct Groups {
    std::vector<std::int64_t> codes;
    py::object uniques;
    std::size_t count() const { return static_cast<std::size_t>(py::len(uniques)); }
};

// The distinct values in ascending order (pandas factorize with sort); a missing value raises
// ValueError `missing`.
inline constexpr const char* kMissingSymbol = "missing symbol (NaN) in the rows";
Groups sorted_groups(py::handle values, const char* missing = kMissingSymbol);

// The distinct values in order of first appearance, a missing value a group of its own
// (pandas factorize without a sentinel).
Groups appearance_groups(py::handle values);

// The position of each of `values` in `listed`, -1 for a value not listed.
std::vector<std::int64_t> listed_codes(py::handle values, py::handle listed);

}  // namespace rq::bind
