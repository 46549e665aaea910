#include "core/sampler/move.h"

#include "core/common/time.h"

#include <cmath>

namespace rq::core::sampler {

void elapsed_seconds(const std::int64_t* ts, std::size_t rows, double* out) {
    for (std::size_t i = 0; i < rows; ++i) out[i] = static_cast<double>(ts[i] - ts[0]) / common::kNsPerSecondF;
}

namespace {

void cumulative_move_column(const double* price, std::size_t rows, double* out) {
    double previous = std::nan("");
    double sum = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double step = std::fabs(std::log(price[i] / previous));
        if (!std::isnan(step)) sum += step;
        out[i] = sum * kBasisPoints;
        if (!std::isnan(price[i])) previous = price[i];
    }
}

}  // namespace

void cumulative_move(common::ConstView price, common::OutView out) {
    for (std::size_t j = 0; j < price.cols; ++j) cumulative_move_column(price.column(j), price.rows, out.column(j));
}

void mean_over_columns(common::ConstView values, double* out) {
    for (std::size_t i = 0; i < values.rows; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < values.cols; ++j) sum += values.column(j)[i];
        out[i] = sum / static_cast<double>(values.cols);
    }
}

}  // namespace rq::core::sampler
