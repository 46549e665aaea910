// The trade-flow and candle families of the built-in calculator.
#pragma once

#include "core/families/graph.h"

#include <vector>

namespace rq::core::families {

const std::vector<FamilyDef>& trade_flow_families();

}  // namespace rq::core::families
