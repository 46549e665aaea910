// Rolling least-squares line of a series on the hours axis. The five window moments are
// those of the interpolated "mean" statistic, but each window's moments are taken about
// its own newest point, so a time axis that has run for days does not swamp a window's
// tiny spread in cancellation. The moments are linear in the values and weigh a constant
// as 1, so slope, r2 and the fitted value equal the uncentred formulas exactly.
#include "core/families/graph.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace rq::core::families {

namespace {

struct Moments {
    double x = kNaN, y = kNaN, xx = kNaN, yy = kNaN, xy = kNaN;
};

}  // namespace

void hours_fit(const Grid& grid, const rolling::TimeGrid& time_grid, long merge_step, long window, const double* y,
               const double* cy, double* slope, double* r2, double* fit) {
    const std::size_t rows = grid.rows, cols = grid.cols;
    // The hours axis starts at the first row, which a table without rows does not have.
    if (rows == 0) throw std::out_of_range("index 0 is out of bounds for axis 0 with size 0");
    // rows before the first boundary keep no line
    for (double* t : {slope, r2, fit}) std::fill(t, t + grid.size(), kNaN);
    const long min_periods = rolling::min_periods(window, grid.nan_limit);
    const std::size_t start = time_grid.start_index(merge_step);
    const std::size_t n_bound = time_grid.boundary_count(merge_step);
    std::vector<double> hours(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        hours[i] = static_cast<double>(grid.ts[i] - grid.ts[0]) / common::kNsPerSecondF / common::kSecondsPerHourF;
    }
    if (n_bound == 0) return;
    const auto step = static_cast<std::size_t>(merge_step);
    auto brow = [&](std::size_t k) { return start + k * step; };
    const double R = static_cast<double>(window);

    auto finish = [&](std::size_t at, const Moments& m, double kx, double ky) {
        const double cov = m.xy - m.x * m.y;
        const double var_x = m.xx - m.x * m.x;
        const double var_y = m.yy - m.y * m.y;
        const double s = cov / var_x;
        slope[at] = s;
        r2[at] = (cov * cov) / (var_x * var_y);
        const double intercept = m.y - s * m.x;  // in the centred coordinates
        fit[at] = s * (hours[at % rows] - kx) + intercept + ky;
    };

    for (std::size_t j = 0; j < cols; ++j) {
        const double* yc = y + j * rows;
        const double* cyc = cy + j * rows;
        for (std::size_t k = 0; k < n_bound; ++k) {
            const std::size_t b = brow(k);
            const std::size_t first = k + 1 >= static_cast<std::size_t>(window) ? k + 1 - window : 0;
            // Centre: the newest boundary point of the window, and the newest present value.
            const double kx = hours[b];
            double ky = kNaN;
            for (std::size_t w = k + 1; w-- > first;)
                if (!std::isnan(yc[brow(w)])) {
                    ky = yc[brow(w)];
                    break;
                }
            Moments m;
            long count = 0;
            double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
            for (std::size_t w = first; w <= k; ++w) {
                const double yv = yc[brow(w)];
                if (std::isnan(yv)) continue;
                const double dx = hours[brow(w)] - kx, dy = yv - ky;
                sx += dx, sy += dy, sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
                ++count;
            }
            if (count >= min_periods && count > 0) {
                const double c = static_cast<double>(count);
                m = Moments{sx / c, sy / c, sxx / c, syy / c, sxy / c};
            }
            const std::size_t at = j * rows + b;
            finish(at, m, kx, ky);
            // The open interval after this boundary row: its running value takes the place of
            // the window's oldest interval in proportion to the elapsed fraction.
            const bool full = k + 1 >= static_cast<std::size_t>(window);
            const double oy = full ? yc[brow(k + 1 - window)] : kNaN;
            const double ox = std::isnan(oy) ? kNaN : hours[brow(k + 1 - (full ? window : 0))] - kx;
            const double oyc = oy - ky;
            for (std::size_t k_open = 1; k_open < step; ++k_open) {
                const std::size_t r = b + k_open;
                if (r >= rows) break;
                // elapsed fraction of the open interval
                const double f = static_cast<double>(k_open) / static_cast<double>(merge_step);
                const double cv = cyc[r];
                const double cx = std::isnan(cv) ? kNaN : hours[r] - kx;
                const double cyv = cv - ky;
                Moments mi;
                mi.x = m.x + (cx - ox) * f / R;
                mi.y = m.y + (cyv - oyc) * f / R;
                mi.xx = m.xx + (cx * cx - ox * ox) * f / R;
                mi.yy = m.yy + (cyv * cyv - oyc * oyc) * f / R;
                mi.xy = m.xy + (cx * cyv - ox * oyc) * f / R;
                finish(j * rows + r, mi, kx, ky);
            }
        }
    }
}

}  // namespace rq::core::families
