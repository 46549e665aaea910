/*
 * Decides which table rows to sample, as one forward pass per clock over distances that are worked
 * out beforehand. Timestamps become elapsed seconds and prices become a running move per column;
 * the clock then compares each row with its reference point and marks the rows that trigger. With
 * a shared move, one clock runs on the row means and its marks are copied to the live columns;
 * otherwise each column has its own clock. No state survives a call.
 */
#include "core/sampler/event_loop.h"

#include "core/sampler/move.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace rq::core::sampler {

namespace {

// One clock over one column: the reference point moves only on sampled rows.
void run_clock(const std::vector<double>& time_cs, const double* move_cs, const bool* valid,
               const Thresholds& thresholds, bool* sampled) {
    // Both inputs are running totals that are zero at the first row, so zero makes that row the
    // reference even if it is invalid. With min_time 5 alone deciding and times 0, 3, 6, 10, 11,
    // rows 6 and 11 are sampled: 10 is only 4 past 6.
    double last_time = 0.0, last_move = 0.0;
    for (std::size_t i = 0; i < time_cs.size(); ++i) {
        const bool triggered = is_triggered(thresholds.mode, thresholds.min_time, thresholds.min_move,
                                            time_cs[i] - last_time, move_cs[i] - last_move);
        sampled[i] = valid[i] && triggered;
        // An invalid row that triggers leaves the reference alone. The totals never fall, so the
        // next valid row still meets the thresholds and is sampled in its place.
        if (sampled[i]) {
            last_time = time_cs[i];
            last_move = move_cs[i];
        }
    }
}

bool any_of_column(const bool* column, std::size_t rows) { return std::any_of(column, column + rows, std::identity{}); }

// Rows where every live symbol is valid, and at least one symbol is live.
std::vector<bool> rows_valid_for_live(ConstMask is_valid, const std::vector<bool>& live) {
    const bool any_live = std::find(live.begin(), live.end(), true) != live.end();
    // Without a live column every row starts false; starting from true would leave all rows valid,
    // as the loop below would skip every column.
    std::vector<bool> valid(is_valid.rows, any_live);
    for (std::size_t j = 0; j < is_valid.cols; ++j) {
        // A column that is not live is false on every row and would clear the whole result.
        if (!live[j]) continue;
        const bool* column = is_valid.column(j);
        for (std::size_t i = 0; i < is_valid.rows; ++i) valid[i] = valid[i] && column[i];
    }
    return valid;
}

void sample_shared(const std::vector<double>& time_cs, common::ConstView move_cs, ConstMask is_valid,
                   const Thresholds& thresholds, OutMask out) {
    const std::size_t rows = move_cs.rows;
    std::vector<bool> live(move_cs.cols);
    for (std::size_t j = 0; j < move_cs.cols; ++j) live[j] = any_of_column(is_valid.column(j), rows);
    const std::vector<bool> row_valid = rows_valid_for_live(is_valid, live);
    // Plain bool buffers for the clock (std::vector<bool> is packed).
    std::unique_ptr<bool[]> valid(new bool[rows]), sampled(new bool[rows]);
    for (std::size_t i = 0; i < rows; ++i) valid[i] = row_valid[i];
    std::vector<double> mean_move(rows);
    mean_over_columns(move_cs, mean_move.data());
    run_clock(time_cs, mean_move.data(), valid.get(), thresholds, sampled.get());
    for (std::size_t j = 0; j < out.cols; ++j) {
        bool* column = out.column(j);
        // The live test keeps columns without a valid row entirely false.
        for (std::size_t i = 0; i < rows; ++i) column[i] = live[j] && sampled[i];
    }
}

}  // namespace

void sample_valid(const std::int64_t* ts, common::ConstView price, ConstMask is_valid, bool is_move_shared,
                  const Thresholds& thresholds, OutMask out) {
    const std::size_t rows = price.rows, cols = price.cols;
    if (rows == 0 || cols == 0) return;
    std::vector<double> time_cs(rows);
    elapsed_seconds(ts, rows, time_cs.data());
    std::vector<double> move_values(rows * cols);
    const common::OutView move_cs(move_values.data(), rows, cols);
    cumulative_move(price, move_cs);
    if (is_move_shared) {
        sample_shared(time_cs, move_cs, is_valid, thresholds, out);
        return;
    }
    for (std::size_t j = 0; j < cols; ++j) {
        run_clock(time_cs, move_cs.column(j), is_valid.column(j), thresholds, out.column(j));
    }
}

}  // namespace rq::core::sampler
