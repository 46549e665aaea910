#include "core/rolling/sliding.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace rq::rolling {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double as_window_value(double v) { return std::isinf(v) ? kNaN : v; }

inline std::size_t window_start(std::size_t i, long window) {
    long s = static_cast<long>(i) + 1 - window;
    return s < 0 ? 0 : static_cast<std::size_t>(s);
}

struct MeanState {
    long nobs = 0, neg_ct = 0, same_ct = 0;
    double sum = 0, comp_add = 0, comp_remove = 0, prev = 0;

    void add(double v) {
        if (v != v) return;
        ++nobs;
        double y = v - comp_add;
        double t = sum + y;
        comp_add = t - sum - y;
        sum = t;
        if (std::signbit(v)) ++neg_ct;
        // a run of equal values gives that value exactly
        same_ct = v == prev ? same_ct + 1 : 1;
        prev = v;
    }
    void remove(double v) {
        if (v != v) return;
        --nobs;
        double y = -v - comp_remove;
        double t = sum + y;
        comp_remove = t - sum - y;
        sum = t;
        if (std::signbit(v)) --neg_ct;
    }
    double result(long min_periods) const {
        if (nobs < min_periods || nobs <= 0) return kNaN;
        double r = sum / static_cast<double>(nobs);
        if (same_ct >= nobs) return prev;
        if (neg_ct == 0 && r < 0) return 0;
        if (neg_ct == nobs && r > 0) return 0;
        return r;
    }
};

}  // namespace

void sliding_mean(const double* x, std::size_t n, long window, long min_periods, double* out) {
    MeanState st;
    std::size_t prev_s = 0, prev_e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = window_start(i, window), e = i + 1;
        if (i == 0 || s >= prev_e) {
            st = MeanState{};
            st.prev = s < n ? as_window_value(x[s]) : kNaN;
            for (std::size_t j = s; j < e; ++j) st.add(as_window_value(x[j]));
        } else {
            for (std::size_t j = prev_s; j < s; ++j) st.remove(as_window_value(x[j]));
            for (std::size_t j = prev_e; j < e; ++j) st.add(as_window_value(x[j]));
        }
        out[i] = st.result(min_periods);
        prev_s = s;
        prev_e = e;
    }
}

void sliding_extreme(const double* x, std::size_t n, long window, long min_periods, bool is_max, double* out) {
    std::deque<std::size_t> q;
    long nobs = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (window <= 0) {
            out[i] = kNaN;
            continue;
        }
        double v = as_window_value(x[i]);
        if (v == v) {
            ++nobs;
            // equal values replace older ones, as in the reference deque
            while (!q.empty() && (is_max ? x[q.back()] <= v : x[q.back()] >= v)) q.pop_back();
            q.push_back(i);
        }
        if (i >= static_cast<std::size_t>(window)) {
            std::size_t gone = i - static_cast<std::size_t>(window);
            if (as_window_value(x[gone]) == as_window_value(x[gone])) --nobs;
            while (!q.empty() && q.front() <= gone) q.pop_front();
        }
        out[i] = (!q.empty() && nobs >= min_periods) ? x[q.front()] : kNaN;
    }
}

void SortedWindow::insert(double x) { v_.insert(std::upper_bound(v_.begin(), v_.end(), x), x); }

void SortedWindow::erase(double x) {
    auto it = std::lower_bound(v_.begin(), v_.end(), x);
    if (it != v_.end() && *it == x) v_.erase(it);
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
    if (static_cast<double>(idx) == h) return v[idx];
    double lo = v[idx], hi = v[idx + 1];
    return lo + (hi - lo) * (h - static_cast<double>(idx));
}

void sliding_quantile(const double* x, std::size_t n, long window, long min_periods, double q, double* out) {
    SortedWindow w;
    for (std::size_t i = 0; i < n; ++i) {
        if (window <= 0) {
            out[i] = kNaN;
            continue;
        }
        double v = as_window_value(x[i]);
        if (v == v) w.insert(v);
        if (i >= static_cast<std::size_t>(window)) {
            double g = as_window_value(x[i - static_cast<std::size_t>(window)]);
            if (g == g) w.erase(g);
        }
        long nobs = static_cast<long>(w.size());
        out[i] = nobs >= min_periods ? sorted_quantile(w.data(), w.size(), q) : kNaN;
    }
}

void recursive_ewm(const double* x, std::size_t n, double com, double* out) {
    if (n == 0) return;
    const double alpha = 1.0 / (1.0 + com);
    const double old_factor = 1.0 - alpha;
    double weighted = as_window_value(x[0]);
    long nobs = weighted == weighted ? 1 : 0;
    out[0] = nobs >= 1 ? weighted : kNaN;
    double old_wt = 1.0;
    for (std::size_t i = 1; i < n; ++i) {
        double cur = as_window_value(x[i]);
        bool obs = cur == cur;
        nobs += obs;
        if (weighted == weighted) {
            old_wt *= old_factor;
            if (obs) {
                if (weighted != cur) {
                    weighted = old_wt * weighted + alpha * cur;
                    weighted /= (old_wt + alpha);
                }
                old_wt = 1.0;
            }
        } else if (obs) {
            weighted = cur;
        }
        out[i] = nobs >= 1 ? weighted : kNaN;
    }
}

void rolling_extreme_position(const double* x, std::size_t n, long window, long min_periods, int sign,
                              std::int64_t* out) {
    std::deque<std::size_t> dq;
    long valid = 0;
    const auto w = static_cast<std::size_t>(window);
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

namespace {

// Sum of `n` further unit weights added one at a time to `acc`, reproduced exactly:
// within one binade the additions are exact, so only binade crossings round.
double add_ones(double acc, long n) {
    while (n > 0) {
        if (acc < 1.0) {
            acc += 1.0;
            --n;
            continue;
        }
        int e = 0;
        std::frexp(acc, &e);
        const double top = std::ldexp(1.0, e);
        const long exact_steps = static_cast<long>(std::ceil(top - acc)) - 1;
        if (n <= exact_steps) return acc + static_cast<double>(n);
        acc += static_cast<double>(exact_steps);
        n -= exact_steps;
        acc += 1.0;
        --n;
    }
    return acc;
}

struct Merged {
    const double* s;
    long size;      // entries in the merged sequence
    long current;   // position of the current value
    long oldest;    // position of the oldest window value, -1 when missing
    double c, wc, wo;

    double value(long i) const { return i < current ? s[i] : (i == current ? c : s[i - 1]); }
    double weight(long i) const { return i == oldest ? wo : (i == current ? wc : 1.0); }

    // Weights 0..i added in sorted order, one at a time.
    double cumulative(long i) const {
        long specials[2] = {current, oldest};
        if (oldest >= 0 && oldest < current) std::swap(specials[0], specials[1]);
        double acc = 0;
        long pos = 0;
        for (long sp : specials) {
            if (sp < 0 || sp > i) continue;
            acc = add_ones(acc, sp - pos);
            acc += weight(sp);
            pos = sp + 1;
        }
        return add_ones(acc, i + 1 - pos);
    }
};

}  // namespace

double open_interval_quantile(const SortedWindow& window, long oldest, double oldest_weight, double current,
                              double current_weight, double q) {
    const double* s = window.data();
    const long p = static_cast<long>(window.size());
    const long pc = static_cast<long>(std::upper_bound(s, s + p, current) - s);
    Merged mg{s, p + 1, pc, oldest < 0 ? -1 : oldest + (oldest >= pc ? 1 : 0), current, current_weight,
              oldest_weight};
    const long last = mg.size - 1;
    if (q == 0) return mg.value(0);
    if (q == 1) return mg.value(last);
    const double total = mg.cumulative(last);
    const double target = q * total + (1 - q) * mg.weight(0);
    long i = std::max(0L, static_cast<long>(std::floor(target)) - 2);
    if (i > last) i = last;
    double before = i > 0 ? mg.cumulative(i - 1) : 0.0;
    double cum = i > 0 ? before + mg.weight(i) : mg.weight(0);
    while (!(target < cum)) {
        if (i == last) return mg.value(last);
        before = cum;
        ++i;
        cum = cum + mg.weight(i);
    }
    if (i == 0) return mg.value(0);
    const double lo = mg.value(i - 1);
    return lo + (target - before) / (cum - before) * (mg.value(i) - lo);
}

}  // namespace rq::rolling
