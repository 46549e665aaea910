#include "core/common/order_statistic.h"

#include <algorithm>
#include <cmath>

namespace rq::core::common {

void select_ranks(double* first, double* last, std::span<const std::size_t> ranks, std::size_t offset) {
    if (ranks.empty()) return;
    const std::size_t middle = ranks.size() / 2;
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
    const auto k = static_cast<std::size_t>(higher ? std::ceil(position) : std::floor(position));
    return order_statistic(values, std::min(k, values.size() - 1));
}

}  // namespace rq::core::common
