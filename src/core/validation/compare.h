// Agreement of two computations of one feature column, row by row: the measures the
// feature validation reports for every feature the two calculators share.
#pragma once

#include <span>

namespace rq::core::validation {

// The relative difference is taken against max(|a|, floor), the floor being this
// low quantile of |a| (the "lower" order statistic), so near-zero values of the
// reference do not blow the measure up; it never goes below kMinRelativeFloor.
inline constexpr double kRelativeFloorQuantile = 0.01;
inline constexpr double kMinRelativeFloor = 1e-9;

struct ColumnComparison {
    double corr;          // Pearson, over rows where both values are present
    double rcorr;         // Spearman (average ranks for ties), same rows
    double max_abs_diff;  // largest |a - b| over rows where it is defined
    double max_rel_diff;  // largest |a - b| / max(|a|, floor)
};

// Floor of the relative difference of reference column `a`; NaN when it holds no value.
double relative_floor(std::span<const double> a);

// `a` is the reference and `b` the other computation, aligned row for row (a row missing
// from either side is NaN there). Measures without any row to use are NaN.
ColumnComparison compare_columns(std::span<const double> a, std::span<const double> b);

}  // namespace rq::core::validation
