// The built-in feature calculator's class definition, called from the feature body, and
// the family methods' declaration, which the other calculators over the same families share.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"
#include "core/families/daily_run.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace rq::bind {

void define_py_feature_calculator(Body& body);

// PYFeatureCalculator.add_features over a map that the daily pipeline's reader built without
// the keys `left_out`, which no step reads: a check for a table's presence counts them as there.
py::object add_features_without(py::handle self, py::handle features_map, py::handle features, py::handle selector,
                                py::handle start_time, py::handle end_time,
                                const std::unordered_set<std::string>& left_out);

// Every key of a map with the keys `keys` that the built-in calculator `self` reads for the plan
// `features` when the core runs it; nullopt when the plan goes through the methods.
std::optional<std::vector<std::string>> builtin_reads(py::handle self, py::handle features, py::handle keys);

// A family method's body, given (self, map, parameters...).
using FamilyMethodBody = std::function<py::object(const std::vector<py::handle>&)>;
// Declares class_name.add_<family>_<suffix>(self, <map_name>, <family parameters>).
void family_method(ClassDef& cls, const std::string& class_name, const std::string& suffix, const char* map_name,
                   const core::families::FamilyDef& family, FamilyMethodBody body, bool pair_market_default = false);

}  // namespace rq::bind
