/*
 * Prepares the validity mask and applies the sampling result. Feature tables are summed into one
 * table, whose sum with the label tells in a single finiteness test whether a cell is usable. The
 * resulting mask also shows which columns run out of valid rows first, and a sampled mask later
 * blanks the label cells that were not chosen.
 */
#include "core/sampler/validity.h"

#include "core/common/numeric.h"
#include "core/common/threads.h"

#include <algorithm>
#include <cmath>

namespace rq::core::sampler {

namespace {

// Cells of a table below which another thread costs more than it saves.
constexpr std::size_t kCellsPerThread = std::size_t{1} << 16;

}  // namespace

void sum_tables(std::span<const common::ConstView> tables, common::OutView sum) {
    // Counts at least one table, since clearing the output is work even when there is nothing to
    // add.
    const std::size_t work = sum.size() * std::max<std::size_t>(1, tables.size());
    const std::size_t threads = common::threads_for(work, kCellsPerThread, sum.cols);
    common::run_claimed(sum.cols, threads, [&](std::size_t, std::size_t j) {
        double* acc = sum.column(j);
        // Clearing comes before any input is read, so `sum` must not share memory with a table.
        std::fill(acc, acc + sum.rows, 0.0);
        for (const common::ConstView& table : tables) {
            const double* in = table.column(j);
            for (std::size_t i = 0; i < sum.rows; ++i) acc[i] += in[i];
        }
    });
}

void finite_cells(common::ConstView feature_sum, common::ConstView label, OutMask out) {
    for (std::size_t j = 0; j < label.cols; ++j) {
        const double* f = feature_sum.column(j);
        const double* y = label.column(j);
        bool* valid = out.column(j);
        for (std::size_t i = 0; i < label.rows; ++i) valid[i] = std::isfinite(f[i] + y[i]);
    }
}

namespace {

// One past a column's last valid row; 0 for a column without one.
std::size_t valid_end(const bool* column, std::size_t rows) {
    // Counts down with i one past the tested row, so the unsigned index never goes below zero.
    for (std::size_t i = rows; i > 0; --i) {
        if (column[i - 1]) return i;
    }
    return 0;
}

}  // namespace

std::vector<std::size_t> first_ending_columns(ConstMask is_valid) {
    std::vector<std::size_t> ends(is_valid.cols);
    for (std::size_t j = 0; j < is_valid.cols; ++j) ends[j] = valid_end(is_valid.column(j), is_valid.rows);
    // Zero can stand for "none yet" because a real end is at least 1. Ends 5, 0, 8, 5 give first 5
    // and last 8, and columns 0 and 3 are returned.
    std::size_t first = 0, last = 0;
    for (std::size_t end : ends) {
        if (end > 0 && (first == 0 || end < first)) first = end;
        last = std::max(last, end);
    }
    std::vector<std::size_t> out;
    // Equal values mean that all columns with valid rows end together, or that there are none
    // (both 0).
    if (first == last) return out;
    for (std::size_t j = 0; j < ends.size(); ++j) {
        if (ends[j] == first) out.push_back(j);
    }
    return out;
}

void keep_sampled(common::ConstView label, ConstMask sampled, common::OutView out) {
    for (std::size_t j = 0; j < label.cols; ++j) {
        const double* y = label.column(j);
        const bool* keep = sampled.column(j);
        double* thinned = out.column(j);
        for (std::size_t i = 0; i < label.rows; ++i) thinned[i] = keep[i] ? y[i] : common::kNaN;
    }
}

}  // namespace rq::core::sampler
