/*
 * Turns Python arguments of the weight bindings into C++ vectors and limit pairs, raising
 * ValueError where they do not fit. read_rows combines read_doubles with a length check, so its
 * labels and group codes leave with equal lengths. NaN labels pass through it; a caller that needs
 * a number on every row runs check_no_nan_labels on the result. Timestamps and clip pairs are read
 * independently of the rows.
 */
#include "bind/weight/convert.h"

#include "bind/frame.h"
#include "bind/interop.h"
#include "bind/shapes.h"
#include "core/common/setting_check.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

namespace rq::bind::weight {

std::vector<double> read_doubles(py::handle values) {
    auto arr = c_array<double>(values);
    // The values are copied out, so the result does not depend on how long `arr` lives.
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
    // An `asi8` that is None counts as absent, and the object takes the numpy path below.
    if (py::hasattr(ts, "asi8") && !ts.attr("asi8").is_none()) return index_as_int64(ts);
    py::object arr = root_global("np").attr("asarray")(ts);
    if (py::str(arr.attr("dtype").attr("kind")).equal(py::str("M"))) {
        // Casting to nanoseconds first puts every datetime64 unit on one scale: 1 in datetime64[s]
        // becomes 1000000000. The view then reinterprets the 64 bits, so not-a-time arrives as
        // kNaT.
        arr = arr.attr("astype")("datetime64[ns]").attr("view")("int64");
    }
    auto ints = c_array<std::int64_t>(arr);
    return std::vector<std::int64_t>(ints.data(), ints.data() + ints.size());
}

ClipPair clip_pair(py::handle vlimits, py::handle qlimits, const std::string& where) {
    // vlimits wins when both are given, and qlimits is then not looked at.
    const bool fixed = is_given(vlimits, Named{"vlimits", where}.text());
    py::handle given = fixed ? vlimits : qlimits;
    const char* key = fixed ? "vlimits" : "qlimits";
    const py::list pair = read_pair(given, {key, where}, fixed ? "limits" : "quantile levels");
    return read_setting(given, {key, where}, fixed ? kLimitPairRule : kLevelPairRule, [&] {
        if (fixed) {
            const double lo = pair_end(pair[0], "vlimits", 0, "limit");
            const double hi = pair_end(pair[1], "vlimits", 1, "limit");
            if (std::isnan(lo) || std::isnan(hi)) throw py::value_error("vlimits must be numbers, not NaN");
            return ClipPair{true, lo, hi};
        }
        const double lo = pair_end(pair[0], "qlimits", 0, "level", NanRule::Refused);
        const double hi = pair_end(pair[1], "qlimits", 1, "level", NanRule::Refused);
        core::common::check_quantile_level(lo, "qlimits: the lower level");
        core::common::check_quantile_level(hi, "qlimits: the upper level");
        return ClipPair{false, lo, hi};
    });
}

}  // namespace rq::bind::weight
