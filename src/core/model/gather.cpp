/*
 * Copies values between row lists, long columns and timestamp by symbol panels by plain index
 * arithmetic. The panel functions share one cell formula, so a panel must be read back with the
 * n_ts it was filled with. Codes and row positions are used as indices without a range check, so
 * callers must pass them non-negative and within the given sizes. Missing panel cells and values
 * are NaN.
 */
#include "core/model/gather.h"

#include "core/common/numeric.h"
#include "core/common/threads.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rq::core::model {

namespace {

constexpr std::size_t kMinValuesPerThread = 1 << 18;

// Each symbol's timestamps lie next to each other: with n_ts = 10, timestamp 2 of symbol 3 is cell
// 32.
std::size_t cell(std::int64_t ts, std::int64_t symbol, std::size_t n_ts) {
    return static_cast<std::size_t>(symbol) * n_ts + static_cast<std::size_t>(ts);
}

}  // namespace

void gather_rows(std::span<const common::ConstView> columns, std::span<const std::size_t> rows, double* out) {
    const std::size_t n = rows.size(), cols = columns.size();
    const std::size_t threads = common::threads_for(n * cols, kMinValuesPerThread, cols);
    // Threads split the columns, and each column writes its own n values of `out`, so the blocks
    // need no locking.
    common::run_blocks(cols, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            const common::ConstView src = columns[c];
            double* dst = out + c * n;
            for (std::size_t i = 0; i < n; ++i) dst[i] = src.at(rows[i], 0);
        }
    });
}

std::optional<std::size_t> first_repeated_row(std::span<const std::int64_t> ts_codes,
                                              std::span<const std::int64_t> symbol_codes, std::size_t n_ts,
                                              std::size_t n_symbols) {
    std::vector<bool> filled(n_ts * n_symbols, false);
    for (std::size_t i = 0; i < ts_codes.size(); ++i) {
        const std::size_t at = cell(ts_codes[i], symbol_codes[i], n_ts);
        // Reports the later row of the pair, the one that finds its cell taken.
        if (filled[at]) return i;
        filled[at] = true;
    }
    return std::nullopt;
}

bool to_panel(const double* values, std::span<const std::int64_t> ts_codes, std::span<const std::int64_t> symbol_codes,
              std::size_t n_ts, std::size_t n_symbols, std::vector<double>& panel) {
    // Tested before the panel is touched, so a false return leaves the caller's panel as it was;
    // without it a later row would silently overwrite an earlier one.
    if (first_repeated_row(ts_codes, symbol_codes, n_ts, n_symbols)) return false;
    // Resizes the panel and clears what an earlier use left, so cells without a row read as NaN.
    panel.assign(n_ts * n_symbols, common::kNaN);
    for (std::size_t i = 0; i < ts_codes.size(); ++i) panel[cell(ts_codes[i], symbol_codes[i], n_ts)] = values[i];
    return true;
}

void from_panel(const std::vector<double>& panel, std::span<const std::int64_t> ts_codes,
                std::span<const std::int64_t> symbol_codes, std::size_t n_ts, double* values) {
    for (std::size_t i = 0; i < ts_codes.size(); ++i) values[i] = panel[cell(ts_codes[i], symbol_codes[i], n_ts)];
}

void add_row_scores(common::OutView predictions, common::ConstView scores, std::span<const std::int64_t> codes) {
    const bool one_score = scores.cols == 1;
    for (std::size_t r = 0; r < predictions.rows; ++r) {
        const std::size_t from = codes.empty() ? 0 : static_cast<std::size_t>(codes[r]);
        // Adds to what is there, so a second call would count the scores twice. Scores 0.2 and 0.5
        // go to outputs 0 and 1, while a lone 0.2 goes to both.
        for (std::size_t k = 0; k < predictions.cols; ++k) predictions.at(r, k) += scores.at(from, one_score ? 0 : k);
    }
}

std::vector<std::size_t> range_rows(common::ConstView column, std::span<const std::size_t> rows, std::size_t first) {
    std::vector<std::size_t> out(rows.begin(),
                                 rows.begin() + static_cast<std::ptrdiff_t>(std::min(first, rows.size())));
    // Hold row positions rather than values, and stay empty when the column is NaN in every given
    // row. The strict comparisons keep the first row met among equal extremes.
    std::optional<std::size_t> lowest, highest;
    for (const std::size_t r : rows) {
        const double v = column.at(r, 0);
        if (std::isnan(v)) continue;
        if (!lowest || v < column.at(*lowest, 0)) lowest = r;
        if (!highest || v > column.at(*highest, 0)) highest = r;
    }
    for (const auto& extreme : {lowest, highest}) {
        if (extreme) out.push_back(*extreme);
    }
    std::ranges::sort(out);
    // unique drops only neighbours, hence the sort before it. Rows 4, 7, 9, 12 with values 5, 1,
    // 8, 3 and `first` 2 collect 4, 7, then 7 (lowest) and 9 (highest), leaving 4, 7, 9.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace rq::core::model
