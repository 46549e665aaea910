#include "core/scaler/limits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace rq::core {

GroupIndex bucket_rows(const std::int64_t* group, std::size_t n, std::size_t ngroups) {
    GroupIndex g;
    g.start.assign(ngroups + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++g.start[static_cast<std::size_t>(group[i]) + 1];
    for (std::size_t k = 0; k < ngroups; ++k) g.start[k + 1] += g.start[k];
    g.order.resize(n);
    std::vector<std::size_t> next(g.start.begin(), g.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) g.order[next[static_cast<std::size_t>(group[i])]++] = i;
    return g;
}

double select_quantile(std::vector<double>& buf, double q, bool higher) {
    if (!(q >= 0.0 && q <= 1.0)) throw std::invalid_argument("percentiles should all be in the interval [0, 1]");
    if (buf.empty()) return std::numeric_limits<double>::quiet_NaN();
    const double pos = q * static_cast<double>(buf.size() - 1);
    auto k = static_cast<std::size_t>(higher ? std::ceil(pos) : std::floor(pos));
    k = std::min(k, buf.size() - 1);
    std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k), buf.end());
    return buf[k];
}

void fit_column_limits(const double* column, const GroupIndex& groups, double q_lo, double q_hi, double* lower,
                       double* upper) {
    std::vector<double> buf;
    const std::size_t ngroups = groups.start.size() - 1;
    for (std::size_t g = 0; g < ngroups; ++g) {
        buf.clear();
        for (std::size_t p = groups.start[g]; p < groups.start[g + 1]; ++p) {
            const double v = column[groups.order[p]];
            if (!std::isnan(v)) buf.push_back(v);
        }
        lower[g] = select_quantile(buf, q_lo, false);
        upper[g] = select_quantile(buf, q_hi, true);
    }
}

void clip_cells(const double* x, const double* lower, const double* upper, double* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        double v = x[i];
        if (v < lower[i]) v = lower[i];
        if (v > upper[i]) v = upper[i];
        out[i] = v;
    }
}

void tanh_cells(const double* x, const double* lower, const double* upper, double inner, double outer, double* out,
                std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double width = upper[i] - lower[i];
        const double r = inner * (x[i] / width);
        out[i] = std::tanh(r) * outer;
    }
}

void clip_by_group(const double* x, std::size_t n, std::size_t cols, const std::int64_t* group, const double* lower,
                   const double* upper, double* out) {
    for (std::size_t j = 0; j < cols; ++j) {
        const double* xc = x + j * n;
        double* oc = out + j * n;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(group[i]) * cols + j;
            double v = xc[i];
            if (v < lower[k]) v = lower[k];
            if (v > upper[k]) v = upper[k];
            oc[i] = v;
        }
    }
}

void tanh_by_group(const double* x, std::size_t n, std::size_t cols, const std::int64_t* group, const double* lower,
                   const double* upper, double inner, double outer, double* out) {
    for (std::size_t j = 0; j < cols; ++j) {
        const double* xc = x + j * n;
        double* oc = out + j * n;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(group[i]) * cols + j;
            oc[i] = std::tanh(inner * (xc[i] / (upper[k] - lower[k]))) * outer;
        }
    }
}

}  // namespace rq::core
