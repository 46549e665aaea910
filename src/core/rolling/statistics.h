// Rolling statistics over completed merged intervals, with the interval in progress
// blended in. Float64 tables in (either layout) and column-major tables out; the grid gives the boundary rows.
//
// A caller that drives many statistics (the feature families) builds one TimeGrid per
// table index and calls `calculate` (or the column-level functions) directly.
#pragma once

#include "core/common/time.h"
#include "core/rolling/grid.h"
#include "core/common/view.h"

#include <optional>
#include <string_view>
#include <vector>

namespace rq::core::rolling {

using common::ConstView;
using common::Matrix;
using common::OutView;

enum class StatType { Ewm, Mean, Max, Min, Quantile, MaxTime, MinTime, Std, Lr, Corr, MaxRef, MinRef };

// Exact names only ("ewm", "mean", ..., "minref").
std::optional<StatType> parse_stat_type(std::string_view name);
std::string_view type_name(StatType type);
bool is_basic(StatType type);

struct StatParams {
    StatType type = StatType::Mean;
    long merge_step = 1;
    long rolling_step = 1;
    bool interpolate = false;
    double q = 0.5;                               // "quantile" only
    double nan_limit = common::kDefaultNanLimit;  // ROLLING_WINDOW_NAN_LIMIT

    long min_periods() const;
};

// Throws std::invalid_argument for arguments the computation cannot run with:
// merge_step < 1, a negative window, a window of 0 for the quantile and the extreme
// types, a quantile level outside [0, 1].
void validate(const StatParams& params);

// One column. `out` has grid.rows entries.
void plain_column(const StatParams& params, const TimeGrid& grid, const double* df, double* out);
// Blends the open interval in; `out` holds the plain statistic on entry.
void interpolate_column(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf,
                        double* out);
// Plain statistic, blended when params.interpolate (one pass where the type allows).
void basic_column(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf, double* out);

// Tables (all of grid.rows rows and the same columns), into caller buffers. Inputs may be
// column-major or row-major; each column's arithmetic is the same either way. Large tables
// spread their columns over the threads the process's budget allows
// (core/common/threads.h); results do not depend on the number of threads.
void calculate_without_interpolate(const StatParams& params, const TimeGrid& grid, ConstView df, OutView out);
void calculate_with_interpolate(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf,
                                ConstView new_df, OutView out);
void calculate_basic(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf, OutView out);
// Number of result tables of a type: 3 for "lr", else 1.
std::size_t result_count(StatType type);
// `outs` holds result_count(params.type) buffers.
void calculate_derived(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView ref_df, ConstView cdf,
                       ConstView ref_cdf, const OutView* outs);
void calculate(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf, ConstView ref_df,
               ConstView ref_cdf, const OutView* outs);

// The same, allocating its results: one table, or slope, intercept and r2 for "lr".
std::vector<Matrix<double>> calculate(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf,
                                      ConstView ref_df, ConstView ref_cdf);

// Elapsed fraction used to scale running sums to a whole interval:
// norm / length - floor((norm - 1) / length), norm = ts - floor(ts0 / length) * length.
double cumulative_factor(double ts, double ts0, long merge_step, double dump_interval);
// The factor of each of `n` times.
std::vector<double> cumulative_factors(const double* ts, std::size_t n, double ts0, long merge_step,
                                       double dump_interval);
// Running sums of the open interval scaled to a whole interval: out[i] = running[i] / factors[i]
// for each of `n` values (`out` may be `running`).
void rescale_running(const double* running, const double* factors, std::size_t n, double* out);

}  // namespace rq::core::rolling
