#include "core/rolling/sliding.h"
#include "core/common/fastmath.h"
#include "core/common/numeric.h"
#include "core/common/weighted_quantile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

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

inline double as_window_value(double v) { return std::isinf(v) ? kNaN : v; }

inline std::size_t window_start(std::size_t i, long window) {
    long s = static_cast<long>(i) + 1 - window;
    return s < 0 ? 0 : static_cast<std::size_t>(s);
}

// The compensated add/remove sums of a mean, written without data-dependent branches
// (a missing value selects the old state instead of skipping the arithmetic) so that a
// few columns' states stay in registers and gaps cost no mispredictions.
struct MeanState {
    long nobs = 0, neg_ct = 0, same_ct = 0;
    double sum = 0, comp_add = 0, comp_remove = 0, prev = 0;

    void add(double v) {
        const bool present = v == v;
        nobs += present;
        const double y = v - comp_add;
        const double t = sum + y;
        const double c = t - sum - y;
        comp_add = present ? c : comp_add;
        sum = present ? t : sum;
        neg_ct += present && std::signbit(v);
        // a run of equal values gives that value exactly
        same_ct = present ? (v == prev ? same_ct + 1 : 1) : same_ct;
        prev = present ? v : prev;
    }
    void remove(double v) {
        const bool present = v == v;
        nobs -= present;
        const double y = -v - comp_remove;
        const double t = sum + y;
        const double c = t - sum - y;
        comp_remove = present ? c : comp_remove;
        sum = present ? t : sum;
        neg_ct -= present && std::signbit(v);
    }
    double result(long min_periods) const {
        const double r = sum / static_cast<double>(nobs);
        const double kept = same_ct >= nobs ? prev : (neg_ct == 0 && r < 0) ? 0.0 : (neg_ct == nobs && r > 0) ? 0.0 : r;
        return nobs < min_periods || nobs <= 0 ? kNaN : kept;
    }
};

}  // namespace

namespace {

// The mean and ewm recursions are chains of dependent floating-point operations; a few
// columns run side by side so that their chains overlap.
// fn(l) for every lane l = 0 .. L - 1, each with a constant index, so that the lanes'
// states are separate variables rather than an array in memory.
template <int L, class Fn>
inline void each_lane(Fn&& fn) {
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (fn(std::integral_constant<int, I>{}), ...);
    }(std::make_integer_sequence<int, L>{});
}

template <int L>
void mean_lanes(const double* const* x, std::size_t n, long window, long min_periods, double* const* out) {
    MeanState st[L];
    if (window >= 2 && n > 0) {
        // one value enters per step and, once the window is full, the oldest leaves first
        const auto w = static_cast<std::size_t>(window);
        each_lane<L>([&](auto l) {
            st[l].prev = as_window_value(x[l][0]);
            st[l].add(as_window_value(x[l][0]));
            out[l][0] = st[l].result(min_periods);
        });
        const std::size_t fill = std::min(w, n);
        for (std::size_t i = 1; i < fill; ++i) {
            each_lane<L>([&](auto l) {
                st[l].add(as_window_value(x[l][i]));
                out[l][i] = st[l].result(min_periods);
            });
        }
        for (std::size_t i = fill; i < n; ++i) {
            each_lane<L>([&](auto l) {
                st[l].remove(as_window_value(x[l][i - w]));
                st[l].add(as_window_value(x[l][i]));
                out[l][i] = st[l].result(min_periods);
            });
        }
        return;
    }
    std::size_t prev_s = 0, prev_e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = window_start(i, window), e = i + 1;
        if (i == 0 || s >= prev_e) {
            for (int l = 0; l < L; ++l) {
                st[l] = MeanState{};
                st[l].prev = s < n ? as_window_value(x[l][s]) : kNaN;
                for (std::size_t j = s; j < e; ++j) st[l].add(as_window_value(x[l][j]));
            }
        } else {
            for (int l = 0; l < L; ++l) {
                for (std::size_t j = prev_s; j < s; ++j) st[l].remove(as_window_value(x[l][j]));
                for (std::size_t j = prev_e; j < e; ++j) st[l].add(as_window_value(x[l][j]));
            }
        }
        for (int l = 0; l < L; ++l) out[l][i] = st[l].result(min_periods);
        prev_s = s;
        prev_e = e;
    }
}

template <int L>
void ewm_lanes(const double* const* x, std::size_t n, double com, double* const* out) {
    if (n == 0) return;
    const double alpha = 1.0 / (1.0 + com);
    const double old_factor = 1.0 - alpha;
    double weighted[L], old_wt[L];
    long nobs[L];
    for (int l = 0; l < L; ++l) {
        weighted[l] = as_window_value(x[l][0]);
        nobs[l] = weighted[l] == weighted[l] ? 1 : 0;
        out[l][0] = nobs[l] >= 1 ? weighted[l] : kNaN;
        old_wt[l] = 1.0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        for (int l = 0; l < L; ++l) {
            const double cur = as_window_value(x[l][i]);
            const bool obs = cur == cur;
            nobs[l] += obs;
            if (weighted[l] == weighted[l]) {
                old_wt[l] *= old_factor;
                if (obs) {
                    if (weighted[l] != cur) {
                        weighted[l] = old_wt[l] * weighted[l] + alpha * cur;
                        weighted[l] /= (old_wt[l] + alpha);
                    }
                    old_wt[l] = 1.0;
                }
            } else if (obs) {
                weighted[l] = cur;
            }
            out[l][i] = nobs[l] >= 1 ? weighted[l] : kNaN;
        }
    }
}

}  // namespace

// The vector helpers below pass vectors by value only between inlined calls of one
// kernel: the calling convention of a 256-bit argument never reaches another unit.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Four columns' mean states as the lanes of one vector: the same operations as MeanState,
// lane by lane, in one instruction each. Counts are held as doubles (exact far past any
// table's length) so that every lane's value and mask has the width of a double.
using Vec = double __attribute__((vector_size(4 * sizeof(double))));
using Mask = std::int64_t __attribute__((vector_size(4 * sizeof(double))));
constexpr std::size_t kVecLanes = 4;

struct MeanVec {
    Vec nobs{}, neg_ct{}, same_ct{}, sum{}, comp_add{}, comp_remove{}, prev{};

    static Vec window_value(Vec v) {
        const Vec inf = Vec{} + std::numeric_limits<double>::infinity();
        const Vec magnitude =
            reinterpret_cast<Vec>(reinterpret_cast<Mask>(v) & std::numeric_limits<std::int64_t>::max());
        return magnitude == inf ? Vec{} + kNaN : v;
    }
    static Vec negative(Vec v) { return reinterpret_cast<Mask>(v) < 0 ? Vec{} + 1.0 : Vec{}; }

    void add(Vec v) {
        const Mask present = v == v;
        nobs = present ? nobs + 1.0 : nobs;
        const Vec y = v - comp_add;
        const Vec t = sum + y;
        const Vec c = t - sum - y;
        comp_add = present ? c : comp_add;
        sum = present ? t : sum;
        neg_ct = present ? neg_ct + negative(v) : neg_ct;
        same_ct = present ? (v == prev ? same_ct + 1.0 : Vec{} + 1.0) : same_ct;
        prev = present ? v : prev;
    }
    void remove(Vec v) {
        const Mask present = v == v;
        nobs = present ? nobs - 1.0 : nobs;
        const Vec y = -v - comp_remove;
        const Vec t = sum + y;
        const Vec c = t - sum - y;
        comp_remove = present ? c : comp_remove;
        sum = present ? t : sum;
        neg_ct = present ? neg_ct - negative(v) : neg_ct;
    }
    Vec result(Vec min_periods) const {
        const Vec r = sum / nobs;
        const Mask zero = ((neg_ct == 0.0) & (r < 0.0)) | ((neg_ct == nobs) & (r > 0.0));
        const Vec kept = same_ct >= nobs ? prev : (zero ? Vec{} : r);
        return (nobs < min_periods) | (nobs <= 0.0) ? Vec{} + kNaN : kept;
    }
};

// Row i of the lanes' columns; lanes past `lanes` repeat lane 0.
inline Vec load_row(const double* const* x, std::size_t i) { return Vec{x[0][i], x[1][i], x[2][i], x[3][i]}; }

inline void store_row(double* const* out, std::size_t lanes, std::size_t i, Vec v) {
    for (std::size_t l = 0; l < lanes; ++l) out[l][i] = v[l];
}

// The sliding mean of windows of two values or more over up to four columns at once.
RQ_VECTOR_KERNEL void mean_vector(const double* const* x, std::size_t lanes, std::size_t n, std::size_t w,
                                  long min_periods, double* const* out) {
    const double* in[kVecLanes];
    double* dst[kVecLanes];
    for (std::size_t l = 0; l < kVecLanes; ++l) {
        in[l] = x[l < lanes ? l : 0];
        dst[l] = out[l < lanes ? l : 0];
    }
    const Vec mp = Vec{} + static_cast<double>(min_periods);
    MeanVec st;
    // one value enters per step and, once the window is full, the oldest leaves first
    const Vec first = MeanVec::window_value(load_row(in, 0));
    st.prev = first;
    st.add(first);
    store_row(dst, lanes, 0, st.result(mp));
    const std::size_t fill = std::min(w, n);
    for (std::size_t i = 1; i < fill; ++i) {
        st.add(MeanVec::window_value(load_row(in, i)));
        store_row(dst, lanes, i, st.result(mp));
    }
    for (std::size_t i = fill; i < n; ++i) {
        st.remove(MeanVec::window_value(load_row(in, i - w)));
        st.add(MeanVec::window_value(load_row(in, i)));
        store_row(dst, lanes, i, st.result(mp));
    }
}

}  // namespace

void sliding_mean_lanes(const double* const* x, std::size_t lanes, std::size_t n, long window, long min_periods,
                        double* const* out) {
    if (window >= 2 && n > 0 && lanes >= 2) {
        mean_vector(x, lanes, n, static_cast<std::size_t>(window), min_periods, out);
        return;
    }
    switch (lanes) {
        case 4: mean_lanes<4>(x, n, window, min_periods, out); break;
        case 3: mean_lanes<3>(x, n, window, min_periods, out); break;
        case 2: mean_lanes<2>(x, n, window, min_periods, out); break;
        default: mean_lanes<1>(x, n, window, min_periods, out); break;
    }
}

void recursive_ewm_lanes(const double* const* x, std::size_t lanes, std::size_t n, double com, double* const* out) {
    switch (lanes) {
        case 4: ewm_lanes<4>(x, n, com, out); break;
        case 3: ewm_lanes<3>(x, n, com, out); break;
        case 2: ewm_lanes<2>(x, n, com, out); break;
        default: ewm_lanes<1>(x, n, com, out); break;
    }
}

void sliding_mean(const double* x, std::size_t n, long window, long min_periods, double* out) {
    mean_lanes<1>(&x, n, window, min_periods, &out);
}

void recursive_ewm(const double* x, std::size_t n, double com, double* out) { ewm_lanes<1>(&x, n, com, &out); }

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
    if (po >= n || a[po] != old_value) {
        insert(new_value);
        return;
    }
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
    if (static_cast<double>(idx) == h) return v[idx];
    double lo = v[idx], hi = v[idx + 1];
    return lo + (hi - lo) * (h - static_cast<double>(idx));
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

namespace {

// Sum of `n` further unit weights added one at a time to `acc`, reproduced exactly:
// within one binade the additions are exact, so only binade crossings round.
inline double add_ones(double acc, long n) {
    {
        // when the total is exact no step rounded either (its fraction fits every binade
        // on the way), which is always so before the first fractional weight
        const double dn = static_cast<double>(n);
        const double s = acc + dn;
        const double bb = s - acc;
        if ((acc - (s - bb)) + (dn - bb) == 0) return s;
    }
    while (n > 0) {
        if (acc < 1.0) {
            acc += 1.0;
            --n;
            continue;
        }
        // acc lies in [2^e, 2^(e+1)); top = 2^(e+1), built from the exponent bits
        const auto bits = std::bit_cast<std::uint64_t>(acc);
        const double top = std::bit_cast<double>(((bits >> 52) + 1) << 52);
        const double room = top - acc;  // exact
        auto whole = static_cast<long>(room);
        const long exact_steps = static_cast<double>(whole) == room ? whole - 1 : whole;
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
    long size;     // entries in the merged sequence
    long current;  // position of the current value
    long oldest;   // position of the oldest window value, -1 when missing
    double c, wc, wo;

    double value(long i) const { return i < current ? s[i] : (i == current ? c : s[i - 1]); }
    double weight(long i) const { return i == oldest ? wo : (i == current ? wc : 1.0); }
};

// Weights added in sorted order, one at a time, as a running sum that can be read at
// increasing positions.
struct Accumulator {
    const Merged& mg;
    long specials[2];
    double acc = 0;
    long pos = 0;  // next position to add

    explicit Accumulator(const Merged& m) : mg(m), specials{m.current, m.oldest} {
        if (specials[1] >= 0 && specials[1] < specials[0]) std::swap(specials[0], specials[1]);
    }
    // Sum of the weights of positions 0..i (i >= pos - 1).
    double through(long i) {
        for (long sp : specials) {
            if (sp < pos || sp > i) continue;
            acc = add_ones(acc, sp - pos);
            acc += mg.weight(sp);
            pos = sp + 1;
        }
        acc = add_ones(acc, i + 1 - pos);
        pos = i + 1;
        return acc;
    }
};

}  // namespace

namespace {

// The quantile with the current value's place `pc` in the sorted window already known.
double quantile_with_current_at(const SortedWindow& window, long pc, long oldest, double oldest_weight, double current,
                                double current_weight, double q) {
    const double* s = window.data();
    const long p = static_cast<long>(window.size());
    Merged mg{s, p + 1, pc, oldest < 0 ? -1 : oldest + (oldest >= pc ? 1 : 0), current, current_weight, oldest_weight};
    const long last = mg.size - 1;
    if (q == 0) return mg.value(0);
    if (q == 1) return mg.value(last);
    // Start the walk a little before the target's position, estimated from the exact
    // sums, and read the prefix sum there on the way to the total.
    const double w0 = mg.weight(0);
    const double rough_total =
        static_cast<double>(last + 1) - (mg.oldest >= 0 ? 1 - oldest_weight : 0) - (1 - current_weight);
    // the estimate is not negative, so truncation is its floor
    long i = std::clamp(static_cast<long>(q * rough_total + (1 - q) * w0) - 3, 0L, last);
    Accumulator acc(mg);
    double before = i > 0 ? acc.through(i - 1) : 0.0;
    const double total = acc.through(last);
    const double target = common::quantile_target(total, w0, q);
    if (i > 0 && target < before) {
        i = 0;
        before = 0.0;
    }
    double cum = i > 0 ? before + mg.weight(i) : w0;
    while (!(target < cum)) {
        if (i == last) return mg.value(last);
        before = cum;
        ++i;
        cum = cum + mg.weight(i);
    }
    if (i == 0) return mg.value(0);
    return common::quantile_between(mg.value(i - 1), mg.value(i), before, cum, target);
}

}  // namespace

namespace {

// Windows up to this size are summed value by value, several rows at once; longer ones
// add their runs of unit weights binade by binade.
constexpr long kDirectLimit = 64;
constexpr std::size_t kLanes = 4;

// Weighted quantiles of kLanes rows over one sorted window of p <= kDirectLimit values:
// the weights summed one at a time in sorted order, the rows' sums interleaved. Lanes
// past `lanes` repeat lane 0 and are not written.
void quantile_lanes(const double* s, long p, long oldest, const double* c, const double* wc, std::size_t lanes,
                    double q, double* const* out) {
    constexpr std::size_t L = kLanes;
    double wts[(kDirectLimit + 1) * L], pref[(kDirectLimit + 1) * L];
    long pc[L];
    double cv[L], cum[L];
    const long n = p + 1;
    std::fill(wts, wts + n * L, 1.0);
    for (std::size_t l = 0; l < L; ++l) {
        const std::size_t src = l < lanes ? l : 0;
        cv[l] = c[src];
        pc[l] = static_cast<long>(upper_index(s, static_cast<std::size_t>(p), cv[l]));
        wts[static_cast<std::size_t>(pc[l]) * L + l] = wc[src];
        if (oldest >= 0) wts[static_cast<std::size_t>(oldest + (oldest >= pc[l] ? 1 : 0)) * L + l] = 1 - wc[src];
        cum[l] = 0.0;
    }
    for (long j = 0; j < n; ++j) {
        for (std::size_t l = 0; l < L; ++l) {
            cum[l] = wts[static_cast<std::size_t>(j) * L + l] + cum[l];
            pref[static_cast<std::size_t>(j) * L + l] = cum[l];
        }
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        auto value = [&](long j) { return j < pc[l] ? s[j] : (j == pc[l] ? cv[l] : s[j - 1]); };
        auto at = [&](long j) { return pref[static_cast<std::size_t>(j) * L + l]; };
        if (q == 0) {
            *out[l] = value(0);
            continue;
        }
        const double target = common::quantile_target(cum[l], at(0), q);
        if (q == 1 || !(target < cum[l])) {
            *out[l] = value(n - 1);
            continue;
        }
        // a sum through position j is at most j + 1 (no weight exceeds 1), so every sum
        // before floor(target) - 2 is at or below the target
        long i = std::max(0L, static_cast<long>(target) - 2);
        while (!(target < at(i))) ++i;
        if (i == 0) {
            *out[l] = value(0);
            continue;
        }
        *out[l] = common::quantile_between(value(i - 1), value(i), at(i - 1), at(i), target);
    }
}

}  // namespace

namespace {

constexpr std::size_t kTableLimit = std::size_t{1} << 16;  // entries of one window size's table

// Entries of the table for windows of p values, or past kTableLimit when it would not fit.
std::size_t table_size(long m, long p) {
    const auto n = static_cast<std::size_t>(p) + 1;
    const auto rows = static_cast<std::size_t>(m - 1);
    if (rows > kTableLimit || n > kTableLimit) return kTableLimit + 1;
    const std::size_t per_row = n * (n + 1) * n;
    if (per_row > kTableLimit || rows * per_row > kTableLimit) return kTableLimit + 1;
    return rows * per_row;
}

// Quantile of one row from the running sums of its weights.
double quantile_from_sums(const double* s, long p, long pc, double c, const double* sum, double q) {
    const long n = p + 1;
    auto value = [&](long j) { return j < pc ? s[j] : (j == pc ? c : s[j - 1]); };
    if (q == 0) return value(0);
    const double total = sum[p];
    const double target = common::quantile_target(total, sum[0], q);
    if (q == 1 || !(target < total)) return value(n - 1);
    // a sum through position j is at most j + 1 (no weight exceeds 1)
    long i = std::max(0L, static_cast<long>(target) - 2);
    while (!(target < sum[i])) ++i;
    if (i == 0) return value(0);
    return common::quantile_between(value(i - 1), value(i), sum[i - 1], sum[i], target);
}

}  // namespace

WeightSums::WeightSums(long merge_step) : m_(merge_step) {}

const double* WeightSums::row(long p, long k, long pc, long po) {
    if (table_size(m_, p) > kTableLimit) return nullptr;
    const auto up = static_cast<std::size_t>(p);
    if (by_size_.size() <= up) by_size_.resize(up + 1);
    std::vector<double>& t = by_size_[up];
    if (t.empty()) t.assign(table_size(m_, p), kNaN);
    const std::size_t n = up + 1;
    double* r = t.data() + ((static_cast<std::size_t>(k - 1) * n + static_cast<std::size_t>(pc)) * (n + 1) +
                            static_cast<std::size_t>(po + 1)) *
                               n;
    if (std::isnan(r[0])) {
        const double wc = fraction(k), wo = 1 - wc;
        double cum = 0.0;
        for (long j = 0; j <= p; ++j) {
            cum = (j == pc ? wc : (j == po ? wo : 1.0)) + cum;
            r[j] = cum;
        }
    }
    return r;
}

void open_interval_quantiles(const SortedWindow& window, long oldest, const double* c, std::size_t count, double q,
                             WeightSums& sums, double* out) {
    const long p = static_cast<long>(window.size());
    const double* s = window.data();
    if (table_size(sums.merge_step(), p) <= kTableLimit) {
        for (std::size_t i = 0; i < count; ++i) {
            if (std::isnan(c[i])) {
                out[i] = kNaN;
                continue;
            }
            const long pc = static_cast<long>(upper_index(s, window.size(), c[i]));
            const long po = oldest < 0 ? -1 : oldest + (oldest >= pc ? 1 : 0);
            out[i] = quantile_from_sums(s, p, pc, c[i], sums.row(p, static_cast<long>(i) + 1, pc, po), q);
        }
        return;
    }
    if (p > kDirectLimit) {
        // the running value of an interval moves little from row to row: its place is
        // searched from the previous one
        std::size_t pc = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (std::isnan(c[i])) {
                out[i] = kNaN;
                continue;
            }
            pc = upper_index_near(s, window.size(), c[i], pc);
            const double wc = sums.fraction(static_cast<long>(i) + 1);
            out[i] = quantile_with_current_at(window, static_cast<long>(pc), oldest, 1 - wc, c[i], wc, q);
        }
        return;
    }
    double pc[kLanes], pw[kLanes];
    double* po[kLanes];
    std::size_t lanes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isnan(c[i])) {
            out[i] = kNaN;
            continue;
        }
        pc[lanes] = c[i];
        pw[lanes] = sums.fraction(static_cast<long>(i) + 1);
        po[lanes++] = out + i;
        if (lanes == kLanes) {
            quantile_lanes(s, p, oldest, pc, pw, lanes, q, po);
            lanes = 0;
        }
    }
    if (lanes > 0) quantile_lanes(s, p, oldest, pc, pw, lanes, q, po);
}

}  // namespace rq::core::rolling
