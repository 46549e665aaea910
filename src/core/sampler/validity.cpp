#include "core/sampler/validity.h"

#include "core/common/numeric.h"

#include <cmath>

namespace rq::core::sampler {

void add_table(common::ConstView table, common::OutView sum) {
    for (std::size_t j = 0; j < table.cols; ++j) {
        const double* in = table.column(j);
        double* acc = sum.column(j);
        for (std::size_t i = 0; i < table.rows; ++i) acc[i] += in[i];
    }
}

void finite_cells(common::ConstView feature_sum, common::ConstView label, OutMask out) {
    for (std::size_t j = 0; j < label.cols; ++j) {
        const double* f = feature_sum.column(j);
        const double* y = label.column(j);
        bool* valid = out.column(j);
        for (std::size_t i = 0; i < label.rows; ++i) valid[i] = std::isfinite(f[i] + y[i]);
    }
}

void keep_sampled(common::ConstView label, ConstMask sampled, common::OutView out) {
    for (std::size_t j = 0; j < label.cols; ++j) {
        const double* y = label.column(j);
        const bool* keep = sampled.column(j);
        double* thinned = out.column(j);
        for (std::size_t i = 0; i < label.rows; ++i) thinned[i] = keep[i] ? y[i] : common::kNaN;
    }
}

}  // namespace rq::core::sampler
