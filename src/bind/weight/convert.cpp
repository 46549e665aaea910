#include "bind/weight/convert.h"

#include "bind/frame.h"
#include "bind/interop.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

namespace rq::bind::weight {

std::vector<double> read_doubles(py::handle values) {
    auto arr = c_array<double>(values);
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

void check_rows(std::size_t got, std::size_t n, const char* what) {
    if (got != n) {
        throw py::value_error(std::string(what) + " has " + std::to_string(got) + " values for " + std::to_string(n) +
                              " labels");
    }
}

LabelledRows read_rows(py::handle y_values, py::handle symbol) {
    LabelledRows rows{read_doubles(y_values), sorted_groups(symbol)};
    check_rows(rows.groups.codes.size(), rows.size(), "symbol");
    return rows;
}

void check_no_nan_labels(const std::vector<double>& y) {
    for (double v : y) {
        if (std::isnan(v)) throw py::value_error("labels hold NaN: sample weights need a label on every row");
    }
}

std::vector<std::int64_t> read_nanoseconds(py::handle ts) {
    if (py::hasattr(ts, "asi8") && !ts.attr("asi8").is_none()) return index_as_int64(ts);
    py::object arr = root_global("np").attr("asarray")(ts);
    if (py::str(arr.attr("dtype").attr("kind")).equal(py::str("M"))) {
        arr = arr.attr("astype")("datetime64[ns]").attr("view")("int64");
    }
    auto ints = c_array<std::int64_t>(arr);
    return std::vector<std::int64_t>(ints.data(), ints.data() + ints.size());
}

Limits fixed_limits(py::handle vlimits, std::size_t nsymbols) {
    const double lo = pair_end(vlimits[py::int_(0)], "vlimits", 0, "limit");
    const double hi = pair_end(vlimits[py::int_(1)], "vlimits", 1, "limit");
    if (std::isnan(lo) || std::isnan(hi)) throw py::value_error("vlimits must be numbers, not NaN");
    return {std::vector<double>(nsymbols, lo), std::vector<double>(nsymbols, hi)};
}

}  // namespace rq::bind::weight
