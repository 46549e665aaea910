// The training run's bindings: resolution helpers, data preparation, folding of initial
// scores, predictions, statistics and scores, and the run itself.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"
#include "bind/interop.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind::model {

void define_resolution(Body& body);
void define_folding(Body& body);
void define_statistics(Body& body);
void define_scores(Body& body);
void define_predictions(Body& body);
void define_preparation(Body& body);
void define_run_model(Body& body);

// ---- shared conversions ---------------------------------------------------------------

// Row positions of a long table whose label is present, split at the last in-sample
// timestamp; each part keeps the table's row order.
struct LabelRows {
    std::vector<std::size_t> train;
    std::vector<std::size_t> test;
};
LabelRows label_rows(py::handle table, py::handle ret_col, std::int64_t last_insample_ts);

// Refuses a label column whose rows leave a part empty (nothing to train on, or an empty
// validation set, which the booster library rejects) or, when `per_symbol` (per-symbol
// scaler limits or initial scores), that has a symbol with rows only out of sample.
void check_label_rows(py::handle index, const LabelRows& rows, py::handle ret_col, bool per_symbol);
// The error for a symbol without per-symbol limits or initial scores.
[[noreturn]] void raise_unfitted_symbol(py::handle symbol, py::handle ret_col);

// A float64 table of `columns` of `table` at `rows`, column-major, with `index`.
py::object gather_frame(py::handle table, py::handle columns, const std::vector<std::size_t>& rows, py::handle index);
// A float64 series of column `column` of `table` at `rows`, named after the column.
py::object gather_series(py::handle table, py::handle column, const std::vector<std::size_t>& rows, py::handle index);
// The rows' positions as an int64 array (for the table library's `take`).
py::array positions_array(const std::vector<std::size_t>& rows);

// Position of each row's symbol (index level 1) in `symbols`, -1 for any other symbol.
std::vector<std::int64_t> symbol_codes(py::handle index, py::handle symbols);

// Codes of an index level, sorted by value, and the number of distinct values; ValueError
// for a missing value.
std::pair<std::vector<std::int64_t>, std::size_t> level_codes(py::handle index, int level);

// Distinct symbols of index level 1, in order of first occurrence, as a list.
py::list distinct_symbols(py::handle index);

// A float for a number, none for NaN.
py::object number_or_none(double value);

// The percentile list of a summary and the keys of its statistics, in order.
struct Percentiles {
    std::vector<double> values;
    std::vector<py::str> keys;
};
Percentiles percentiles_of(py::handle stats_percentiles);

// {statistic: value} of one summary laid out as the core writes it.
py::dict stats_dict(const double* stats, const Percentiles& percentiles);

// The dataset the loss value reads: label `y_true`, unit weights, no feature data.
py::object loss_dataset(py::handle y_true);

}  // namespace rq::bind::model
