// The Python mapping of tables that a feature run reads and writes, as the core's daily run
// sees it.
#pragma once

#include "bind/common.h"
#include "core/families/daily_run.h"

#include <memory>

namespace rq::bind {

// The map `features_map` of the calculator `self` (whose short names and overridden rescaling
// it uses), for one run.
std::unique_ptr<core::families::DayMap> py_day_map(py::handle self, py::handle features_map);

}  // namespace rq::bind
