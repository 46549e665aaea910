/*
 * Turns labels into plain int64 code vectors: two groupings number the values through pandas
 * factorize, and a third looks values up in a given list through an Index.
 */
#include "bind/groups.h"

#include "bind/frame.h"
#include "bind/interop.h"

namespace rq::bind {

namespace {

std::vector<std::int64_t> int64_codes(py::handle codes) {
    auto arr = c_array<std::int64_t>(codes);
    return std::vector<std::int64_t>(arr.data(), arr.data() + arr.size());
}

// Plain sequences go through an Index, as factorize takes array-likes only.
py::object array_like(py::handle values) {
    if (py::hasattr(values, "dtype")) return py::reinterpret_borrow<py::object>(values);
    return root_global("pd").attr("Index")(values);
}

}  // namespace

Groups sorted_groups(py::handle values, const char* missing) {
    py::tuple fact = root_global("pd").attr("factorize")(array_like(values), py::arg("sort") = true);
    Groups g{int64_codes(fact[0]), fact[1]};
    for (auto c : g.codes) {
        // factorize marks a missing value with -1: [3, NaN, 1] gives codes [1, -1, 0], so it
        // raises here instead of returning a code that points at no group.
        if (c < 0) throw py::value_error(missing);
    }
    return g;
}

Groups appearance_groups(py::handle values) {
    py::tuple fact = root_global("pd").attr("factorize")(array_like(values), py::arg("use_na_sentinel") = false);
    return {int64_codes(fact[0]), fact[1]};
}

std::vector<std::int64_t> listed_codes(py::handle values, py::handle listed) {
    // get_indexer requires distinct entries in `listed`; pandas raises on duplicates.
    py::object lookup = root_global("pd").attr("Index")(listed, py::arg("dtype") = "object");
    return int64_codes(lookup.attr("get_indexer")(values));
}

}  // namespace rq::bind
