/*
 * Works on one column at a time, reducing it to one value per boundary row and widening
 * per-boundary results back to rows. The rows between two boundaries either repeat the boundary's
 * result or blend in the running value of the open interval. blend_extreme and blend_extreme_time
 * adjust out in place, so it must already hold the plain statistic when they are called.
 */
#include "core/rolling/phases.h"

#include "core/common/numeric.h"
#include "core/rolling/sorted_window.h"
#include "core/rolling/weight_sums.h"

#include <cmath>

namespace rq::core::rolling {

using common::kNaN;

Boundaries boundaries_of(const TimeGrid& grid, long merge_step) {
    return {grid.start_index(merge_step), grid.boundary_count(merge_step), static_cast<std::size_t>(merge_step)};
}

std::vector<double> gather(const double* col, const Boundaries& b) {
    std::vector<double> v(b.count);
    for (std::size_t k = 0; k < b.count; ++k) v[k] = col[b.row(k)];
    return v;
}

void spread(const double* s, const Boundaries& b, std::size_t rows, double* out) {
    std::fill(out, out + std::min(b.start, rows), kNaN);
    for (std::size_t k = 0; k < b.count; ++k) {
        std::size_t r0 = b.row(k), r1 = std::min(r0 + b.step, rows);
        std::fill(out + r0, out + r1, s[k]);
    }
}

void spread_blended(const StatParams& params, const Boundaries& b, std::size_t rows, const double* s, const double* df,
                    const double* cdf, double* out) {
    std::fill(out, out + std::min(b.start, rows), kNaN);
    const Fractions fractions(params.merge_step, rows);
    const double* f = fractions.after_boundary();
    const long window = params.rolling_step;
    const double rs = static_cast<double>(window);
    const double alpha = 1.0 / (1.0 + rs);
    const bool ewm = params.type == StatType::Ewm;
    for (std::size_t k = 0; k < b.count; ++k) {
        const std::size_t r0 = b.row(k), r1 = std::min(r0 + b.step, rows);
        const double sk = s[k];
        out[r0] = sk;
        if (ewm) {
            for (std::size_t r = r0 + 1; r < r1; ++r) {
                // The running value takes its share of a new observation's weight: with rs 4 and f
                // 0.5, w is 0.2 * 0.5 = 0.1.
                const double w = alpha * f[r - r0];
                out[r] = sk * (1 - w) + cdf[r] * w;
            }
        } else {
            // Until window boundaries exist there is no value to give up, and the NaN makes the
            // open rows missing. With rs 4, sk 10, a lagged value 6, a running value 14 and f 0.5
            // the row gets (40 + 4) / 4 = 11.
            const double lagged =
                window >= 1 && k + 1 >= static_cast<std::size_t>(window) ? df[b.row(k + 1 - window)] : kNaN;
            for (std::size_t r = r0 + 1; r < r1; ++r) out[r] = (sk * rs + (cdf[r] - lagged) * f[r - r0]) / rs;
        }
    }
}

StatParams with_type(const StatParams& params, StatType type, bool interpolate) {
    StatParams s = params;
    s.type = type;
    s.interpolate = interpolate;
    return s;
}

void quantile_sweep(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf,
                    bool write_plain, bool blend, double* out) {
    const Boundaries b = boundaries_of(grid, params.merge_step);
    const long window = params.rolling_step, mp = params.min_periods();
    const std::size_t rows = grid.rows, m = b.step;
    if (blend) std::fill(out, out + std::min(b.start, rows), kNaN);
    WeightSums sums(params.merge_step);
    SortedWindow w;
    for (std::size_t k = 0; k < b.count; ++k) {
        const double x = df[b.row(k)];
        // The value leaving the window: at k the window covers boundaries k - window + 1 to k, so
        // the one at k - window goes.
        const double g = k >= static_cast<std::size_t>(window) ? df[b.row(k - static_cast<std::size_t>(window))] : kNaN;
        if (!std::isnan(x) && !std::isnan(g)) {
            w.replace(g, x);
        } else {
            // NaN never enters the sorted window, so a missing value is neither inserted nor
            // erased; using the same test on both sides keeps them in step.
            if (!std::isnan(x)) w.insert(x);
            if (!std::isnan(g)) w.erase(g);
        }
        const std::size_t r0 = b.row(k);
        if (write_plain) {
            const std::size_t lo = w.finite_begin(), hi = w.finite_end();
            const long nobs = static_cast<long>(hi - lo);
            const double s = nobs >= mp ? sorted_quantile(w.data() + lo, hi - lo, params.q) : kNaN;
            const std::size_t r1 = blend ? r0 + 1 : std::min(r0 + m, rows);
            std::fill(out + r0, out + r1, s);
        }
        if (!blend || m == 1 || r0 + 1 >= rows) continue;
        const std::size_t last = std::min(r0 + m, rows);
        // Counts all entries, infinities included, where the plain quantile counts the slice
        // between finite_begin and finite_end.
        if (static_cast<long>(w.size()) < mp) {
            std::fill(out + r0 + 1, out + last, kNaN);
            continue;
        }
        const std::size_t first = k + 1 >= static_cast<std::size_t>(window) ? k + 1 - window : 0;
        const double oldest = df[b.row(first)];
        const long oldest_pos = std::isnan(oldest) ? -1 : static_cast<long>(lower_index(w.data(), w.size(), oldest));
        open_interval_quantiles(w, oldest_pos, cdf + r0 + 1, last - r0 - 1, params.q, sums, out + r0 + 1);
    }
}

namespace {

// Running extreme of the open interval blended into the plain extreme, branch-free
// within each interval (the running extreme skips missing values).
template <bool IsMax>
void blend_block(const double* cdf, double* out, std::size_t r0, std::size_t r1) {
    double run = kNaN;
    for (std::size_t r = r0; r < r1; ++r) {
        run = IsMax ? std::fmax(run, cdf[r]) : std::fmin(run, cdf[r]);
        const double o = out[r];
        // A plain extreme of NaN fails both comparisons and stays NaN. For a maximum with plain
        // value 5 and running values NaN, 4, 7, 6 the rows become NaN, 5, 7, 7.
        const bool take = std::isnan(run) || (IsMax ? run > o : run < o);
        out[r] = take ? run : o;
    }
}

}  // namespace

void blend_extreme(const StatParams& params, const TimeGrid& grid, const double* cdf, bool is_max, double* out) {
    const Boundaries b = boundaries_of(grid, params.merge_step);
    auto block = is_max ? blend_block<true> : blend_block<false>;
    block(cdf, out, 0, std::min(b.start, grid.rows));  // the interval closed by the first boundary row
    for (std::size_t k = 0; k < b.count; ++k) {
        const std::size_t r0 = b.row(k) + 1;
        // Ends before the next boundary row, which keeps its plain extreme; run starts afresh with
        // each call.
        block(cdf, out, std::min(r0, grid.rows), std::min(r0 + b.step - 1, grid.rows));
    }
}

void blend_extreme_time(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf,
                        double* out) {
    const bool is_max = params.type == StatType::MaxTime;
    // The blended extreme is computed here because a row where it changes is a row that sets a new
    // extreme time.
    StatParams inner = with_type(params, is_max ? StatType::Max : StatType::Min, true);
    std::vector<double> rsm(grid.rows);
    basic_column(inner, grid, df, cdf, rsm.data());
    const Boundaries b = boundaries_of(grid, params.merge_step);
    double filled_prev = kNaN, last = kNaN;
    Phase ph(b.start, b.step);
    for (std::size_t r = 0; r < grid.rows; ++r, ph.next()) {
        const double rs = rsm[r];
        // Gaps are bridged with the last extreme seen, so that a missing row does not count as a
        // change.
        const double filled = std::isnan(rs) ? filled_prev : rs;
        const double diff = r == 0 ? kNaN : filled - filled_prev;
        const bool boundary = ph.k == 0;
        // If a boundary has extreme 5 and time 70, and the rows at 110, 120 and 130 have blended
        // extremes 5, 7, 7, they get times 70, 120, 120.
        const double mark = boundary ? out[r] : (diff == 0 ? kNaN : static_cast<double>(grid.ts[r]));
        if (!std::isnan(mark)) last = mark;
        // boundary rows keep the plain extreme time
        if (!boundary) out[r] = std::isnan(rs) ? kNaN : last;
        filled_prev = filled;
    }
}

}  // namespace rq::core::rolling
