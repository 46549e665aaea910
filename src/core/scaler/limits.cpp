/*
 * Fits a lower and an upper quantile limit for each column and group. Rows are bucketed by group
 * once, and that index serves every column; each bucket's non-NaN values are gathered into a
 * buffer from which both limits are selected.
 */
#include "core/scaler/limits.h"

#include "core/common/order_statistic.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace rq::core::scaler {

// A counting sort that keeps rows ascending within a group; ids must lie in 0 .. ngroups - 1, as
// they index `start`. Groups 1, 0, 1 give start 0, 1, 3 and order 1, 0, 2.
GroupIndex bucket_rows(const std::int64_t* group, std::size_t n, std::size_t ngroups) {
    GroupIndex g;
    g.start.assign(ngroups + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++g.start[static_cast<std::size_t>(group[i]) + 1];
    for (std::size_t k = 0; k < ngroups; ++k) g.start[k + 1] += g.start[k];
    g.order.resize(n);
    // Write positions advance in a copy, because `start` must keep the bucket bounds.
    std::vector<std::size_t> next(g.start.begin(), g.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) g.order[next[static_cast<std::size_t>(group[i])]++] = i;
    return g;
}

double select_quantile(std::vector<double>& buf, double q, bool higher) {
    // The negated form also rejects a NaN q.
    if (!(q >= 0.0 && q <= 1.0)) throw std::invalid_argument("percentiles should all be in the interval [0, 1]");
    return common::quantile_at(buf, q * static_cast<double>(buf.size() - 1), higher);
}

namespace {

// Limits of column j, one pair per group of `groups`.
void fit_column_limits(common::ConstView x, std::size_t j, const GroupIndex& groups, double q_lo, double q_hi,
                       double* lower, double* upper) {
    std::vector<double> buf;
    const std::size_t ngroups = groups.start.size() - 1;
    for (std::size_t g = 0; g < ngroups; ++g) {
        buf.clear();
        for (std::size_t p = groups.start[g]; p < groups.start[g + 1]; ++p) {
            const double v = x.at(groups.order[p], j);
            if (!std::isnan(v)) buf.push_back(v);
        }
        lower[g] = select_quantile(buf, q_lo, false);
        // Reuses the buffer the first selection reordered; its values are the same, so the result
        // is unaffected.
        upper[g] = select_quantile(buf, q_hi, true);
    }
}

}  // namespace

void fit_limits(common::ConstView x, const std::int64_t* group, std::size_t ngroups, double q_lo, double q_hi,
                double* lower, double* upper) {
    // Declared outside the branch because `group` points into it until the rows are bucketed.
    std::vector<std::int64_t> one_group;
    if (group == nullptr) {
        one_group.assign(x.rows, 0);
        group = one_group.data();
    }
    const GroupIndex index = bucket_rows(group, x.rows, ngroups);
    for (std::size_t j = 0; j < x.cols; ++j) {
        fit_column_limits(x, j, index, q_lo, q_hi, lower + j * ngroups, upper + j * ngroups);
    }
}

}  // namespace rq::core::scaler
