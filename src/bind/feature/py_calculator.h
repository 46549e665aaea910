// The built-in feature calculator's class definition, called from the feature body, and
// what the other calculators over the same families share with it.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"
#include "core/families/daily_run.h"

#include <functional>
#include <string>
#include <vector>

namespace rq::bind {

void define_py_feature_calculator(Body& body);

// How a calculator reads a call's numbers. The built-in family refuses merge steps below 1
// and non-whole counts; the look-back members leave a zero merge step to the interpreter's
// division; the expression twins take their numbers as given (kept as Python objects by
// the caller), so only the names and the markets are read here.
enum class ParamReading { Checked, LookBack, AsGiven };

// A call's parameters after the map, as the built-in family reads them: the short names
// first (own market, then a required second market), before anything else.
core::families::FamilyCall read_call(py::handle self, const core::families::FamilyDef& family,
                                     const std::vector<py::handle>& params,
                                     ParamReading reading = ParamReading::Checked);

// A family method's body, given (self, map, parameters...).
using FamilyMethodBody = std::function<py::object(const std::vector<py::handle>&)>;
// Declares class_name.add_<family>_<suffix>(self, <map_name>, <family parameters>).
void family_method(ClassDef& cls, const std::string& class_name, const std::string& suffix, const char* map_name,
                   const core::families::FamilyDef& family, FamilyMethodBody body, bool pair_market_default = false);

}  // namespace rq::bind
