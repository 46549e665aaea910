// The rules that turn a statistic's name into the type each computation runs. The plain
// and blended computations read any name not of a basic statistic as an extreme time,
// the derived one as a look-up at the reference's extreme.
#pragma once

#include "core/rolling/statistics.h"

#include <string_view>

namespace rq::core::rolling {

inline constexpr const char* kStatTypeError =
    "only support ewm, mean, max, min, quantile, maxtime, mintime, std, lr, corr, maxref and minref";

// 1 for names beginning "max", else -1.
int extreme_sign(std::string_view name);

// The exact names only; std::invalid_argument for any other.
StatType stat_type_of(std::string_view name);

// Without the open interval: a basic statistic, else the extreme time of the name's sign.
StatType plain_stat_type(std::string_view name);

// Blending the open interval in: as the plain rule, but an extreme time needs its name to
// begin "max" or "min", since the blending names the nested extreme by those letters.
StatType blended_stat_type(std::string_view name);

// std, lr or corr, else the value at the reference's extreme ("max..." or "min...").
StatType derived_stat_type(std::string_view name);

}  // namespace rq::core::rolling
