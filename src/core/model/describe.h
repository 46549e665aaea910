// Descriptive statistics of a column of numbers over its present values: count, mean,
// sample standard deviation, min, percentiles (linear interpolation between order
// statistics), max, and the bias-corrected skewness and excess kurtosis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rq::core::model {

// Slots before the percentiles ("count", "mean", "std", "min") and after them ("max",
// "skew", "kurt").
inline constexpr std::size_t kStatsBefore = 4;
inline constexpr std::size_t kStatsAfter = 3;

inline std::size_t stat_count(std::size_t percentiles) { return kStatsBefore + percentiles + kStatsAfter; }

// The percentile list a summary uses: sorted ascending with 0.5 added when absent.
// Throws std::invalid_argument for a value outside [0, 1] or a repeated one.
std::vector<double> summary_percentiles(std::span<const double> percentiles);

// The labels of sorted percentiles as percentages ("1%", "12.5%").
std::vector<std::string> percentile_labels(std::span<const double> sorted_percentiles);

// Rows of each group, in row order, from one group code per row (codes below 0 or from
// `groups` on belong to no group).
std::vector<std::vector<std::size_t>> group_rows(std::span<const std::int64_t> codes, std::size_t groups);

// Statistics of every column of a column-major table over its present values, for all rows
// (group 0) and for the rows of each group code 0 .. groups - 1 (groups 1 ..):
// out[((g * cols) + c) * stat_count + s]. Each column is read once, in row order, and split
// by its codes (`codes` empty: no groups); columns run on threads. A statistic without
// enough values is NaN.
std::vector<double> describe_groups(const double* data, std::size_t rows, std::size_t cols,
                                    std::span<const std::int64_t> codes, std::size_t groups,
                                    std::span<const double> percentiles);

}  // namespace rq::core::model
