// As-of match of each row's goal (measure + horizon) against a column's first-reach
// values, with exact matches allowed; "nearest" takes the lower candidate on a tie.
#pragma once

#include "core/label/first_reach.h"
#include "core/label/settings.h"

#include <cstddef>
#include <cstdint>

namespace rq::core::label {

// Rows without a match take the previous matched row's target, then the last row; rows
// whose measure is missing get their own row (they are never valid). Only the first
// `active` rows and the last row are matched; the rows between keep their own row.
void match_goals(const double* measure, const FirstReach::Candidates& candidates, std::size_t n, std::size_t active,
                 double horizon, Direction direction, Pos* out);

}  // namespace rq::core::label
