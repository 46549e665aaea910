// Prices that are no finite number above zero, counted for the day's record: the sampler
// measures no move on them, and a day of nothing else leaves its symbol without rows.
#pragma once

#include "core/data/grid.h"

#include <optional>
#include <string>

namespace rq::core::data {

// The record of `column` of `day` when some price present in it is zero, negative or
// infinite: "<n> of the day's <m> prices (<column>) are no finite number above 0: <k> rows at
// 0, the first at ts <ts>; ..." (reasons met, in the order at 0, below 0, infinite).
// Nothing when every present price is sound, or when the day lacks the column.
std::optional<std::string> bad_prices(const DayTable& day, const std::string& column);

}  // namespace rq::core::data
