// Window extremes and the positions of the extremes.
#include "core/common/numeric.h"
#include "core/rolling/sliding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace rq::core::rolling {

namespace {

using common::kNaN;

// Fixed-capacity double-ended queue of positions for the monotonic window scans.
class PositionQueue {
public:
    explicit PositionQueue(std::size_t capacity) {
        std::size_t cap = 1;
        while (cap < capacity) cap <<= 1;
        buf_.resize(cap);
        mask_ = cap - 1;
    }
    bool empty() const { return head_ == tail_; }
    std::size_t front() const { return buf_[head_ & mask_]; }
    std::size_t back() const { return buf_[(tail_ - 1) & mask_]; }
    void push_back(std::size_t v) { buf_[tail_++ & mask_] = v; }
    void pop_back() { --tail_; }
    void pop_front() { ++head_; }

private:
    std::vector<std::size_t> buf_;
    std::size_t mask_ = 0, head_ = 0, tail_ = 0;
};

}  // namespace

// Block prefix and suffix extremes (van Herk / Gil-Werman): three linear passes with no
// data-dependent branches. Infinite and missing values stand aside as the neutral value.
void sliding_extreme(const double* x, std::size_t n, long window, long min_periods, bool is_max, double* out) {
    if (window <= 0) {
        std::fill(out, out + n, kNaN);
        return;
    }
    const double neutral = is_max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    const auto w = static_cast<std::size_t>(window);
    std::vector<double> v(n), prefix(n), suffix(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = as_window_value(x[i]);
        v[i] = a == a ? a : neutral;
    }
    auto pick = [is_max](double a, double b) { return is_max ? (a < b ? b : a) : (b < a ? b : a); };
    for (std::size_t b0 = 0; b0 < n; b0 += w) {
        const std::size_t b1 = std::min(b0 + w, n);
        prefix[b0] = v[b0];
        for (std::size_t i = b0 + 1; i < b1; ++i) prefix[i] = pick(prefix[i - 1], v[i]);
        suffix[b1 - 1] = v[b1 - 1];
        for (std::size_t i = b1 - 1; i-- > b0;) suffix[i] = pick(suffix[i + 1], v[i]);
    }
    long nobs = 0;
    for (std::size_t i = 0; i < n; ++i) {
        nobs += v[i] != neutral;
        const std::size_t s = i + 1 >= w ? i + 1 - w : 0;
        if (i >= w) nobs -= v[i - w] != neutral;
        const double m = s == 0 ? prefix[i] : pick(suffix[s], prefix[i]);
        out[i] = (nobs >= min_periods && nobs > 0) ? m : kNaN;
    }
}

void rolling_extreme_position(const double* x, std::size_t n, long window, long min_periods, int sign,
                              std::int64_t* out) {
    // a window longer than the values holds all of them, as one of exactly their length does
    const std::size_t w = std::min(static_cast<std::size_t>(window), n);
    PositionQueue dq(w + 2);
    long valid = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = -1;
        while (!dq.empty() && dq.front() + w <= i) dq.pop_front();
        const double v = x[i];
        if (!std::isnan(v)) {
            ++valid;
            // strictly smaller values leave: the earliest of equal extremes stays in front
            while (!dq.empty() && sign * x[dq.back()] < sign * v) dq.pop_back();
            dq.push_back(i);
        }
        if (i >= w && !std::isnan(x[i - w])) --valid;
        if (valid >= min_periods && !dq.empty()) out[i] = static_cast<std::int64_t>(dq.front());
    }
}

}  // namespace rq::core::rolling
