#include "core/model/scores.h"

#include "core/common/numeric.h"
#include "core/common/threads.h"

#include <algorithm>
#include <cmath>

namespace rq::core::model {

namespace {

constexpr std::size_t kMinRowsPerThread = 1 << 16;

// Sums over the selected rows, in row order.
template <class F>
void for_rows(std::span<const std::size_t> rows, bool all_rows, std::size_t n_rows, F&& f) {
    if (all_rows) {
        for (std::size_t i = 0; i < n_rows; ++i) f(i);
    } else {
        for (std::size_t i : rows) f(i);
    }
}

}  // namespace

Scores score(const double* y_true, const double* y_pred, std::span<const std::size_t> rows, bool all_rows,
             std::size_t n_rows) {
    const std::size_t n = all_rows ? n_rows : rows.size();
    if (n == 0) return {common::kNaN, common::kNaN, common::kNaN, common::kNaN};
    const double count = static_cast<double>(n);
    double sq = 0, ab = 0, st = 0, sp = 0, dot = 0, tt = 0, pp = 0;
    for_rows(rows, all_rows, n_rows, [&](std::size_t i) {
        const double t = y_true[i], p = y_pred[i], d = t - p;
        sq += d * d;
        ab += std::fabs(d);
        st += t;
        sp += p;
        dot += t * p;
        tt += t * t;
        pp += p * p;
    });
    const double mt = st / count, mp = sp / count;
    double ctp = 0, ctt = 0, cpp = 0;
    for_rows(rows, all_rows, n_rows, [&](std::size_t i) {
        const double t = y_true[i] - mt, p = y_pred[i] - mp;
        ctp += t * p;
        ctt += t * t;
        cpp += p * p;
    });
    // As the 2-by-2 correlation matrix gives it: covariance over both deviations, clipped.
    double corr = ctp / std::sqrt(ctt) / std::sqrt(cpp);
    if (!std::isnan(corr)) corr = std::clamp(corr, -1.0, 1.0);
    return {sq / count, ab / count, corr, dot / (std::sqrt(tt) * std::sqrt(pp))};
}

std::vector<Scores> score_groups(const double* y_true, const double* data, std::size_t rows, std::size_t cols,
                                 const std::vector<std::vector<std::size_t>>& groups) {
    const std::size_t n_groups = groups.size() + 1;
    std::vector<Scores> out(n_groups * cols);
    const std::size_t tasks = n_groups * cols;
    const std::size_t threads = common::threads_for(rows * cols, kMinRowsPerThread, tasks);
    common::run_blocks(tasks, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t c = t / n_groups, g = t % n_groups;
            const double* column = data + c * rows;
            out[g * cols + c] =
                g == 0 ? score(y_true, column, {}, true, rows) : score(y_true, column, groups[g - 1], false, rows);
        }
    });
    return out;
}

}  // namespace rq::core::model
