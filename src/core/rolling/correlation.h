// Windowed correlation of column pairs, the interval in progress blended in.
#pragma once

#include "core/rolling/statistics.h"

namespace rq::core::rolling {

// Correlation of each column pair of the column-major x and y (cx, cy: the running
// values), whose gaps are already shared, with the settings of the windowed mean `mean`.
void correlation_columns(const StatParams& mean, const TimeGrid& grid, ConstView x, ConstView y, ConstView cx,
                         ConstView cy, OutView out);

}  // namespace rq::core::rolling
