// Window statistics over one sequence of completed-interval values (oldest first),
// written to reproduce the reference table library's rolling and exponentially
// weighted results bit for bit: compensated add/remove sums for the mean, a monotonic
// deque for max/min, a sorted window for the quantile. Infinite values count as
// missing in all of these, as they do there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rq::rolling {

void sliding_mean(const double* x, std::size_t n, long window, long min_periods, double* out);
void sliding_extreme(const double* x, std::size_t n, long window, long min_periods, bool is_max, double* out);
void sliding_quantile(const double* x, std::size_t n, long window, long min_periods, double q, double* out);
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
std::size_t lower_index(const double* a, std::size_t n, double x);
std::size_t upper_index(const double* a, std::size_t n, double x);

// Linear-interpolation quantile of sorted finite values v[0..count).
double sorted_quantile(const double* v, std::size_t count, double q);

// Sorted multiset of the present values of a window (infinite ones included).
class SortedWindow {
public:
    void clear() { v_.clear(); }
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

// Weighted quantile of the window values plus one current value, with weight
// `oldest_weight` on the oldest window value (`oldest` index into the sorted window or
// -1 when it is missing), 1 on the other window values and `current_weight` on the
// current value, following the engine's weighted-quantile rule: values sorted stably
// (oldest first among equals, current last), weights summed in sorted order.
double open_interval_quantile(const SortedWindow& window, long oldest, double oldest_weight, double current,
                              double current_weight, double q);

}  // namespace rq::rolling
