// Whether a feature column can be split as LightGBM splits one: its values in order, NaN after
// every number, equal values on one side. LightGBM leaves out (feature_pre_filter) a column
// that no split can leave min_data_in_leaf rows on each side of.
#pragma once

#include <cstddef>
#include <span>

namespace rq::core::model {

// True when some split of `values` (reordered) leaves at least `min_side` (1 or more) of them
// on each side; with `min_side` 1, when they hold two values, NaN counting as one.
bool splits_in_two(std::span<double> values, std::size_t min_side);

}  // namespace rq::core::model
