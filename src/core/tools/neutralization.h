// Cross-sectional neutralization: per timestamp, remove what all symbols share.
#pragma once

#include <cstddef>
#include <vector>

namespace rq::core::tools {

enum class NeutralizationMethod { Mean, Median, MeanStd, MedianStd };

// `data` is rows x cols, column-major (rows are timestamps, columns symbols). The row
// statistic (mean or median, and for the *_std methods the sample standard deviation)
// is taken over the reference table A, missing wherever A's row has a missing cell, and
// applied to the cells of `data`. A is `data` itself, or with `align` its forward fill
// down each column; with `align`, cells present in A on rows A does not fill completely
// become 0. Returns the result, column-major.
std::vector<double> neutralize(const double* data, std::size_t rows, std::size_t cols, NeutralizationMethod method,
                               bool align);

}  // namespace rq::core::tools
