#include "core/rolling/weight_sums.h"
#include "core/common/numeric.h"
#include "core/common/weighted_quantile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace rq::core::rolling {

using common::kNaN;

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
