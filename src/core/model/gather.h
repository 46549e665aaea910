// Row selections and reshaping of the training run's tables by row positions and codes,
// so that no per-symbol or per-part selection goes through the table library.
#pragma once

#include "core/common/view.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rq::core::model {

// The values of `columns` (the first column of each view) at `rows`, column-major
// (rows.size() x columns.size()), gathered on threads.
void gather_rows(std::span<const common::ConstView> columns, std::span<const std::size_t> rows, double* out);

// The first row whose timestamp code and symbol code an earlier row already has, if any.
std::optional<std::size_t> first_repeated_row(std::span<const std::int64_t> ts_codes,
                                              std::span<const std::int64_t> symbol_codes, std::size_t n_ts,
                                              std::size_t n_symbols);

// A long column as a timestamp x symbol panel (column-major, NaN where no row is), from
// each row's timestamp code and symbol code. Returns false when two rows share a cell.
bool to_panel(const double* values, std::span<const std::int64_t> ts_codes, std::span<const std::int64_t> symbol_codes,
              std::size_t n_ts, std::size_t n_symbols, std::vector<double>& panel);

// Each row's value back from the panel.
void from_panel(const std::vector<double>& panel, std::span<const std::int64_t> ts_codes,
                std::span<const std::int64_t> symbol_codes, std::size_t n_ts, double* values);

// Each row's initial scores added to its predictions (rows x outputs), in place: row r takes
// row codes[r] of `scores` (one row per symbol), or, without codes, the one row of `scores`
// (shared by every row). Score k goes to output k; a single score goes to every output.
void add_row_scores(common::OutView predictions, common::ConstView scores, std::span<const std::int64_t> codes);

// A few of `rows` that stand for all of them where only a column's range matters: the first
// `first`, then those holding the column's smallest and largest value (its first column), each
// once, in row order. A NaN is neither.
std::vector<std::size_t> range_rows(common::ConstView column, std::span<const std::size_t> rows, std::size_t first);

}  // namespace rq::core::model
