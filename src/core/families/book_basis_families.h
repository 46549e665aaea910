// The built-in families on the best bid and offer, the order book, the basis against a
// reference or index price, the funding, fixed bars and the bar of peak traded notional.
#pragma once

#include "core/families/graph.h"

#include <vector>

namespace rq::core::families {

const std::vector<FamilyDef>& book_basis_families();

}  // namespace rq::core::families
