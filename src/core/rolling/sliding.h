// Window statistics over one sequence of completed-interval values (oldest first),
// written to reproduce the reference table library's rolling and exponentially
// weighted results bit for bit: compensated add/remove sums for the mean, a monotonic
// deque for max/min, a sorted window for the quantile. Infinite values count as
// missing in all of these, as they do there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rq::core::rolling {

void sliding_mean(const double* x, std::size_t n, long window, long min_periods, double* out);
void sliding_extreme(const double* x, std::size_t n, long window, long min_periods, bool is_max, double* out);
// Recursive exponentially weighted mean, centre of mass `com`, no adjustment.
void recursive_ewm(const double* x, std::size_t n, double com, double* out);
// The same over up to four sequences at once.
void sliding_mean_lanes(const double* const* x, std::size_t lanes, std::size_t n, long window, long min_periods,
                        double* const* out);
void recursive_ewm_lanes(const double* const* x, std::size_t lanes, std::size_t n, double com, double* const* out);

// Position of the window extreme (earliest of equal extremes), -1 below min_periods.
// Missing values never count; infinite values do. `window` must be >= 1.
void rolling_extreme_position(const double* x, std::size_t n, long window, long min_periods, int sign,
                              std::int64_t* out);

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

// Linear-interpolation quantile of sorted finite values v[0..count).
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
