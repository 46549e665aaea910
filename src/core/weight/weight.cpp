/*
 * Computes per-row weight factors into arrays the caller owns, with no state kept between calls.
 * The limits are stored one per group, the layout in which the max/min factor looks them up by
 * each row's group id. Group ids index arrays directly, so they must lie in 0..ngroups-1. The last
 * function multiplies three factor arrays and rescales the result.
 */
#include "core/weight/weight.h"

#include "core/common/calendar.h"
#include "core/common/integer.h"
#include "core/common/time.h"
#include "core/common/view.h"
#include "core/scaler/limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace rq::core::weight {

void row_days(const std::int64_t* ts, std::size_t n, std::int64_t interval_ns, std::int64_t* out) {
    // floor((ts - interval) / day) taken in whole days and remainders, so that no
    // timestamp near the ends of the int64 range overflows.
    using common::floor_div;
    using common::floor_mod;
    const std::int64_t interval_days = floor_div(interval_ns, common::kNsPerDay);
    const std::int64_t interval_rest = floor_mod(interval_ns, common::kNsPerDay);
    for (std::size_t i = 0; i < n; ++i) {
        // Both remainders lie in [0, day), so the last term below is 0 or -1. With a one-hour
        // interval, midnight opening day 5 gives -1 hour and lands on day 4; 01:00 gives 0 and
        // stays on day 5.
        const std::int64_t rest = floor_mod(ts[i], common::kNsPerDay) - interval_rest;
        out[i] = floor_div(ts[i], common::kNsPerDay) - interval_days + floor_div(rest, common::kNsPerDay);
    }
}

std::string day_text(std::int64_t day) {
    const common::CivilDate date = common::civil_from_days(day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", date.year, date.month, date.day);
    return buf;
}

void label_limits(const double* y, std::size_t n, const std::int64_t* group, std::size_t ngroups, bool shared,
                  double q_lo, double q_hi, double* lower, double* upper) {
    std::vector<double> size(n);
    for (std::size_t i = 0; i < n; ++i) size[i] = std::fabs(y[i]);
    const common::ConstView column{size.data(), n, 1};
    if (!shared) {
        scaler::fit_limits(column, group, ngroups, q_lo, q_hi, lower, upper);
        return;
    }
    double lo = 0.0, hi = 0.0;
    scaler::fit_limits(column, nullptr, 1, q_lo, q_hi, &lo, &hi);
    // Copying the single fit into every slot lets lookups by group work the same in both modes.
    std::fill(lower, lower + ngroups, lo);
    std::fill(upper, upper + ngroups, hi);
}

void max_min_factor(const double* y, std::size_t n, const std::int64_t* group, const double* lower, const double* upper,
                    double r, bool clipped, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double lo = lower[group[i]], hi = upper[group[i]];
        double a = std::fabs(y[i]);
        if (clipped) {
            if (a < lo) a = lo;
            if (a > hi) a = hi;
        }
        // The added term makes the factor at `hi` exactly r times the factor at `lo`: with lo 1,
        // hi 5 and r 3 it is 1, giving 6 and 2. Unclipped values can fall outside that ratio, and
        // r must not be 1.
        out[i] = a + (hi - r * lo) / (r - 1.0);
    }
}

std::size_t sign_balanced_factor(const double* y, std::size_t n, const std::int64_t* group, std::size_t ngroups,
                                 bool scale_adjusting, double* out) {
    auto g_of = [group](std::size_t i) { return group ? static_cast<std::size_t>(group[i]) : std::size_t{0}; };
    const std::size_t ng = group ? ngroups : 1;
    std::vector<double> pos(ng, 0.0), neg(ng, 0.0), denom(ng, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double s = scale_adjusting ? std::fabs(y[i]) : 1.0;
        if (y[i] > 0.0) pos[g_of(i)] += s;
        else if (y[i] < 0.0) neg[g_of(i)] += s;
    }
    // Needs the finished totals, hence a second pass. Each row adds the opposite sign's total,
    // which is its own unnormalized factor.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = g_of(i);
        if (y[i] < 0.0) denom[g] += pos[g];
        else if (y[i] > 0.0) denom[g] += neg[g];
    }
    double sum = 0.0;
    std::size_t valid = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = g_of(i);
        // With three positives, one negative and unit sizes, denom is 6 and the normalizer 4/6:
        // positives get 2/3 each and the negative 2, so both signs sum to 2. A group with one sign
        // has denom 0 and yields 0 * infinity, which is NaN.
        const double normalizer = (pos[g] + neg[g]) / denom[g];
        const double base = y[i] > 0.0 ? neg[g] : (y[i] < 0.0 ? pos[g] : std::sqrt(pos[g] * neg[g]));
        out[i] = base * normalizer;
        if (!std::isnan(out[i])) {
            sum += out[i];
            ++valid;
        }
    }
    const std::size_t missing = n - valid;
    if (missing > 0 && valid > 0) {
        // This mean spans all groups, not just the row's own.
        const double mean = sum / static_cast<double>(valid);
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(out[i])) out[i] = mean;
        }
    }
    return missing;
}

double mean_one_product(const double* a, const double* b, const double* c, std::size_t n, double* out) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = (a[i] * b[i]) * c[i];
        sum += out[i];
    }
    // A single NaN product makes the mean, and then every output, NaN; n = 0 also returns NaN.
    const double mean = sum / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) out[i] /= mean;
    return mean;
}

}  // namespace rq::core::weight
