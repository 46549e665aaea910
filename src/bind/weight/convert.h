// Conversion at the `weight` component's boundary: labels, symbols, timestamps and settings
// read from the host's objects and checked.
#pragma once

#include "bind/common.h"
#include "bind/groups.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rq::bind::weight {

std::vector<double> read_doubles(py::handle values);
void check_rows(std::size_t got, std::size_t n, const char* what);

// The labels and symbols of a factor: one symbol per label.
struct LabelledRows {
    std::vector<double> y;
    Groups groups;
    std::size_t size() const { return y.size(); }
};

LabelledRows read_rows(py::handle y_values, py::handle symbol);

// A factor that uses the labels needs a number on every row: a missing label would
// pass for a zero one (sign balance) or spread NaN into every weight (max/min).
void check_no_nan_labels(const std::vector<double>& y);

// Not-a-time, as datetime64 stores it.
inline constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// int64 nanoseconds of timestamps given as an index, datetime64 or integer values.
std::vector<std::int64_t> read_nanoseconds(py::handle ts);

// Lower and upper limits of |y|, one pair per symbol.
struct Limits {
    std::vector<double> lower, upper;
};

// The max/min factor's pair as it reads it: vlimits where given (limits, neither of them NaN),
// else qlimits (quantile levels), each end a number.
struct ClipPair {
    bool fixed = false;
    double lower = 0.0, upper = 0.0;
};

// The pair of `vlimits` and `qlimits` the factor reads, named in `where` as read_setting names it.
ClipPair clip_pair(py::handle vlimits, py::handle qlimits, const std::string& where);

}  // namespace rq::bind::weight
