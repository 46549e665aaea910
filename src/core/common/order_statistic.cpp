/*
 * Finds order statistics, quantiles and medians by partial selection in place rather than a full
 * sort. select_ranks does the reordering for all the others, which pass it one rank or a sorted
 * list of them. The values must hold no NaN, because std::nth_element needs a strict weak
 * ordering.
 */
#include "core/common/order_statistic.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace rq::core::common {

void select_ranks(double* first, double* last, std::span<const std::size_t> ranks, std::size_t offset) {
    if (ranks.empty()) return;
    const std::size_t middle = ranks.size() / 2;
    // Ranks count from the start of the whole sample, so `offset` is taken off. With ranks {2, 5,
    // 9} the first selection is at 5; the right part then starts at rank 6, and 9 is its element
    // 3.
    double* nth = first + (ranks[middle] - offset);
    std::nth_element(first, nth, last);
    select_ranks(first, nth, ranks.first(middle), offset);
    select_ranks(nth + 1, last, ranks.subspan(middle + 1), ranks[middle] + 1);
}

double order_statistic(std::span<double> values, std::size_t k) {
    const std::size_t rank[] = {k};
    select_ranks(values.data(), values.data() + values.size(), rank);
    return values[k];
}

double quantile_at(std::span<double> values, double position, bool higher) {
    if (values.empty()) return kNaN;
    // `position` must not be negative, since the cast to an unsigned type would be undefined.
    const auto k = static_cast<std::size_t>(higher ? std::ceil(position) : std::floor(position));
    return order_statistic(values, std::min(k, values.size() - 1));
}

double median(std::span<double> values) {
    if (values.empty()) return kNaN;
    const std::size_t mid = values.size() / 2;
    const double upper = order_statistic(values, mid);
    if (values.size() % 2 == 1) return upper;
    // the lower middle is the largest of the values the selection left below the upper one
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

void select_for_positions(std::span<double> values, std::span<const double> positions,
                          std::span<const std::size_t> also) {
    std::vector<std::size_t> ranks(also.begin(), also.end());
    for (double position : positions) {
        const Neighbours at = neighbours_at(position, values.size());
        ranks.push_back(at.below);
        ranks.push_back(at.above);
    }
    std::sort(ranks.begin(), ranks.end());
    // select_ranks needs distinct ranks: a repeated one would lie below the offset of the right
    // part and wrap around. Repeats are normal here, as positions 1.2 and 2.5 both read rank 2.
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    select_ranks(values.data(), values.data() + values.size(), ranks);
}

}  // namespace rq::core::common
