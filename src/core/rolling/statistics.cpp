/*
 * Computes rolling statistics over merged intervals, column by column. The table-level calculate
 * validates the parameters and sends a type to the basic or the derived path, where for_chunks
 * hands out blocks of columns and j0 says where a block's results belong. A plain statistic is
 * computed on the boundary rows alone and then spread over the table's rows. Blending comes
 * second, because it rewrites the rows between boundaries from the plain value already in the
 * output and the running value in cdf.
 */
#include "core/rolling/statistics.h"

#include "core/common/numeric.h"
#include "core/common/time.h"
#include "core/rolling/chunks.h"
#include "core/rolling/phases.h"
#include "core/rolling/regression.h"
#include "core/rolling/sliding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace rq::core::rolling {

using common::kNaN;

namespace {

// Searched in both directions, by name and by type, so a type missing here could be neither parsed
// nor named.
constexpr std::pair<std::string_view, StatType> kTypeNames[] = {
    {"ewm", StatType::Ewm},         {"mean", StatType::Mean},         {"max", StatType::Max},
    {"min", StatType::Min},         {"quantile", StatType::Quantile}, {"maxtime", StatType::MaxTime},
    {"mintime", StatType::MinTime}, {"std", StatType::Std},           {"lr", StatType::Lr},
    {"corr", StatType::Corr},       {"maxref", StatType::MaxRef},     {"minref", StatType::MinRef}};

}  // namespace

std::optional<StatType> parse_stat_type(std::string_view name) {
    for (const auto& [n, t] : kTypeNames) {
        if (n == name) return t;
    }
    return std::nullopt;
}

std::string_view type_name(StatType type) {
    for (const auto& [n, t] : kTypeNames) {
        if (t == type) return n;
    }
    return {};
}

// Defined by exclusion: a type added to the enum counts as basic, and goes to calculate_basic,
// unless it is listed here.
bool is_basic(StatType type) {
    return type != StatType::Std && type != StatType::Lr && type != StatType::Corr && type != StatType::MaxRef &&
           type != StatType::MinRef;
}

// The qualified name is needed because the member hides the free function of the same name.
long StatParams::min_periods() const { return rq::core::rolling::min_periods(rolling_step, nan_limit); }

void validate(const StatParams& params) {
    if (params.merge_step < 1) {
        throw std::invalid_argument("merge_step must be at least 1, got " + std::to_string(params.merge_step));
    }
    if (params.rolling_step < 0) {
        throw std::invalid_argument("rolling_step must not be negative, got " + std::to_string(params.rolling_step));
    }
    // The types not listed accept a window of 0; for Ewm that gives a weight of 1 / (1 + 0) = 1.
    const bool needs_window = params.type == StatType::Quantile || params.type == StatType::MaxTime ||
                              params.type == StatType::MinTime || params.type == StatType::MaxRef ||
                              params.type == StatType::MinRef;
    if (needs_window && params.rolling_step < 1) {
        throw std::invalid_argument("rolling_step must be at least 1 for quantile and extreme-time statistics");
    }
    // Written as a negated range test so that a NaN level is rejected as well.
    if (params.type == StatType::Quantile && !(params.q >= 0 && params.q <= 1)) {
        throw std::invalid_argument("quantile needs a level q in [0, 1]");
    }
}

void plain_column(const StatParams& params, const TimeGrid& grid, const double* df, double* out) {
    const Boundaries b = boundaries_of(grid, params.merge_step);
    if (params.type == StatType::Quantile) {
        quantile_sweep(params, grid, df, nullptr, true, false, out);
        // Rows before the first boundary have no completed interval. The fill follows the sweep so
        // that it overwrites whatever the sweep left there, and the minimum covers a first
        // boundary past the end of the table.
        std::fill(out, out + std::min(b.start, grid.rows), kNaN);
        return;
    }
    // with one row per interval the boundary rows are the column itself
    const bool direct = b.step == 1;
    // In the direct case nothing is gathered and the result is written straight into out, so both
    // buffers stay empty.
    std::vector<double> gathered = direct ? std::vector<double>() : gather(df, b);
    std::vector<double> result(direct ? 0 : b.count);
    const std::span<const double> x(direct ? df : gathered.data(), b.count);
    const std::span<double> s(direct ? out : result.data(), b.count);
    const long window = params.rolling_step, mp = params.min_periods();
    switch (params.type) {
        case StatType::Ewm: recursive_ewm(x.data(), x.size(), static_cast<double>(window), s.data()); break;
        case StatType::Mean: sliding_mean(x.data(), x.size(), window, mp, s.data()); break;
        case StatType::Max:
        case StatType::Min:
            sliding_extreme(x.data(), x.size(), window, mp, params.type == StatType::Max, s.data());
            break;
        default: {
            // The extreme is found as an index among the boundary rows, so it passes through b.row
            // before it can index grid.ts. A negative position means no extreme and becomes NaN.
            // Types other than MaxTime that get here are treated as a minimum.
            std::vector<std::int64_t> pos(b.count);
            const int sign = params.type == StatType::MaxTime ? 1 : -1;
            rolling_extreme_position(x.data(), x.size(), window, mp, sign, pos.data());
            for (std::size_t k = 0; k < b.count; ++k) {
                s[k] = pos[k] < 0 ? kNaN : static_cast<double>(grid.ts[b.row(static_cast<std::size_t>(pos[k]))]);
            }
        }
    }
    if (!direct) spread(s.data(), b, grid.rows, out);
}

void interpolate_column(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf,
                        double* out) {
    const Boundaries b = boundaries_of(grid, params.merge_step);
    const std::size_t rows = grid.rows;
    const long window = params.rolling_step;
    switch (params.type) {
        case StatType::Ewm: {
            // The open interval enters with only part of a full step's weight. For a window of 3,
            // alpha is 1/4; at a fraction of 0.5, w is 0.125 and the row becomes 0.875 of the
            // plain value plus 0.125 of the running one.
            const double alpha = 1.0 / (1.0 + static_cast<double>(window));
            const Fractions f(params.merge_step, rows);
            Phase ph(b.start, b.step);
            for (std::size_t r = 0; r < rows; ++r, ph.next()) {
                // Rows at phase 0 keep the plain value.
                if (ph.k == 0) continue;
                const double w = alpha * f[ph.k];
                out[r] = out[r] * (1 - w) + cdf[r] * w;
            }
            return;
        }
        case StatType::Mean: {
            const double rs = static_cast<double>(window);
            const Fractions fractions(params.merge_step, rows);
            const double* f = fractions.after_boundary();
            std::fill(out, out + std::min(b.start, rows), kNaN);  // no oldest interval yet
            for (std::size_t k = 0; k < b.count; ++k) {
                // This is the oldest interval of the window ending at boundary k, the one the open
                // interval gradually pushes out: for a window of 3 and k = 4 it is boundary 2.
                // Until the window is full, or when the window is 0, it is NaN, which makes the
                // blended rows NaN too instead of indexing before the first boundary.
                const double lagged =
                    window >= 1 && k + 1 >= static_cast<std::size_t>(window) ? df[b.row(k + 1 - window)] : kNaN;
                const std::size_t r0 = b.row(k);
                for (std::size_t kk = 1; kk < b.step && r0 + kk < rows; ++kk) {
                    const std::size_t r = r0 + kk;
                    // Turns the mean back into a sum, swaps a fraction of the oldest value for the
                    // same fraction of the running one, and divides again. With a window of 3, a
                    // mean of 10, a running value of 16, an oldest value of 4 and a fraction of
                    // 0.5, this is (30 + 6) / 3 = 12.
                    out[r] = (out[r] * rs + (cdf[r] - lagged) * f[kk]) / rs;
                }
            }
            return;
        }
        case StatType::Max:
        case StatType::Min: blend_extreme(params, grid, cdf, params.type == StatType::Max, out); return;
        case StatType::Quantile: quantile_sweep(params, grid, df, cdf, false, true, out); return;
        default: blend_extreme_time(params, grid, df, cdf, out); return;
    }
}

void basic_column(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf, double* out) {
    // The quantile fills boundary and open rows in one sweep, so it must not go through the two
    // steps below.
    if (params.type == StatType::Quantile && params.interpolate) {
        quantile_sweep(params, grid, df, cdf, true, true, out);
        return;
    }
    plain_column(params, grid, df, out);
    // The plain pass has to come first, since the blend reads its result from out. With a merge
    // step of 1 there are no rows between boundaries to blend.
    if (params.interpolate && params.merge_step > 1) interpolate_column(params, grid, df, cdf, out);
}

// calculate_basic over one chunk of columns.
void basic_chunk(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf, OutView out) {
    if (params.type != StatType::Ewm && params.type != StatType::Mean) {
        for (std::size_t j = 0; j < df.cols; ++j)
            basic_column(params, grid, df.column(j), cdf.column(j), out.column(j));
        return;
    }
    // the recursions run four columns side by side
    const Boundaries b = boundaries_of(grid, params.merge_step);
    // Room for one group of four columns, b.count values each. Every group reuses it, so a group's
    // results must be spread into out before the next group starts.
    const std::size_t scratch = b.step == 1 ? 0 : 4 * b.count;
    // every value is written before it is read
    const auto x = std::make_unique_for_overwrite<double[]>(scratch),
               s = std::make_unique_for_overwrite<double[]>(scratch);
    for (std::size_t j0 = 0; j0 < df.cols; j0 += 4) {
        // The last group may be narrower: 10 columns run as 4, 4 and 2.
        const std::size_t lanes = std::min<std::size_t>(4, df.cols - j0);
        const double* xs[4];
        double* ss[4];
        const bool direct = b.step == 1;  // the columns themselves, written in place
        for (std::size_t l = 0; l < lanes; ++l) {
            const double* col = df.column(j0 + l);
            double* xl = x.get() + l * b.count;
            if (!direct) {
                for (std::size_t k = 0; k < b.count; ++k) xl[k] = col[b.row(k)];
            }
            // In the direct case the recursion reads the input column and writes the output column
            // itself, so no spreading is left to do afterwards.
            xs[l] = direct ? col : xl;
            ss[l] = direct ? out.column(j0 + l) : s.get() + l * b.count;
        }
        if (params.type == StatType::Ewm) {
            recursive_ewm_lanes(xs, lanes, b.count, static_cast<double>(params.rolling_step), ss);
        } else {
            sliding_mean_lanes(xs, lanes, b.count, params.rolling_step, params.min_periods(), ss);
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            double* o = out.column(j0 + l);
            if (direct) continue;  // one row per interval: nothing to spread or blend
            if (params.interpolate) {
                // Spreads and blends in one pass, so out does not need to hold the plain statistic
                // beforehand, unlike for interpolate_column.
                spread_blended(params, b, grid.rows, ss[l], df.column(j0 + l), cdf.column(j0 + l), o);
            } else {
                spread(ss[l], b, grid.rows, o);
            }
        }
    }
}

void calculate_without_interpolate(const StatParams& params, const TimeGrid& grid, ConstView df, OutView out) {
    // The input columns are numbered within the chunk, whereas out is the whole table, hence j0 +
    // j on the output side only.
    for_chunks<NoState>(std::array{df}, [&](std::size_t j0, const std::array<ConstView, 1>& in, NoState&) {
        for (std::size_t j = 0; j < in[0].cols; ++j) plain_column(params, grid, in[0].column(j), out.column(j0 + j));
    });
}

void calculate_with_interpolate(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf,
                                ConstView new_df, OutView out) {
    check_same_shape(df, cdf, "cdf");
    check_same_shape(df, new_df, "new_df");
    for_chunks<NoState>(std::array{df, cdf, new_df}, [&](std::size_t j0, const std::array<ConstView, 3>& in, NoState&) {
        for (std::size_t j = 0; j < in[0].cols; ++j) {
            const double* src = in[2].column(j);
            double* o = out.column(j0 + j);
            // The plain statistic comes from new_df here instead of being computed. It must be in
            // place before the blend, which updates its output from the values already there.
            std::copy(src, src + in[0].rows, o);
            // with merge step 1 every row closes an interval
            if (params.merge_step > 1) interpolate_column(params, grid, in[0].column(j), in[1].column(j), o);
        }
    });
}

void calculate_basic(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf, OutView out) {
    check_same_shape(df, cdf, "cdf");
    // Done once for the whole table, ahead of the split, so that every chunk reads the same
    // prepared running values.
    cdf = running_input(params, df, cdf);
    for_chunks<NoState>(std::array{df, cdf}, [&](std::size_t j0, const std::array<ConstView, 2>& in, NoState&) {
        basic_chunk(params, grid, in[0], in[1], out.block(j0, in[0].cols));
    });
}

std::size_t result_count(StatType type) { return type == StatType::Lr ? 3 : 1; }

void calculate_derived(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView ref_df, ConstView cdf,
                       ConstView ref_cdf, const OutView* outs) {
    check_same_shape(df, cdf, "cdf");
    // The std and regression chunks are driven by parameters of type Mean, so the statistic wanted
    // is conveyed by the function called and by the lr flag.
    const StatParams mean = with_type(params, StatType::Mean, params.interpolate);
    cdf = running_input(params, df, cdf);

    if (params.type == StatType::Std) {
        for_chunks<BlockTables>(std::array{df, cdf},
                                [&](std::size_t j0, const std::array<ConstView, 2>& in, BlockTables& tables) {
                                    std_chunk(mean, grid, in[0], in[1], outs[0].block(j0, in[0].cols), tables);
                                });
        return;
    }
    // The reference tables are looked at only from here on; Std has already returned, so its
    // caller need not supply them.
    check_same_shape(df, ref_df, "ref_df");
    check_same_shape(df, ref_cdf, "ref_cdf");
    ref_cdf = running_input(params, ref_df, ref_cdf);

    if (params.type == StatType::Lr || params.type == StatType::Corr) {
        const bool lr = params.type == StatType::Lr;
        for_chunks<BlockTables>(std::array{df, ref_df, cdf, ref_cdf},
                                [&](std::size_t j0, const std::array<ConstView, 4>& in, BlockTables& tables) {
                                    // Gets all of outs together with j0, not a single block,
                                    // because Lr fills three tables and Corr one.
                                    regression_chunk(mean, lr, grid, in[0], in[1], in[2], in[3], outs, j0, tables);
                                });
        return;
    }

    // The value at the reference's extreme builds on the extreme's time, so MaxRef runs with
    // MaxTime parameters and MinRef with MinTime ones.
    const StatParams time_params =
        with_type(params, params.type == StatType::MaxRef ? StatType::MaxTime : StatType::MinTime, params.interpolate);
    using When = std::vector<double>;
    for_chunks<When>(
        std::array{df, ref_df, cdf, ref_cdf}, [&](std::size_t j0, const std::array<ConstView, 4>& in, When& when) {
            reference_chunk(time_params, grid, in[0], in[1], in[2], in[3], outs[0].block(j0, in[0].cols), when);
        });
}

void calculate(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf, ConstView ref_df,
               ConstView ref_cdf, const OutView* outs) {
    // Comes before any work because the functions below do not call it themselves; code that calls
    // them directly has to pass parameters that would satisfy it.
    validate(params);
    if (is_basic(params.type)) {
        calculate_basic(params, grid, df, cdf, outs[0]);
    } else {
        calculate_derived(params, grid, df, ref_df, cdf, ref_cdf, outs);
    }
}

std::vector<Matrix<double>> calculate(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf,
                                      ConstView ref_df, ConstView ref_cdf) {
    std::vector<Matrix<double>> tables;
    for (std::size_t i = 0; i < result_count(params.type); ++i) tables.emplace_back(df.rows, df.cols);
    std::vector<OutView> views;
    // Views are taken only after the last table has been added, so a growing vector cannot move a
    // table that a view already refers to.
    for (auto& t : tables) views.push_back(t.out());
    calculate(params, grid, df, cdf, ref_df, ref_cdf, views.data());
    return tables;
}

double cumulative_factor(double ts, double ts0, long merge_step, double dump_interval) {
    const double length = static_cast<double>(merge_step) * dump_interval * common::kNsPerSecondF;
    // Interval starts are counted from time zero, not from ts0: with a length of 10 s and ts0 at
    // 23 s, the start is 20 s.
    const double start = std::floor(ts0 / length) * length;
    const double norm = ts - start;
    // Subtracting 1 inside the floor makes a time on a boundary count as the end of the interval
    // before it. With a length of 10 s, 5 s after the start gives 0.5, 10 s gives 1 - 0 = 1 and 15
    // s gives 1.5 - 1 = 0.5. The start itself gives 0 - (-1) = 1, not a 0 that rescale_running
    // would divide by.
    return norm / length - std::floor((norm - 1) / length);
}

std::vector<double> cumulative_factors(const double* ts, std::size_t n, double ts0, long merge_step,
                                       double dump_interval) {
    std::vector<double> factors(n);
    for (std::size_t i = 0; i < n; ++i) factors[i] = cumulative_factor(ts[i], ts0, merge_step, dump_interval);
    return factors;
}

void rescale_running(const double* running, const double* factors, std::size_t n, double* out) {
    // A running sum of 6 at a factor of 0.5 is scaled to 12.
    for (std::size_t i = 0; i < n; ++i) out[i] = running[i] / factors[i];
}

}  // namespace rq::core::rolling
