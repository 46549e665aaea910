/*
 * Turns raw prices and funding into the per-row series that targets are searched and measured on.
 * merged_rows groups rows into intervals, basic_series fills prices within and then across them,
 * and cumulative_horizon builds from the log price, the row times or a given move table the
 * measure whose differences are distances. Runs of invalid boundary rows are collected separately,
 * because the filled log price no longer shows where prices were missing. Columns are computed
 * independently of each other.
 */
#include "core/label/prepared_path.h"

#include "core/common/fill.h"
#include "core/common/numeric.h"
#include "core/common/time.h"
#include "core/label/column_blocks.h"

#include <cmath>
#include <cstddef>

namespace rq::core::label {

using common::kNaN;

namespace {

// Python's float modulo: the remainder takes the divisor's sign.
double float_mod(double a, double m) {
    // fmod(-1, 4) is -1, which becomes 3; a zero remainder is left as it is.
    double r = std::fmod(a, m);
    if (r != 0.0 && ((r < 0.0) != (m < 0.0))) r += m;
    return r;
}

// Each NaN takes the next later number: the forward fill run from the end.
void back_fill(double* col, std::size_t n) {
    common::ForwardFill fill;
    // Testing before the decrement lets the unsigned index stop after row 0 and skips an empty
    // column. NaN, 5, NaN becomes 5, 5, NaN.
    for (std::size_t i = n; i-- > 0;) col[i] = fill(col[i]);
}

std::vector<std::size_t> boundary_positions(std::span<const std::uint8_t> boundary) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < boundary.size(); ++i) {
        if (boundary[i]) out.push_back(i);
    }
    return out;
}

// 10000 x |log price change| between successive boundary rows; the first and any
// missing change give 0.
std::vector<double> boundary_moves(const double* log_price, const std::vector<std::size_t>& rows) {
    std::vector<double> out(rows.size(), 0.0);
    for (std::size_t k = 1; k < rows.size(); ++k) {
        // Entry k belongs to the stretch that ends at boundary k: a price going from 100 to 101
        // gives about 99.5.
        const double move = kBasisPoints * std::fabs(log_price[rows[k]] - log_price[rows[k - 1]]);
        out[k] = std::isnan(move) ? 0.0 : move;
    }
    return out;
}

// Linear interpolation over row positions as numpy's interp does it (rows before the
// first known point stay missing, rows after the last take its value).
void interpolate_rows(const std::vector<std::size_t>& xp, const std::vector<double>& fp, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = kNaN;
    if (xp.empty()) return;
    for (std::size_t k = 0; k < xp.size(); ++k) out[xp[k]] = fp[k];
    for (std::size_t k = 0; k + 1 < xp.size(); ++k) {
        const double x0 = static_cast<double>(xp[k]), x1 = static_cast<double>(xp[k + 1]);
        // Known values 10 at row 2 and 18 at row 6 give slope 2, so row 4 gets 14.
        const double slope = (fp[k + 1] - fp[k]) / (x1 - x0);
        for (std::size_t i = xp[k] + 1; i < xp[k + 1]; ++i) {
            const double x = static_cast<double>(i);
            double v = slope * (x - x0) + fp[k];
            // Infinite known values can make the sum NaN; it is then retried from the right-hand
            // point, and two equal neighbours finally pass on their common value.
            if (std::isnan(v)) {
                v = slope * (x - x1) + fp[k + 1];
                if (std::isnan(v) && fp[k] == fp[k + 1]) v = fp[k];
            }
            out[i] = v;
        }
    }
    for (std::size_t i = xp.back() + 1; i < n; ++i) out[i] = fp.back();
}

// Travelled distance growing in equal steps per row inside an interval, held flat over
// invalid rows.
void linear_distance(const double* log_price, const std::uint8_t* is_valid, const std::vector<std::size_t>& rows,
                     double* out, std::size_t n) {
    std::vector<double> cum = boundary_moves(log_price, rows);
    // Turns the moves into a running total, so interpolation yields a distance that does not fall
    // from row to row.
    for (std::size_t k = 1; k < cum.size(); ++k) cum[k] = cum[k - 1] + cum[k];
    interpolate_rows(rows, cum, out, n);
    // Blanking and refilling holds the distance flat over invalid rows and lets it catch up at the
    // next valid one: 0, 2, 4, 6 with the third row invalid becomes 0, 2, 2, 6.
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_valid[i]) out[i] = kNaN;
    }
    common::forward_fill(out, n, out);
    // Invalid rows at the very start have nothing to be filled from and count as no distance.
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(out[i])) out[i] = 0.0;
    }
}

// Per-interval sums with the compensated summation of the table library's group sums.
std::vector<double> interval_sums(const double* values, std::span<const std::int64_t> interval_num) {
    // Each row receives the total of its own run of equal interval numbers, so rows of one
    // interval must be adjacent.
    const std::size_t n = interval_num.size();
    std::vector<double> out(n);
    std::size_t start = 0;
    while (start < n) {
        std::size_t end = start;
        double sum = 0.0, compensation = 0.0;
        while (end < n && interval_num[end] == interval_num[start]) {
            const double v = values[end];
            if (!std::isnan(v)) {
                const double y = v - compensation;
                const double t = sum + y;
                // Holds the rounding error of the last addition, which is taken off the next
                // value.
                compensation = t - sum - y;
                // Once the sum is infinite this difference is NaN; resetting it keeps the sum
                // infinite instead of turning it into NaN.
                if (std::isnan(compensation)) compensation = 0.0;
                sum = t;
            }
            ++end;
        }
        for (std::size_t i = start; i < end; ++i) out[i] = sum;
        start = end;
    }
    return out;
}

// The boundary-to-boundary move shared among an interval's rows in proportion to each
// row's own absolute log change.
void weighted_distance(const double* log_price, std::span<const std::int64_t> interval_num,
                       const std::vector<std::size_t>& rows, double* out, std::size_t n) {
    // Row changes of 1 and 3 in an interval whose boundary move is 2 give steps of 0.5 and 1.5, so
    // the interval adds up to its boundary move and not to the longer path inside it.
    std::vector<double> internal(n, 0.0);
    for (std::size_t i = 1; i < n; ++i) {
        const double move = kBasisPoints * std::fabs(log_price[i] - log_price[i - 1]);
        internal[i] = std::isnan(move) ? 0.0 : move;
    }
    const std::vector<double> sums = interval_sums(internal.data(), interval_num);
    const std::vector<double> moves = boundary_moves(log_price, rows);
    std::vector<double> spread(n, 0.0);
    std::size_t k = 0;
    // k points at the first boundary at or after row i, the one that closes the row's interval.
    // Rows after the last boundary keep a spread of 0 and add no distance.
    for (std::size_t i = 0; i < n && k < rows.size(); ++i) {
        while (k < rows.size() && rows[k] < i) ++k;
        if (k < rows.size()) spread[i] = moves[k];
    }
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double weight = internal[i] / sums[i];
        // An interval without any change divides 0 by 0; its rows then take no step.
        if (std::isnan(weight)) weight = 0.0;
        const double step = weight * spread[i];
        // A zero weight times an infinite move is NaN: that row is left missing, and the running
        // total stays usable for later rows.
        if (std::isnan(step)) {
            out[i] = kNaN;
        } else {
            acc += step;
            out[i] = acc;
        }
    }
}

}  // namespace

// With 10 second rows and a merge step of 3, times of 10 to 60 seconds give n from 1 to 6:
// boundaries fall at 3 and 6, and rows 1 to 3 are interval 0, rows 4 to 6 interval 1. Subtracting
// 1 puts a boundary row in the interval it closes. Both divisors must be non-zero.
MergedRows merged_rows(std::span<const std::int64_t> ts, std::int64_t dump_seconds, std::int64_t merge_step) {
    MergedRows out{std::vector<std::uint8_t>(ts.size()), std::vector<std::int64_t>(ts.size())};
    const double d = static_cast<double>(dump_seconds), m = static_cast<double>(merge_step);
    for (std::size_t i = 0; i < ts.size(); ++i) {
        const double n = static_cast<double>(ts[i]) / common::kNsPerSecondF / d;
        out.boundary[i] = static_cast<std::int64_t>(float_mod(n, m)) == 0;
        out.interval_num[i] = static_cast<std::int64_t>((n - 1.0) / m);
    }
    return out;
}

BasicSeries basic_series(ConstView price, std::span<const std::int64_t> interval_num) {
    const std::size_t n = price.rows;
    BasicSeries out{Flags(n, price.cols), Values(n, price.cols)};
    for_column_blocks(n, price.cols, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const double* p = price.column(j);
            std::uint8_t* valid = out.is_valid.column(j);
            double* lp = out.log_price.column(j);
            common::ForwardFill fill;  // restarted at each interval
            for (std::size_t i = 0; i < n; ++i) {
                // Restarting the fill stops an old price from making a later interval valid.
                // Prices NaN, 5, NaN within one interval give flags 0, 1, 1.
                if (i > 0 && interval_num[i] != interval_num[i - 1]) fill = {};
                const double last = fill(p[i]);
                valid[i] = std::isfinite(last);
                lp[i] = std::log(last);
            }
            // The forward fill has to come first, so that only rows before a column's first price
            // borrow a later one. Rows flagged invalid still get a log price this way.
            common::forward_fill(lp, n, lp);
            back_fill(lp, n);
        }
    });
    return out;
}

Values cumulative_horizon(const HorizonInputs& in) {
    const std::size_t n = in.ts.size(), cols = in.log_price.cols;
    Values out(n, cols);
    // Seconds since the first loaded row, the same in every column.
    if (in.type == ReturnType::Time) {
        for (std::size_t j = 0; j < cols; ++j) {
            double* col = out.column(j);
            for (std::size_t i = 0; i < n; ++i) {
                col[i] = static_cast<double>(in.ts[i] - in.ts[0]) / common::kNsPerSecondF;
            }
        }
        return out;
    }
    // The barrier measure is the signed log price level, so unlike the travelled distances below
    // it can fall.
    if (in.type == ReturnType::Barrier) {
        for (std::size_t k = 0; k < n * cols; ++k) out.data[k] = kBasisPoints * in.log_price.data[k];
        return out;
    }
    // The move table is only scaled, not accumulated, and is read by flat index, so it must have
    // the shape of the log price table.
    if (in.is_inner_move) {
        for (std::size_t k = 0; k < n * cols; ++k) out.data[k] = kBasisPoints * in.move.data[k];
        return out;
    }
    const std::vector<std::size_t> rows = boundary_positions(in.boundary);
    for_column_blocks(n, cols, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            if (in.is_internal_weighted) {
                weighted_distance(in.log_price.column(j), in.interval_num, rows, out.column(j), n);
            } else {
                linear_distance(in.log_price.column(j), in.is_valid.column(j), rows, out.column(j), n);
            }
        }
    });
    return out;
}

// With boundaries at rows 2, 5, 8 and 11, of which 5 and 8 are invalid, the run is (5, 8); a lone
// invalid boundary gives (5, 5). The "time" type gets an empty list for each symbol.
std::vector<Segments> missing_value_segments(ReturnType type, std::span<const std::uint8_t> boundary,
                                             View<const std::uint8_t> is_valid) {
    std::vector<Segments> out(is_valid.cols);
    if (type == ReturnType::Time) return out;
    const std::vector<std::size_t> rows = boundary_positions(boundary);
    for (std::size_t j = 0; j < is_valid.cols; ++j) {
        const std::uint8_t* valid = is_valid.column(j);
        std::size_t k = 0;
        while (k < rows.size()) {
            if (valid[rows[k]]) {
                ++k;
                continue;
            }
            const std::size_t first = k;
            while (k + 1 < rows.size() && !valid[rows[k + 1]]) ++k;
            out[j].emplace_back(static_cast<std::int64_t>(rows[first]), static_cast<std::int64_t>(rows[k]));
            ++k;
        }
    }
    return out;
}

Values cumulative_funding(ConstView funding_rate, ConstView funding_time) {
    Values out(funding_rate.rows, funding_rate.cols);
    for (std::size_t j = 0; j < funding_rate.cols; ++j) {
        const double* rate = funding_rate.column(j);
        const double* hours = funding_time.column(j);
        double* col = out.column(j);
        double acc = 0.0;
        for (std::size_t i = 0; i < funding_rate.rows; ++i) {
            // Rates on other rows are ignored. A missing rate at a settlement adds nothing, so the
            // total carries on: two settlements at 0.01 give about 0.0199.
            if (hours[i] == 0.0) {
                const double settled = std::log(1.0 + rate[i]);
                if (!std::isnan(settled)) acc += settled;
            }
            col[i] = acc;
        }
    }
    return out;
}

}  // namespace rq::core::label
