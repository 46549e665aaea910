// Weighted quantiles of an open interval's rows: the window's values plus the running
// value of the interval, weighted by how far the interval has run, with the running sums
// of those weights shared by the intervals of one sweep.
#pragma once

#include "core/rolling/sorted_window.h"

#include <cstddef>
#include <vector>

namespace rq::core::rolling {

// Running sums of the weights in sorted order (ones, 1 - k/m on the oldest window value,
// k/m on the current one) for every place of those two in a window of p values and every
// row k of an interval of m rows; filled on first use, so the intervals of one sweep
// share them. Only small windows get a table.
class WeightSums {
public:
    explicit WeightSums(long merge_step);
    long merge_step() const { return m_; }
    double fraction(long k) const { return static_cast<double>(k) / static_cast<double>(m_); }
    // Sums through positions 0..p, or nullptr when the table for p would be too large.
    // pc: place of the current value, po: of the oldest (-1 when missing), 1 <= k < m.
    const double* row(long p, long k, long pc, long po);

private:
    long m_;
    std::vector<std::vector<double>> by_size_;
};

// Weighted quantiles of the window values plus one current value, for the rows
// k = 1 .. count of one open interval at once: current values c[0..count) (a NaN current
// gives NaN); weight 1 - k/m on the oldest window value (`oldest` index into the sorted
// window or -1 when it is missing), 1 on the other window values and k/m on the current
// value, following the engine's weighted-quantile rule: values sorted stably (oldest
// first among equals, current last), weights summed in sorted order.
void open_interval_quantiles(const SortedWindow& window, long oldest, const double* c, std::size_t count, double q,
                             WeightSums& sums, double* out);

}  // namespace rq::core::rolling
