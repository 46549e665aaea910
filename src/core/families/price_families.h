// The price families of the built-in calculator.
#pragma once

#include "core/families/graph.h"

#include <vector>

namespace rq::core::families {

const std::vector<FamilyDef>& price_families();

}  // namespace rq::core::families
