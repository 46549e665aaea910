#include "core/rolling/correlation.h"

#include "core/common/numeric.h"
#include "core/rolling/phases.h"
#include "core/rolling/sliding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace rq::core::rolling {

namespace {

using common::kNaN;

// Correlation from window moments about a shift near each window, so that a level far
// from zero (a close in the thousands against a window variance near 1) loses nothing of
// the window's spread to cancellation. Short windows are summed directly about their own
// newest pair; longer ones slide through blocks of windows that share one shift (a pair
// of the block's first window), a block at least a window long, so the moments cost at
// most twice the plain sliding means.
constexpr long kDirectWindow = 8;
constexpr std::size_t kShiftBlock = 16;

// The five window means a correlation is made of.
enum Moment : std::size_t { kX, kY, kXX, kYY, kXY, kMoments };
using Moments = std::array<double, kMoments>;

double correlation(const Moments& m) {
    const double cov = m[kXY] - m[kX] * m[kY];
    const double vx = m[kXX] - m[kX] * m[kX];
    const double vy = m[kYY] - m[kY] * m[kY];
    return cov / std::sqrt(vx * vy);
}

// What a pair contributes to the five means, about the shift (sx, sy).
Moments moments_of(double x, double y, double sx, double sy) {
    const double dx = x - sx, dy = y - sy;
    return {dx, dy, dx * dx, dy * dy, dx * dy};
}

// Correlation of one column pair whose gaps are already shared; the open interval enters
// each mean as the windowed mean blends it in. Infinite values stay infinite about a
// finite shift, so they count as missing in the same means as without one.
class CentredCorrelation {
public:
    CentredCorrelation(const StatParams& params, const TimeGrid& grid)
        : params_(params), b_(boundaries_of(grid, params.merge_step)), rows_(grid.rows),
          window_(static_cast<std::size_t>(std::max(params.rolling_step, 0L))), block_(std::max(window_, kShiftBlock)) {
        if (params.rolling_step <= kDirectWindow) return;
        // a block's windows reach back at most to the first boundary
        const std::size_t span = std::min(block_ + window_, b_.count);
        for (auto& v : values_) v.resize(span);
        for (auto& v : means_) v.resize(span);
    }

    void column(const double* x, const double* y, const double* cx, const double* cy, double* out) {
        if (window_ == 0) {  // a window of no interval holds no pair
            std::fill(out, out + rows_, kNaN);
            return;
        }
        std::fill(out, out + std::min(b_.start, rows_), kNaN);
        const Column c{x, y, cx, cy, out};
        if (params_.rolling_step <= kDirectWindow) {
            for (std::size_t k = 0; k < b_.count; ++k) direct(c, k);
        } else {
            for (std::size_t k0 = 0; k0 < b_.count; k0 += block_) sliding(c, k0);
        }
    }

private:
    struct Column {
        const double *x, *y, *cx, *cy;
        double* out;
    };

    std::size_t first_of(std::size_t k) const { return k + 1 >= window_ ? k + 1 - window_ : 0; }

    // The newest pair of boundaries first .. last - 1 with both values finite, else (0, 0).
    std::pair<double, double> shift(const Column& c, std::size_t first, std::size_t last) const {
        for (std::size_t k = last; k-- > first;) {
            const double vx = c.x[b_.row(k)], vy = c.y[b_.row(k)];
            if (std::isfinite(vx) && std::isfinite(vy)) return {vx, vy};
        }
        return {0.0, 0.0};
    }

    void direct(const Column& c, std::size_t k) {
        const std::size_t first = first_of(k);
        const auto [sx, sy] = shift(c, first, k + 1);
        Moments sum{};
        std::array<long, kMoments> count{};
        for (std::size_t w = first; w <= k; ++w) {
            const Moments m = moments_of(c.x[b_.row(w)], c.y[b_.row(w)], sx, sy);
            for (std::size_t q = 0; q < kMoments; ++q) {
                if (!std::isfinite(m[q])) continue;
                sum[q] += m[q];
                ++count[q];
            }
        }
        Moments plain;
        const long mp = params_.min_periods();
        for (std::size_t q = 0; q < kMoments; ++q)
            plain[q] = count[q] < mp || count[q] <= 0 ? kNaN : sum[q] / static_cast<double>(count[q]);
        emit(c, k, plain, sx, sy);
    }

    void sliding(const Column& c, std::size_t k0) {
        const std::size_t k1 = std::min(k0 + block_, b_.count);
        const std::size_t first = first_of(k0), span = k1 - first;
        const auto [sx, sy] = shift(c, first, k0 + 1);
        for (std::size_t i = 0; i < span; ++i) {
            const Moments m = moments_of(c.x[b_.row(first + i)], c.y[b_.row(first + i)], sx, sy);
            for (std::size_t q = 0; q < kMoments; ++q) values_[q][i] = m[q];
        }
        const double* in[kMoments];
        double* mean[kMoments];
        for (std::size_t q = 0; q < kMoments; ++q) in[q] = values_[q].data(), mean[q] = means_[q].data();
        const long mp = params_.min_periods();
        sliding_mean_lanes(in, kXY, span, params_.rolling_step, mp, mean);
        sliding_mean_lanes(in + kXY, 1, span, params_.rolling_step, mp, mean + kXY);
        for (std::size_t k = k0; k < k1; ++k) {
            Moments plain;
            for (std::size_t q = 0; q < kMoments; ++q) plain[q] = means_[q][k - first];
            emit(c, k, plain, sx, sy);
        }
    }

    // Boundary k's correlation, and those of the open interval after it, where the open
    // interval's pair takes the place of the window's oldest in proportion to the elapsed
    // fraction.
    void emit(const Column& c, std::size_t k, const Moments& plain, double sx, double sy) {
        const std::size_t r0 = b_.row(k), r1 = std::min(r0 + b_.step, rows_);
        c.out[r0] = correlation(plain);
        if (!params_.interpolate) {
            std::fill(c.out + r0 + 1, c.out + r1, c.out[r0]);
            return;
        }
        Moments lagged;
        lagged.fill(kNaN);
        if (k + 1 >= window_) {
            const std::size_t oldest = b_.row(k + 1 - window_);
            lagged = moments_of(c.x[oldest], c.y[oldest], sx, sy);
        }
        const double rs = static_cast<double>(params_.rolling_step), m = static_cast<double>(b_.step);
        for (std::size_t r = r0 + 1; r < r1; ++r) {
            const Moments current = moments_of(c.cx[r], c.cy[r], sx, sy);
            const double f = static_cast<double>(r - r0) / m;
            Moments blended;
            for (std::size_t q = 0; q < kMoments; ++q) blended[q] = (plain[q] * rs + (current[q] - lagged[q]) * f) / rs;
            c.out[r] = correlation(blended);
        }
    }

    const StatParams& params_;
    Boundaries b_;
    std::size_t rows_, window_, block_;
    std::array<std::vector<double>, kMoments> values_, means_;
};

}  // namespace

void correlation_columns(const StatParams& mean, const TimeGrid& grid, ConstView x, ConstView y, ConstView cx,
                         ConstView cy, OutView out) {
    CentredCorrelation corr(mean, grid);
    for (std::size_t l = 0; l < x.cols; ++l)
        corr.column(x.column(l), y.column(l), cx.column(l), cy.column(l), out.column(l));
}

}  // namespace rq::core::rolling
