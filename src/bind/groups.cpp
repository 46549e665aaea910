#include "bind/groups.h"

#include "bind/frame.h"
#include "bind/interop.h"

namespace rq::bind {

Groups sorted_groups(py::handle values) {
    py::object pd = root_global("pd");
    // Plain sequences go through an Index, as factorize takes array-likes only.
    py::object arr =
        py::hasattr(values, "dtype") ? py::reinterpret_borrow<py::object>(values) : pd.attr("Index")(values);
    py::tuple fact = pd.attr("factorize")(arr, py::arg("sort") = true);
    auto codes = c_array<std::int64_t>(fact[0]);
    Groups g;
    g.codes.assign(codes.data(), codes.data() + codes.size());
    g.uniques = fact[1];
    for (auto c : g.codes) {
        if (c < 0) throw py::value_error("missing symbol (NaN) in the rows");
    }
    return g;
}

}  // namespace rq::bind
