/*
 * Keeps a window's values in ascending order in one contiguous array and reads interpolated
 * quantiles from such a run. Insert puts a value after its equals, erase removes the first of
 * them, and replace does both with a single shift. NaN must stay out, since it compares false with
 * everything and would break the order the searches rely on.
 */
#include "core/rolling/sorted_window.h"
#include "core/common/numeric.h"
#include "core/common/order_statistic.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace rq::core::rolling {

using common::kNaN;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define RQ_WIDE_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define RQ_WIDE_KERNEL
#endif

RQ_WIDE_KERNEL RankPair rank_pair(const double* a, std::size_t n, double x, double y) {
    std::uint64_t below = 0, through = 0;
    for (std::size_t i = 0; i < n; ++i) {
        below += a[i] < x;
        through += a[i] <= y;
    }
    return {below, through};
}

void SortedWindow::insert(double x) {
    v_.insert(v_.begin() + static_cast<std::ptrdiff_t>(upper_index(v_.data(), v_.size(), x)), x);
}

void SortedWindow::erase(double x) {
    const std::size_t i = lower_index(v_.data(), v_.size(), x);
    if (i < v_.size() && v_[i] == x) v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(i));
}

void SortedWindow::replace(double old_value, double new_value) {
    double* a = v_.data();
    const std::size_t n = v_.size();
    const auto [po, pn] = rank_pair(a, n, old_value, new_value);
    // An old value that is not present turns the call into a plain insert, so the window grows by
    // one.
    if (po >= n || a[po] != old_value) {
        insert(new_value);
        return;
    }
    // The count pn still includes the old value, hence pn - 1. In [1, 3, 5, 7], replacing 3 by 6
    // gives po = 1 and pn = 3: 5 moves to index 1 and 6 lands at index 2.
    if (pn > po) {
        std::memmove(a + po, a + po + 1, (pn - 1 - po) * sizeof(double));
        a[pn - 1] = new_value;
    } else {
        std::memmove(a + pn + 1, a + pn, (po - pn) * sizeof(double));
        a[pn] = new_value;
    }
}

std::size_t SortedWindow::finite_begin() const {
    std::size_t lo = 0;
    while (lo < v_.size() && std::isinf(v_[lo]) && v_[lo] < 0) ++lo;
    return lo;
}

std::size_t SortedWindow::finite_end() const {
    std::size_t hi = v_.size();
    while (hi > 0 && std::isinf(v_[hi - 1]) && v_[hi - 1] > 0) --hi;
    return hi;
}

double sorted_quantile(const double* v, std::size_t count, double q) {
    if (count == 0) return kNaN;
    if (count == 1) return v[0];
    double h = q * static_cast<double>(count - 1);
    auto idx = static_cast<std::size_t>(static_cast<long>(h));
    // Besides skipping the interpolation, this keeps idx + 1 inside the run when q is 1.
    if (static_cast<double>(idx) == h) return v[idx];
    return common::lerp_from_below(v[idx], v[idx + 1], h - static_cast<double>(idx));
}

}  // namespace rq::core::rolling
