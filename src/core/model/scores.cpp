/*
 * Scores prediction columns against the labels in two passes, because the deviations summed in the
 * second need the group means that the first one's sums give. Each thread works on its own range
 * of columns with its own accumulators, and finish turns each accumulator into one entry of the
 * shared result.
 */
#include "core/model/scores.h"

#include "core/common/numeric.h"
#include "core/common/threads.h"

#include <algorithm>
#include <cmath>

namespace rq::core::model {

namespace {

constexpr std::size_t kMinRowsPerThread = 1 << 16;

struct Sums {
    std::size_t n = 0;
    double sq = 0, ab = 0, st = 0, sp = 0, dot = 0, tt = 0, pp = 0;  // raw sums
    double ctp = 0, ctt = 0, cpp = 0;                                // sums of deviations
};

void add_row(Sums& s, double t, double p) {
    const double d = t - p;
    ++s.n;
    s.sq += d * d;
    s.ab += std::fabs(d);
    s.st += t;
    s.sp += p;
    s.dot += t * p;
    s.tt += t * t;
    s.pp += p * p;
}

// Takes values already reduced by their group's means, so the first pass must be complete before
// it is called.
void add_deviation(Sums& s, double t, double p) {
    s.ctp += t * p;
    s.ctt += t * t;
    s.cpp += p * p;
}

Scores finish(const Sums& s) {
    if (s.n == 0) return {common::kNaN, common::kNaN, common::kNaN, common::kNaN};
    const double count = static_cast<double>(s.n);
    // As the 2-by-2 correlation matrix gives it: covariance over both deviations, clipped.
    double corr = s.ctp / std::sqrt(s.ctt) / std::sqrt(s.cpp);
    // Rounding can carry the quotient slightly past 1 or -1. NaN, as from 0 / 0 when a side has no
    // deviation, is kept.
    if (!std::isnan(corr)) corr = std::clamp(corr, -1.0, 1.0);
    return {s.sq / count, s.ab / count, corr, s.dot / (std::sqrt(s.tt) * std::sqrt(s.pp))};
}

}  // namespace

std::vector<Scores> score_groups(const double* y_true, const double* data, std::size_t rows, std::size_t cols,
                                 std::span<const std::int64_t> codes, std::size_t groups) {
    std::vector<Scores> out((groups + 1) * cols);
    const std::size_t threads = common::threads_for(rows * cols, kMinRowsPerThread, cols);
    common::run_blocks(cols, threads, [&](std::size_t begin, std::size_t end) {
        std::vector<Sums> sums(groups + 1);
        std::vector<double> mean_t(groups + 1), mean_p(groups + 1);
        // Slot 0 gathers every row; slot g + 1 the rows of code g.
        auto slot = [&](std::size_t i) -> std::size_t {
            if (codes.empty()) return 0;
            const auto code = codes[i];
            // With groups = 3, code 2 goes to slot 3, while codes -1 and 3 give 0 and count only
            // towards the total over all rows.
            return code >= 0 && static_cast<std::size_t>(code) < groups ? static_cast<std::size_t>(code) + 1 : 0;
        };
        for (std::size_t c = begin; c < end; ++c) {
            const double* pred = data + c * rows;
            std::fill(sums.begin(), sums.end(), Sums{});
            for (std::size_t i = 0; i < rows; ++i) {
                add_row(sums[0], y_true[i], pred[i]);
                if (const std::size_t g = slot(i)) add_row(sums[g], y_true[i], pred[i]);
            }
            for (std::size_t g = 0; g <= groups; ++g) {
                // For a group without rows the means become 0 / 0, NaN; no row reads them, and
                // finish returns before using the sums.
                const double n = static_cast<double>(sums[g].n);
                mean_t[g] = sums[g].st / n;
                mean_p[g] = sums[g].sp / n;
            }
            for (std::size_t i = 0; i < rows; ++i) {
                add_deviation(sums[0], y_true[i] - mean_t[0], pred[i] - mean_p[0]);
                if (const std::size_t g = slot(i)) add_deviation(sums[g], y_true[i] - mean_t[g], pred[i] - mean_p[g]);
            }
            // Each column belongs to one block, so threads write different elements of out and
            // need no lock.
            for (std::size_t g = 0; g <= groups; ++g) out[g * cols + c] = finish(sums[g]);
        }
    });
    return out;
}

}  // namespace rq::core::model
