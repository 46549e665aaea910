// Agreement of predictions with labels: mean squared and absolute error, Pearson
// correlation and cosine similarity. Missing values are not skipped.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace rq::core::model {

struct Scores {
    double mse;
    double mae;
    double corr;
    double cos;
};

// Scores of y_pred against y_true over the rows listed in `rows` (every row when `rows`
// is empty and `all_rows`); both are read at the same row positions.
Scores score(const double* y_true, const double* y_pred, std::span<const std::size_t> rows, bool all_rows,
             std::size_t n_rows);

// Scores of y_true against every column of a column-major table, for all rows (group 0)
// and for each group of row lists (groups 1..): out[g * cols + c], computed on threads.
std::vector<Scores> score_groups(const double* y_true, const double* data, std::size_t rows, std::size_t cols,
                                 const std::vector<std::vector<std::size_t>>& groups);

}  // namespace rq::core::model
