#include "core/model/feature_split.h"

#include "core/common/order_statistic.h"

#include <algorithm>
#include <cmath>

namespace rq::core::model {

// A split leaves k values below it, k in [min_side, n - min_side], and lies between two
// different values; none does when ranks min_side - 1 and n - min_side hold equal values,
// since every rank between them then holds that value too.
bool splits_in_two(std::span<double> values, std::size_t min_side) {
    const std::size_t n = values.size(), side = std::max<std::size_t>(min_side, 1);
    if (side > n / 2) return false;
    const auto numbers_end = std::partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
    const auto numbers = static_cast<std::size_t>(numbers_end - values.begin());
    const std::span<double> ordered = values.first(numbers);
    // NaN ranks after every number
    auto at = [&](std::size_t rank) { return rank < numbers ? common::order_statistic(ordered, rank) : common::kNaN; };
    const double low = at(side - 1), high = at(n - side);
    if (std::isnan(low) || std::isnan(high)) return std::isnan(low) != std::isnan(high);
    return low != high;
}

}  // namespace rq::core::model
