// As-of match of each row's goal (measure + horizon) against a column's first-reach
// values, with exact matches allowed; "nearest" takes the lower candidate on a tie.
#pragma once

#include "core/label/first_reach.h"
#include "core/label/settings.h"

#include <cstddef>
#include <cstdint>

namespace rq::core::label {

// Rows without a match take the previous matched row's target, then the last row; rows
// whose measure is missing get their own row (they are never valid).
void match_goals(const double* measure, const FirstReach::Candidates& candidates, std::size_t n, double horizon,
                 Direction direction, Pos* out);

}  // namespace rq::core::label
