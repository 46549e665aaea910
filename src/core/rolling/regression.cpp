/*
 * Derives deviation, regression and reference-extreme columns by running the shared rolling
 * kernels on prepared inputs and combining their results row by row. The deviation and the
 * regressions first fill scratch tables with squares, masked pairs or products, pass them to
 * basic_chunk for windowed means, and then apply the moment formulas. These tables come from the
 * caller's BlockTables and are overwritten by the next chunk, so each must be filled before it is
 * averaged. The lookup at the reference's extreme instead gets a time per row and turns it into a
 * row index.
 */
#include "core/rolling/regression.h"

#include "core/common/numeric.h"
#include "core/rolling/correlation.h"
#include "core/rolling/phases.h"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>

namespace rq::core::rolling {

namespace {

using common::kNaN;

// The element-wise roots of the derived statistics, two lanes at a time where the
// machine has them: the packed root and quotient round exactly as the scalar ones.
void deviation(const double* m1, const double* m2, std::size_t n, double* out) {
    // Shared by both loops: with n = 5 the paired loop covers rows 0 to 3 and the scalar one row
    // 4; without SSE2 the scalar loop does all rows.
    std::size_t r = 0;
#if defined(__SSE2__)
    for (; r + 2 <= n; r += 2) {
        // Unaligned loads are needed because column j starts at j * rows, which for odd rows can
        // fall between 16-byte boundaries.
        const __m128d a = _mm_loadu_pd(m1 + r), a2 = _mm_loadu_pd(m2 + r);
        _mm_storeu_pd(out + r, _mm_sqrt_pd(_mm_sub_pd(a2, _mm_mul_pd(a, a))));
    }
#endif
    for (; r < n; ++r) out[r] = std::sqrt(m2[r] - m1[r] * m1[r]);
}

}  // namespace

// Root of the mean of squares minus the squared mean, with no n - 1 correction: equally weighted
// values 1 and 3 give means 2 and 5, hence sqrt(5 - 4) = 1. Both means must use the same
// parameters.
void std_chunk(const StatParams& mean, const TimeGrid& grid, ConstView df, ConstView cdf, OutView out,
               BlockTables& tables) {
    const std::size_t rows = df.rows, n = df.cols;
    ScratchTable &sq = tables.get(0, rows), &csq = tables.get(1, rows), &m1 = tables.get(2, rows),
                 &m2 = tables.get(3, rows);
    for (std::size_t l = 0; l < n; ++l) {
        const double *x = df.column(l), *cx = cdf.column(l);
        double *a = sq.column(l), *ca = csq.column(l);
        for (std::size_t r = 0; r < rows; ++r) {
            a[r] = x[r] * x[r];
            ca[r] = cx[r] * cx[r];
        }
    }
    basic_chunk(mean, grid, df, cdf, m1.out().block(0, n));
    basic_chunk(mean, grid, sq.view().block(0, n), csq.view().block(0, n), m2.out().block(0, n));
    for (std::size_t l = 0; l < n; ++l) deviation(m1.column(l), m2.column(l), rows, out.column(l));
}

void regression_chunk(const StatParams& mean, bool lr, const TimeGrid& grid, ConstView df, ConstView ref_df,
                      ConstView cdf, ConstView ref_cdf, const OutView* outs, std::size_t j0, BlockTables& tables) {
    const std::size_t rows = df.rows, n = df.cols;
    ScratchTable &x = tables.get(0, rows), &y = tables.get(1, rows), &cx = tables.get(2, rows),
                 &cy = tables.get(3, rows);
    ScratchTable &p = tables.get(4, rows), &cp = tables.get(5, rows);
    ScratchTable &mx = tables.get(6, rows), &my = tables.get(7, rows), &mxx = tables.get(8, rows),
                 &myy = tables.get(9, rows), &mxy = tables.get(10, rows);
    // a value takes part only where its partner is present at the same row
    for (std::size_t l = 0; l < n; ++l) {
        const double *dx = df.column(l), *dy = ref_df.column(l);
        const double *dcx = cdf.column(l), *dcy = ref_cdf.column(l);
        double *xl = x.column(l), *yl = y.column(l), *cxl = cx.column(l), *cyl = cy.column(l);
        // Masking both sides makes the means of x, y and their products cover the same rows;
        // otherwise the moment differences below would mix different samples. df and cdf are
        // masked separately, as their gaps may differ.
        for (std::size_t r = 0; r < rows; ++r) {
            const bool gap = std::isnan(dx[r]) || std::isnan(dy[r]);
            xl[r] = gap ? kNaN : dx[r];
            yl[r] = gap ? kNaN : dy[r];
            const bool cgap = std::isnan(dcx[r]) || std::isnan(dcy[r]);
            cxl[r] = cgap ? kNaN : dcx[r];
            cyl[r] = cgap ? kNaN : dcy[r];
        }
    }
    if (!lr) {
        correlation_columns(mean, grid, x.view().block(0, n), y.view().block(0, n), cx.view().block(0, n),
                            cy.view().block(0, n), outs[0].block(j0, n));
        return;
    }
    basic_chunk(mean, grid, x.view().block(0, n), cx.view().block(0, n), mx.out().block(0, n));
    basic_chunk(mean, grid, y.view().block(0, n), cy.view().block(0, n), my.out().block(0, n));
    // p and cp are shared by the three calls, so each product's mean must be finished in dst
    // before the next call overwrites them.
    auto product_mean = [&](ScratchTable& a, ScratchTable& b, ScratchTable& ca, ScratchTable& cb, ScratchTable& dst) {
        for (std::size_t l = 0; l < n; ++l) {
            const double *al = a.column(l), *bl = b.column(l), *cal = ca.column(l), *cbl = cb.column(l);
            double *pl = p.column(l), *cpl = cp.column(l);
            for (std::size_t r = 0; r < rows; ++r) {
                pl[r] = al[r] * bl[r];
                cpl[r] = cal[r] * cbl[r];
            }
        }
        basic_chunk(mean, grid, p.view().block(0, n), cp.view().block(0, n), dst.out().block(0, n));
    };
    product_mean(x, x, cx, cx, mxx);
    product_mean(y, y, cy, cy, myy);
    product_mean(x, y, cx, cy, mxy);
    for (std::size_t l = 0; l < n; ++l) {
        const double *ax = mx.column(l), *ay = my.column(l), *axx = mxx.column(l), *ayy = myy.column(l),
                     *axy = mxy.column(l);
        double *slope = outs[0].column(j0 + l), *icpt = outs[1].column(j0 + l), *r2 = outs[2].column(j0 + l);
        for (std::size_t r = 0; r < rows; ++r) {
            // x is the regressor and y, the reference, the response. For equally weighted x = 1,
            // 2, 3 and y = 3, 5, 7: cov = 34/3 - 10 = 4/3, vx = 2/3, vy = 8/3, so slope 2,
            // intercept 1 and r2 1. Where cov and vx are both 0, all three results are NaN.
            const double cov = axy[r] - ax[r] * ay[r];
            const double vx = axx[r] - ax[r] * ax[r];
            const double vy = ayy[r] - ay[r] * ay[r];
            slope[r] = cov / vx;
            icpt[r] = ay[r] - slope[r] * ax[r];
            r2[r] = (cov * cov) / (vx * vy);
        }
    }
}

void reference_chunk(const StatParams& time_params, const TimeGrid& grid, ConstView df, ConstView ref_df, ConstView cdf,
                     ConstView ref_cdf, OutView out, std::vector<double>& when) {
    const std::size_t rows = df.rows;
    const Boundaries b = boundaries_of(grid, time_params.merge_step);
    when.resize(rows);
    const TimePositions position_of(grid);
    for (std::size_t j = 0; j < df.cols; ++j) {
        basic_column(time_params, grid, ref_df.column(j), ref_cdf.column(j), when.data());
        const double *x = df.column(j), *cx = cdf.column(j);
        double* o = out.column(j);
        // Restarted for each column. With start 2 and step 5, row 0 has k = 3 and row 2 has k = 0.
        Phase ph(b.start, b.step);
        // an extreme time holds for many rows in a row: its row is looked up once
        double looked_up = kNaN;
        std::size_t p = 0;
        // The phase advances in the loop header so that the continue for a missing time keeps it
        // in step with r.
        for (std::size_t r = 0; r < rows; ++r, ph.next()) {
            if (std::isnan(when[r])) {
                o[r] = kNaN;
                continue;
            }
            // NaN compares unequal to any time, so the first present time is always looked up; p
            // stays valid across missing rows.
            if (when[r] != looked_up) {
                p = position_of(when[r]);
                if (p >= rows) throw std::logic_error("extreme time outside the table");
                looked_up = when[r];
            }
            // The phase of the output row r, not of p, picks the source: with boundaries at 2 and
            // 7, interpolation reads cx[p] for row 3 and x[p] for row 7.
            o[r] = (time_params.interpolate && ph.k != 0) ? cx[p] : x[p];
        }
    }
}

}  // namespace rq::core::rolling
