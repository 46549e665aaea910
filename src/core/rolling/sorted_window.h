// The sorted window of the rolling quantile: the present values of a window (infinite
// ones included) kept in order, the binary searches over them and the linear-interpolation
// quantile of a sorted run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace rq::core::rolling {

// Branch-free binary searches over sorted values.
inline std::size_t lower_index(const double* a, std::size_t n, double x) {
    if (n == 0) return 0;
    const double* base = a;
    while (n > 1) {
        const std::size_t half = n / 2;
        base += base[half - 1] < x ? half : 0;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + (*base < x ? 1 : 0);
}

inline std::size_t upper_index(const double* a, std::size_t n, double x) {
    if (n == 0) return 0;
    const double* base = a;
    while (n > 1) {
        const std::size_t half = n / 2;
        base += base[half - 1] <= x ? half : 0;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + (*base <= x ? 1 : 0);
}

// upper_index(a, n, x), searched outwards from position `hint` (<= n): cheap when the
// answer lies near it.
inline std::size_t upper_index_near(const double* a, std::size_t n, double x, std::size_t hint) {
    if (hint < n && a[hint] <= x) {
        // the answer lies in (hint, n]: widen the step until a value above x is passed
        std::size_t lo = hint + 1, step = 1;
        while (lo + step <= n && a[lo + step - 1] <= x) {
            lo += step;
            step *= 2;
        }
        const std::size_t hi = std::min(lo + step, n + 1) - 1;  // a[hi] > x or hi == n
        return lo + upper_index(a + lo, hi - lo, x);
    }
    // the answer lies in [0, hint]
    std::size_t hi = hint, step = 1;
    while (hi >= step && a[hi - step] > x) {
        hi -= step;
        step *= 2;
    }
    const std::size_t lo = hi >= step ? hi - step + 1 : 0;  // a[lo - 1] <= x or lo == 0
    return lo + upper_index(a + lo, hi - lo, x);
}

// Number of values below `x` and number of values at or below `y` in a[0..n), without
// NaN: on sorted values the insertion points lower_index(x) and upper_index(y), found in
// one pass with no dependent loads.
struct RankPair {
    std::size_t below, through;
};
RankPair rank_pair(const double* a, std::size_t n, double x, double y);

// Linear-interpolation quantile of sorted finite values v[0..count), as the table
// library's rolling quantile places and interpolates it.
double sorted_quantile(const double* v, std::size_t count, double q);

// Sorted multiset of the present values of a window (infinite ones included).
class SortedWindow {
public:
    void insert(double x);
    void erase(double x);
    // erase(old_value) then insert(new_value), moving only the values between them
    void replace(double old_value, double new_value);
    std::size_t size() const { return v_.size(); }
    const double* data() const { return v_.data(); }
    // Range [lo, hi) of finite values.
    std::size_t finite_begin() const;
    std::size_t finite_end() const;

private:
    std::vector<double> v_;
};

}  // namespace rq::core::rolling
