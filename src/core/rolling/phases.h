// Merged-interval phases of a column and the blending of the interval in progress into a
// windowed statistic: boundary rows, the position of a row in its interval, spreading a
// boundary statistic onto the rows after it and blending the open interval in.
#pragma once

#include "core/rolling/statistics.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace rq::core::rolling {

struct Boundaries {
    std::size_t start = 0, count = 0, step = 1;
    std::size_t row(std::size_t k) const { return start + k * step; }
};

// Position of each row inside its merged interval: 0 at boundary rows, k at the k-th
// row after one. Walked row by row without divisions.
struct Phase {
    std::size_t k, m;
    Phase(std::size_t start, std::size_t step) : k((step - start % step) % step), m(step) {}
    void next() {
        if (++k == m) k = 0;
    }
};

// Elapsed fraction k / m of an interval of m rows, tabled only as far as a table of
// `rows` rows can reach, so that a huge merge step allocates nothing.
class Fractions {
public:
    Fractions(long merge_step, std::size_t rows)
        : m_(static_cast<double>(merge_step)), f_(std::min(static_cast<std::size_t>(merge_step), rows)) {
        for (std::size_t k = 0; k < f_.size(); ++k) f_[k] = static_cast<double>(k) / m_;
    }
    double operator[](std::size_t k) const { return k < f_.size() ? f_[k] : static_cast<double>(k) / m_; }
    // The table itself, for the rows after a boundary row (k below both m and rows).
    const double* after_boundary() const { return f_.data(); }

private:
    double m_;
    std::vector<double> f_;
};

Boundaries boundaries_of(const TimeGrid& grid, long merge_step);
// The values of the boundary rows.
std::vector<double> gather(const double* col, const Boundaries& b);
// Boundary value k onto its row and the merge_step - 1 rows after it; NaN before.
void spread(const double* s, const Boundaries& b, std::size_t rows, double* out);
// Spreading and blending of "ewm" and "mean" in one pass: boundary rows take the
// statistic s, the rows of the open interval the blend of s with the current value.
void spread_blended(const StatParams& params, const Boundaries& b, std::size_t rows, const double* s, const double* df,
                    const double* cdf, double* out);
StatParams with_type(const StatParams& params, StatType type, bool interpolate);
// Quantile over the boundary rows with the open interval blended in, in one sweep of a
// sorted window. Plain values go to the boundary rows (and, without blending, to the
// rows after them); blended values to the rows between.
void quantile_sweep(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf,
                    bool write_plain, bool blend, double* out);
// The running extreme of the open interval blended into the plain extreme in `out`.
void blend_extreme(const StatParams& params, const TimeGrid& grid, const double* cdf, bool is_max, double* out);
// Extreme time between boundary rows: the latest row at which the blended extreme
// moved, else the plain extreme time of the last boundary row.
void blend_extreme_time(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf,
                        double* out);

}  // namespace rq::core::rolling
