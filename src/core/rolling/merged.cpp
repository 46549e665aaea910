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
    common::run_blocks(cols, common::threads_for(rows * cols, kCellsPerThread, cols),
                       [&](std::size_t begin, std::size_t end) {
                           for (std::size_t j = begin; j < end; ++j) fn(j);
                       });
}

// Running state of one interval. The completed aggregate follows the grouped reductions
// (minimum count 1; compensated sum that keeps infinities), the running value follows
// the grouped cumulative transforms (compensated cumulative sum without that guard).
struct IntervalState {
    long count = 0;
    double first = kNaN, last = kNaN;
    double extreme = 0;
    double sum = 0, sum_comp = 0;
    double cum = 0, cum_comp = 0;

    void reset(AggType agg) {
        count = 0;
        first = last = kNaN;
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

void merge_column(AggType agg, long merge_step, const TimeGrid& grid, const double* x, const double* non_current_in,
                  double* non_current_out, double* current_out) {
    const std::size_t rows = grid.rows;
    if (rows == 0) return;
    const std::size_t m = static_cast<std::size_t>(merge_step);
    std::size_t next_boundary = grid.start_index(merge_step);
    IntervalState st;
    st.reset(agg);
    double completed = kNaN;
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = x[r];
        const bool present = !std::isnan(v);
        double running = kNaN;
        if (present) ++st.count;
        switch (agg) {
            case AggType::First:
                if (present && st.count == 1) st.first = v;
                running = st.first;
                break;
            case AggType::Last:
                if (present) st.last = v;
                running = st.last;
                break;
            case AggType::Max:
                if (present && v > st.extreme) st.extreme = v;
                running = st.count > 0 ? st.extreme : kNaN;
                break;
            case AggType::Min:
                if (present && v < st.extreme) st.extreme = v;
                running = st.count > 0 ? st.extreme : kNaN;
                break;
            case AggType::Sum:
                if (present) {
                    double y = v - st.sum_comp;
                    double t = st.sum + y;
                    st.sum_comp = t - st.sum - y;
                    if (std::isnan(st.sum_comp)) st.sum_comp = 0;  // an infinity stays an infinity
                    st.sum = t;
                    y = v - st.cum_comp;
                    t = st.cum + y;
                    st.cum_comp = t - st.cum - y;
                    st.cum = t;
                    running = t;
                }
                break;
        }
        if (r == next_boundary) {
            if (st.count == 0) {
                completed = kNaN;
            } else {
                switch (agg) {
                    case AggType::First: completed = st.first; break;
                    case AggType::Last: completed = st.last; break;
                    case AggType::Max:
                    case AggType::Min: completed = st.extreme; break;
                    case AggType::Sum: completed = st.sum; break;
                }
            }
            running = non_current_in ? non_current_in[r] : completed;
            st.reset(agg);
            next_boundary += m;
        }
        if (non_current_out) non_current_out[r] = completed;
        if (current_out) current_out[r] = running;
    }
}

void calculate_non_current(AggType agg, long merge_step, const TimeGrid& grid, ConstView values, OutView out) {
    check_merge_step_positive(merge_step);
    for_columns(values.rows, values.cols, [&](std::size_t j) {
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
        if (!values.column_major()) scratch[worker].resize(rows * kChunk);
        const ConstView in = gather_columns(values.block(j0, n), scratch[worker].data());
        for (std::size_t l = 0; l < n; ++l) {
            merge_column(agg, merge_step, grid, in.column(l), nullptr, non_current.column(j0 + l),
                         current.column(j0 + l));
        }
    });
}

}  // namespace rq::core::rolling
