// Every described family of the built-in calculator, looked up by plan key.
#pragma once

#include "core/families/graph.h"

#include <string>
#include <vector>

namespace rq::core::families {

// In method-declaring order.
const std::vector<const FamilyDef*>& all_families();
// The same families in the look-back calculator's member order.
const std::vector<const FamilyDef*>& twin_member_families();
// Null when no family has the plan key `name`.
const FamilyDef* find_family(const std::string& name);

}  // namespace rq::core::families
