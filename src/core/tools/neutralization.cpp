#include "core/tools/neutralization.h"

#include "core/common/fill.h"
#include "core/common/numeric.h"
#include "core/common/order_statistic.h"

#include <cmath>

namespace rq::core::tools {

namespace {

std::vector<double> forward_filled(const double* data, std::size_t rows, std::size_t cols) {
    std::vector<double> out(rows * cols);
    for (std::size_t c = 0; c < cols; ++c) common::forward_fill(data + c * rows, rows, out.data() + c * rows);
    return out;
}

// Row means; NaN propagates, so a row with a missing cell gets NaN.
std::vector<double> row_means(const double* a, std::size_t rows, std::size_t cols) {
    std::vector<double> sum(rows, 0.0);
    for (std::size_t c = 0; c < cols; ++c) {
        const double* col = a + c * rows;
        for (std::size_t r = 0; r < rows; ++r) sum[r] += col[r];
    }
    for (double& s : sum) s /= static_cast<double>(cols);
    return sum;
}

std::vector<double> row_medians(const double* a, std::size_t rows, std::size_t cols) {
    std::vector<double> med(rows, common::kNaN);
    std::vector<double> buf(cols);
    for (std::size_t r = 0; r < rows; ++r) {
        bool complete = true;
        for (std::size_t c = 0; c < cols; ++c) {
            buf[c] = a[c * rows + r];
            if (std::isnan(buf[c])) {
                complete = false;
                break;
            }
        }
        if (complete) med[r] = common::median(buf);
    }
    return med;
}

// Sample standard deviation (divisor cols - 1) around the row means.
std::vector<double> row_stds(const double* a, const std::vector<double>& means, std::size_t rows, std::size_t cols) {
    std::vector<double> ss(rows, 0.0);
    for (std::size_t c = 0; c < cols; ++c) {
        const double* col = a + c * rows;
        for (std::size_t r = 0; r < rows; ++r) {
            const double d = means[r] - col[r];
            ss[r] += d * d;
        }
    }
    for (double& s : ss) s = std::sqrt(s / static_cast<double>(cols - 1));
    return ss;
}

}  // namespace

std::vector<double> neutralize(const double* data, std::size_t rows, std::size_t cols, NeutralizationMethod method,
                               bool align) {
    std::vector<double> filled;
    if (align) filled = forward_filled(data, rows, cols);
    const double* a = align ? filled.data() : data;

    const bool by_mean = method == NeutralizationMethod::Mean || method == NeutralizationMethod::MeanStd;
    const bool scaled = method == NeutralizationMethod::MeanStd || method == NeutralizationMethod::MedianStd;
    std::vector<double> means;
    if (by_mean || scaled) means = row_means(a, rows, cols);
    std::vector<double> center = by_mean ? means : row_medians(a, rows, cols);
    std::vector<double> scale;
    if (scaled) scale = row_stds(a, means, rows, cols);

    // With align, a row is complete when the fill leaves no cell missing.
    std::vector<char> incomplete;
    if (align) {
        incomplete.assign(rows, 0);
        for (std::size_t c = 0; c < cols; ++c) {
            const double* col = a + c * rows;
            for (std::size_t r = 0; r < rows; ++r) incomplete[r] |= static_cast<char>(std::isnan(col[r]));
        }
    }

    std::vector<double> out(rows * cols);
    for (std::size_t c = 0; c < cols; ++c) {
        const double* src = data + c * rows;
        const double* ref = a + c * rows;
        double* dst = out.data() + c * rows;
        for (std::size_t r = 0; r < rows; ++r) {
            double v = src[r] - center[r];
            if (scaled) v /= scale[r];
            if (align && incomplete[r] && !std::isnan(ref[r])) v = 0.0;
            dst[r] = v;
        }
    }
    return out;
}

}  // namespace rq::core::tools
