// Agreement of predictions with labels: mean squared and absolute error, Pearson
// correlation and cosine similarity. Missing values are not skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rq::core::model {

struct Scores {
    double mse;
    double mae;
    double corr;
    double cos;
};

// Scores of y_true against every column of a column-major table, for all rows (group 0)
// and for the rows of each group code 0 .. groups - 1 (groups 1 ..): out[g * cols + c].
// Each column is read in row order, twice (sums, then deviations from each group's means);
// columns run on threads. A group without rows scores NaN.
std::vector<Scores> score_groups(const double* y_true, const double* data, std::size_t rows, std::size_t cols,
                                 std::span<const std::int64_t> codes, std::size_t groups);

}  // namespace rq::core::model
