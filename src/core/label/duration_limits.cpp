/*
 * Keeps the time from each row to its target within a lower and an upper bound per symbol. The
 * durations are taken once from the incoming targets; the bounds come from configured multipliers
 * or from quantiles of those durations. Clipping then moves targets and leaves validity alone,
 * while dropping clears validity and leaves targets alone. Rows from `active` on are neither
 * measured nor changed.
 */
#include "core/label/row_lookup.h"
#include "core/label/target_time.h"

#include "core/common/numeric.h"
#include "core/common/order_statistic.h"
#include "core/common/time.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace rq::core::label {

namespace {

using common::kNaN;

struct Bounds {
    std::vector<double> lower, upper;  // seconds, one per symbol
};

Values durations(const PathData& path, const Targets& targets, std::size_t active) {
    Values out(active, path.cols());
    for (std::size_t j = 0; j < path.cols(); ++j) {
        const Pos* target = targets.column(j);
        double* d = out.column(j);
        for (std::size_t i = 0; i < active; ++i) {
            // Subtracting before the conversion to double keeps the difference exact, which
            // nanosecond timestamps turned into doubles one by one would not.
            d[i] = static_cast<double>(path.ts[target[i]] - path.ts[i]) / common::kNsPerSecondF;
        }
    }
    return out;
}

// Multiplier x sqrt(merge step) x horizon^p / D, rounded inward to whole rows.
Bounds value_bounds(const PathData& path, const Settings& s, double horizon) {
    const double d = static_cast<double>(s.dump_seconds);
    const double power = path.type == ReturnType::Barrier ? horizon * horizon : horizon;
    const double root = std::pow(static_cast<double>(path.merge_step), 0.5);
    // With D = 60, a merge step of 4, a horizon of 900 and multipliers 0.12 and 0.51, the bounds
    // are 3.6 and 15.3 rows. They round to 4 and 15 rows, so 240 and 900 seconds. Barrier labels
    // square the horizon first.
    const double x0 = s.duration.value[0] * root * power / d;
    const double x1 = s.duration.value[1] * root * power / d;
    return {std::vector<double>(path.cols(), std::ceil(x0) * d), std::vector<double>(path.cols(), std::floor(x1) * d)};
}

// The table library's quantile with interpolation "lower" or "higher" (levels pass
// through percent, as its percentile call does).
double order_statistic(std::vector<double>& values, double level, bool higher) {
    // Five values at level 0.3 give a position of about 1.2, between the sorted values 1 and 2
    // counted from 0; `higher` tells which of the two is wanted.
    const double position = static_cast<double>(values.size() - 1) * common::through_percent(level);
    return common::quantile_at(values, position, higher);
}

Bounds quantile_bounds(const Settings& s, const Values& duration, const Flags& is_valid) {
    for (double q : s.duration.quantile) {
        // Written as a negated range test so that a NaN level is rejected too.
        if (!(q >= 0.0 && q <= 1.0)) throw std::invalid_argument("quantile levels must lie between 0 and 1");
    }
    auto valid_of = [&](std::size_t j, std::vector<double>& out) {
        const double* d = duration.column(j);
        const std::uint8_t* v = is_valid.column(j);  // as tall as the path, the durations may be shorter
        for (std::size_t i = 0; i < duration.rows; ++i) {
            if (v[i] && !std::isnan(d[i])) out.push_back(d[i]);
        }
    };
    const std::size_t cols = duration.cols;
    Bounds b{std::vector<double>(cols), std::vector<double>(cols)};
    // Shared bounds pool the valid durations of all symbols, so symbols with more valid rows weigh
    // more in the quantiles.
    if (s.duration.shared) {
        std::vector<double> pooled;
        for (std::size_t j = 0; j < cols; ++j) valid_of(j, pooled);
        // order_statistic takes its values by non-const reference, so the second quantile works on
        // its own copy.
        std::vector<double> copy = pooled;
        const double lo = order_statistic(pooled, s.duration.quantile[0], false);
        const double hi = order_statistic(copy, s.duration.quantile[1], true);
        std::fill(b.lower.begin(), b.lower.end(), lo);
        std::fill(b.upper.begin(), b.upper.end(), hi);
        return b;
    }
    for (std::size_t j = 0; j < cols; ++j) {
        std::vector<double> column;
        valid_of(j, column);
        std::vector<double> copy = column;
        b.lower[j] = order_statistic(column, s.duration.quantile[0], false);
        b.upper[j] = order_statistic(copy, s.duration.quantile[1], true);
    }
    return b;
}

// A missing bound does not clip; crossed bounds end at the upper one.
double clip(double v, double lower, double upper) {
    if (v < lower) v = lower;
    if (v > upper) v = upper;
    return v;
}

void clip_targets(const PathData& path, const Bounds& b, const Values& duration, Targets& targets) {
    const RowLookup lookup(path.ts);
    const std::int64_t last = path.ts[path.rows() - 1];
    for (std::size_t j = 0; j < path.cols(); ++j) {
        const double* d = duration.column(j);
        Pos* target = targets.column(j);
        for (std::size_t i = 0; i < duration.rows; ++i) {
            const double clipped = clip(d[i], b.lower[j], b.upper[j]);
            // An unchanged duration keeps its target as it is, without a lookup.
            if (clipped == d[i]) continue;
            const auto t = static_cast<std::int64_t>(clipped * common::kNsPerSecondF + static_cast<double>(path.ts[i]));
            // A raised lower bound can point past the end of the path, so the time is capped at
            // the last timestamp.
            target[i] = lookup(std::min(t, last));
        }
    }
}

void drop_rows(const Bounds& b, const Values& duration, Flags& is_valid) {
    for (std::size_t j = 0; j < duration.cols; ++j) {
        const double* d = duration.column(j);
        std::uint8_t* valid = is_valid.column(j);
        for (std::size_t i = 0; i < duration.rows; ++i) {
            // Both bounds are inclusive, and a row that was already invalid stays so. A NaN bound
            // fails the comparison and drops the row, whereas clip() ignores such a bound.
            valid[i] = valid[i] && d[i] >= b.lower[j] && d[i] <= b.upper[j];
        }
    }
}

}  // namespace

void limit_durations(const PathData& path, const Settings& s, double horizon, Targets& targets, Flags& is_valid,
                     std::size_t active) {
    // The empty path must leave here, since clip_targets reads the last timestamp.
    if (s.duration.method == DurationMethod::Off || path.rows() == 0) return;
    const Values duration = durations(path, targets, active);
    // Quantiles count only rows valid on entry, so validity has to be settled before this call.
    const Bounds b = s.duration.by_value ? value_bounds(path, s, horizon) : quantile_bounds(s, duration, is_valid);
    switch (s.duration.method) {
        case DurationMethod::Clip: clip_targets(path, b, duration, targets); break;
        case DurationMethod::Drop: drop_rows(b, duration, is_valid); break;
        default: throw std::invalid_argument("only support clip and drop");
    }
}

}  // namespace rq::core::label
