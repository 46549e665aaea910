// Band exits of the log price, through the engine's first-hitting-time kernel (the only
// place this component calls it).
#pragma once

#include "core/label/table.h"

namespace rq::core::label {

// For each row, the earlier of the first row at or after it where the log price has
// risen by `threshold` and the first where it has fallen by it; the last row otherwise.
Targets band_exit(ConstView log_price, double threshold);

}  // namespace rq::core::label
