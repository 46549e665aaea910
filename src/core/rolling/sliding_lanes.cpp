// The compensated sliding mean and the recursive exponentially weighted mean, a few
// columns side by side: scalar lanes whose dependent chains overlap, and one 4-wide vector
// for the mean of windows of two values or more.
#include "core/common/fastmath.h"
#include "core/common/numeric.h"
#include "core/rolling/sliding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace rq::core::rolling {

namespace {

using common::kNaN;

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

}  // namespace rq::core::rolling
