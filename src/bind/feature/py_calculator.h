// The built-in feature calculator's class definition, called from the feature body, and
// the family methods' declaration, which the other calculators over the same families share.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"
#include "core/families/daily_run.h"

#include <functional>
#include <string>
#include <vector>

namespace rq::bind {

void define_py_feature_calculator(Body& body);

// A family method's body, given (self, map, parameters...).
using FamilyMethodBody = std::function<py::object(const std::vector<py::handle>&)>;
// Declares class_name.add_<family>_<suffix>(self, <map_name>, <family parameters>).
void family_method(ClassDef& cls, const std::string& class_name, const std::string& suffix, const char* map_name,
                   const core::families::FamilyDef& family, FamilyMethodBody body, bool pair_market_default = false);

}  // namespace rq::bind
