/*
 * Aggregates each column over merged intervals in one forward pass, producing the last completed
 * aggregate at each row, the running one, or both. The table functions check merge_step and spread
 * the columns over threads. merge_columns takes groups of up to kMergeLanes columns and turns the
 * aggregation and the group's width into template arguments for merge_lanes, which does the work.
 * The state between rows is one IntervalState per column, reset after each boundary row, and the
 * aggregate completed last.
 */
#include "core/rolling/merged.h"
#include "core/common/numeric.h"
#include "core/common/threads.h"
#include "core/rolling/chunks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace rq::core::rolling {

namespace {

using common::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

// fn(j) for every column of a table of rows x cols, the columns spread over threads.
template <class Fn>
void for_columns(std::size_t rows, std::size_t cols, Fn&& fn) {
    // fn runs on several threads at once, so it may write just what belongs to column j.
    common::run_blocks(cols, common::threads_for(rows * cols, kCellsPerThread, cols),
                       [&](std::size_t begin, std::size_t end) {
                           for (std::size_t j = begin; j < end; ++j) fn(j);
                       });
}

// Running state of one interval. The completed aggregate follows the grouped reductions
// (minimum count 1; compensated sum that keeps infinities), the running value follows
// the grouped cumulative transforms (compensated cumulative sum without that guard).
struct IntervalState {
    // Present values seen since the last reset; 0 makes the completed aggregate missing, a sum
    // included.
    long count = 0;
    double first = kNaN, last = kNaN;
    double extreme = 0;
    // Two compensated sums of the same values, sum and cum, which part ways once an infinity
    // arrives.
    double sum = 0, sum_comp = 0;
    double cum = 0, cum_comp = 0;

    void reset(AggType agg) {
        count = 0;
        first = last = kNaN;
        // The identity of the comparison, so that the first present value replaces it; where that
        // value is the same infinity, the result is equal anyway.
        extreme = agg == AggType::Max ? -kInf : kInf;
        sum = sum_comp = cum = cum_comp = 0;
    }
};

}  // namespace

AggType parse_agg_type(std::string_view name) {
    if (name == "first") return AggType::First;
    if (name == "max") return AggType::Max;
    if (name == "min") return AggType::Min;
    if (name == "last") return AggType::Last;
    return AggType::Sum;
}

void check_merge_step_positive(long merge_step) {
    if (merge_step < 1) {
        throw std::invalid_argument("merge_step must be a positive number of rows, got " + std::to_string(merge_step));
    }
}

namespace {

// A present value added to the interval in progress; returns the running value after it.
template <AggType A>
inline double add_value(IntervalState& st, double v) {
    const bool present = !std::isnan(v);
    if (present) ++st.count;
    if constexpr (A == AggType::First) {
        if (present && st.count == 1) st.first = v;
        return st.first;
    } else if constexpr (A == AggType::Last) {
        if (present) st.last = v;
        return st.last;
    } else if constexpr (A == AggType::Max) {
        if (present && v > st.extreme) st.extreme = v;
        return st.count > 0 ? st.extreme : kNaN;
    } else if constexpr (A == AggType::Min) {
        if (present && v < st.extreme) st.extreme = v;
        return st.count > 0 ? st.extreme : kNaN;
    } else {
        // A missing value leaves a gap in the running sum, where the other aggregates repeat their
        // value so far.
        if (!present) return kNaN;
        double y = v - st.sum_comp;
        double t = st.sum + y;
        // sum_comp holds what rounding added in excess: 1 added to 1e16 leaves 1e16 and a
        // compensation of -1, so that a next 1 enters as 2 and reaches 1e16 + 2.
        st.sum_comp = t - st.sum - y;
        if (std::isnan(st.sum_comp)) st.sum_comp = 0;  // an infinity stays an infinity
        st.sum = t;
        y = v - st.cum_comp;
        t = st.cum + y;
        // No guard here: after an infinity cum_comp is NaN, and the running sum is NaN from the
        // next present value to the end of the interval.
        st.cum_comp = t - st.cum - y;
        st.cum = t;
        return t;
    }
}

template <AggType A>
inline double completed_value(const IntervalState& st) {
    // An interval without a present value completes as NaN, not as the 0 or the infinity its state
    // starts from.
    if (st.count == 0) return kNaN;
    if constexpr (A == AggType::First) return st.first;
    if constexpr (A == AggType::Last) return st.last;
    if constexpr (A == AggType::Max || A == AggType::Min) return st.extreme;
    if constexpr (A == AggType::Sum) return st.sum;
}

// L columns side by side, their intervals' boundaries shared: the compensated sums are
// chains of dependent operations, which overlap across the lanes. Each lane's operations
// are those of its column alone. The rows between boundaries need no boundary test.
template <AggType A, int L>
void merge_lanes(std::size_t m, const TimeGrid& grid, const double* const* x, const double* const* done_in,
                 double* const* done_out, double* const* running_out) {
    const std::size_t rows = grid.rows;
    IntervalState st[L];
    double completed[L];
    for (int l = 0; l < L; ++l) {
        st[l].reset(A);
        completed[l] = kNaN;
    }
    auto emit = [&](int l, std::size_t r, double running) {
        if (done_out) done_out[l][r] = completed[l];
        if (running_out) running_out[l][r] = running;
    };
    // With m 3, a first boundary at row 1 and values 1 to 5 summed, the completed column reads
    // NaN, 3, 3, 3, 12 and the running one 1, 3, 3, 7, 12; the first interval is aggregated from
    // the rows the table has.
    std::size_t boundary = grid.start_index(static_cast<long>(m));
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t end = std::min(boundary, rows);
        for (; r < end; ++r) {
            for (int l = 0; l < L; ++l) emit(l, r, add_value<A>(st[l], x[l][r]));
        }
        if (r == rows) break;
        for (int l = 0; l < L; ++l) {
            // The boundary row belongs to the interval it closes, so its value goes in before the
            // aggregate is taken, and the reset comes after the emit.
            add_value<A>(st[l], x[l][r]);
            completed[l] = completed_value<A>(st[l]);
            // A given done_in overrides the running value alone; done_out still gets the computed
            // aggregate.
            emit(l, r, done_in ? done_in[l][r] : completed[l]);
            st[l].reset(A);
        }
        boundary += m;
    }
}

template <AggType A>
void merge_agg(std::size_t m, const TimeGrid& grid, const double* const* x, std::size_t lanes,
               const double* const* done_in, double* const* done_out, double* const* running_out) {
    switch (lanes) {
        case 4: merge_lanes<A, 4>(m, grid, x, done_in, done_out, running_out); break;
        case 3: merge_lanes<A, 3>(m, grid, x, done_in, done_out, running_out); break;
        case 2: merge_lanes<A, 2>(m, grid, x, done_in, done_out, running_out); break;
        default: merge_lanes<A, 1>(m, grid, x, done_in, done_out, running_out); break;
    }
}

}  // namespace

void merge_columns(AggType agg, long merge_step, const TimeGrid& grid, const double* const* values, std::size_t n,
                   const double* const* non_current_in, double* const* non_current_out, double* const* current_out) {
    if (grid.rows == 0) return;
    // merge_step must be at least 1 by now, which the table functions check; the cast would turn a
    // negative step into a huge one.
    const auto m = static_cast<std::size_t>(merge_step);
    for (std::size_t j = 0; j < n; j += kMergeLanes) {
        const std::size_t lanes = std::min(kMergeLanes, n - j);
        const double* const* in = non_current_in ? non_current_in + j : nullptr;
        double* const* done = non_current_out ? non_current_out + j : nullptr;
        double* const* running = current_out ? current_out + j : nullptr;
        switch (agg) {
            case AggType::First: merge_agg<AggType::First>(m, grid, values + j, lanes, in, done, running); break;
            case AggType::Last: merge_agg<AggType::Last>(m, grid, values + j, lanes, in, done, running); break;
            case AggType::Max: merge_agg<AggType::Max>(m, grid, values + j, lanes, in, done, running); break;
            case AggType::Min: merge_agg<AggType::Min>(m, grid, values + j, lanes, in, done, running); break;
            case AggType::Sum: merge_agg<AggType::Sum>(m, grid, values + j, lanes, in, done, running); break;
        }
    }
}

void merge_column(AggType agg, long merge_step, const TimeGrid& grid, const double* x, const double* non_current_in,
                  double* non_current_out, double* current_out) {
    // The address of each pointer serves as an array of one, and a null pointer must become a null
    // array, since merge_lanes tests the array and not its entries.
    merge_columns(agg, merge_step, grid, &x, 1, non_current_in ? &non_current_in : nullptr,
                  non_current_out ? &non_current_out : nullptr, current_out ? &current_out : nullptr);
}

void calculate_non_current(AggType agg, long merge_step, const TimeGrid& grid, ConstView values, OutView out) {
    check_merge_step_positive(merge_step);
    for_columns(values.rows, values.cols, [&](std::size_t j) {
        // The column is read as adjacent values, so the table must be column-major, unlike in
        // calculate_merged.
        merge_column(agg, merge_step, grid, values.column(j), nullptr, out.column(j), nullptr);
    });
}

void calculate_current(AggType agg, long merge_step, const TimeGrid& grid, ConstView values, ConstView non_current,
                       OutView out) {
    check_merge_step_positive(merge_step);
    for_columns(values.rows, values.cols, [&](std::size_t j) {
        merge_column(agg, merge_step, grid, values.column(j), non_current.column(j), nullptr, out.column(j));
    });
}

void calculate_merged(AggType agg, long merge_step, const TimeGrid& grid, ConstView values, OutView non_current,
                      OutView current) {
    check_merge_step_positive(merge_step);
    const std::size_t rows = values.rows, cols = values.cols;
    const std::size_t threads = common::threads_for(rows * cols, kCellsPerThread, (cols + kChunk - 1) / kChunk);
    const std::vector<std::size_t> starts = common::column_chunks(cols, threads, kChunk);
    std::vector<std::vector<double>> scratch(threads);
    common::run_claimed(starts.size() - 1, threads, [&](std::size_t worker, std::size_t c) {
        const std::size_t j0 = starts[c], n = starts[c + 1] - j0;
        // One buffer per worker, kept between chunks and as large as a full chunk; a column-major
        // table needs none, as gather_columns then returns the view without touching dst.
        if (!values.column_major()) scratch[worker].resize(rows * kChunk);
        const ConstView in = gather_columns(values.block(j0, n), scratch[worker].data());
        const double* x[kChunk];
        double *done[kChunk], *running[kChunk];
        for (std::size_t l = 0; l < n; ++l) {
            x[l] = in.column(l);
            done[l] = non_current.column(j0 + l);
            running[l] = current.column(j0 + l);
        }
        merge_columns(agg, merge_step, grid, x, n, nullptr, done, running);
    });
}

}  // namespace rq::core::rolling
