#include "core/sampler/move.h"

#include "core/common/time.h"

#include <cmath>

namespace rq::core::sampler {

void elapsed_seconds(const std::int64_t* ts, std::size_t rows, double* out) {
    for (std::size_t i = 0; i < rows; ++i) out[i] = static_cast<double>(ts[i] - ts[0]) / common::kNsPerSecondF;
}

namespace {

// A price the move is measured on: a zero, negative or infinite one (a bad tick) would make
// the running sum infinite, and every later move inf - inf.
bool is_usable_price(double price) { return std::isfinite(price) && price > 0.0; }

void cumulative_move_column(const double* price, std::size_t rows, double* out) {
    double previous = std::nan("");
    double sum = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        if (is_usable_price(price[i])) {
            const double step = std::fabs(std::log(price[i] / previous));
            if (!std::isnan(step)) sum += step;
            previous = price[i];
        }
        out[i] = sum * kBasisPoints;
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
