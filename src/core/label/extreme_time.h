// Sliding-window extremes of the log price between each row and its target.
#pragma once

#include "core/label/table.h"

#include <cstddef>

namespace rq::core::label {

// For each row, the earliest row of the highest (sign +1) or lowest (-1) log price on
// the window from the row to the largest target position seen so far, or the row itself
// when that window is empty, for the first `rows` rows. One pass with a double-ended
// queue; every target position must lie below `path_rows`, the length of the path.
void extreme_rows(const Pos* target, const double* log_price, std::size_t rows, std::size_t path_rows, int sign,
                  Pos* out);

}  // namespace rq::core::label
