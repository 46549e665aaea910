#include "core/rolling/statistics.h"
#include "core/common/numeric.h"
#include "core/common/time.h"

#include "core/common/threads.h"
#include "core/rolling/sliding.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace rq::core::rolling {

namespace {

using common::kNaN;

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

Boundaries boundaries_of(const TimeGrid& grid, long merge_step) {
    return {grid.start_index(merge_step), grid.boundary_count(merge_step), static_cast<std::size_t>(merge_step)};
}

std::vector<double> gather(const double* col, const Boundaries& b) {
    std::vector<double> v(b.count);
    for (std::size_t k = 0; k < b.count; ++k) v[k] = col[b.row(k)];
    return v;
}

// Boundary value k onto its row and the merge_step - 1 rows after it; NaN before.
void spread(const double* s, const Boundaries& b, std::size_t rows, double* out) {
    std::fill(out, out + std::min(b.start, rows), kNaN);
    for (std::size_t k = 0; k < b.count; ++k) {
        std::size_t r0 = b.row(k), r1 = std::min(r0 + b.step, rows);
        std::fill(out + r0, out + r1, s[k]);
    }
}

// Spreading and blending of "ewm" and "mean" in one pass: boundary rows take the
// statistic s, the rows of the open interval the blend of s with the current value.
void spread_blended(const StatParams& params, const Boundaries& b, std::size_t rows, const double* s, const double* df,
                    const double* cdf, double* out) {
    std::fill(out, out + std::min(b.start, rows), kNaN);
    const Fractions fractions(params.merge_step, rows);
    const double* f = fractions.after_boundary();
    const long window = params.rolling_step;
    const double rs = static_cast<double>(window);
    const double alpha = 1.0 / (1.0 + rs);
    const bool ewm = params.type == StatType::Ewm;
    for (std::size_t k = 0; k < b.count; ++k) {
        const std::size_t r0 = b.row(k), r1 = std::min(r0 + b.step, rows);
        const double sk = s[k];
        out[r0] = sk;
        if (ewm) {
            for (std::size_t r = r0 + 1; r < r1; ++r) {
                const double w = alpha * f[r - r0];
                out[r] = sk * (1 - w) + cdf[r] * w;
            }
        } else {
            const double lagged =
                window >= 1 && k + 1 >= static_cast<std::size_t>(window) ? df[b.row(k + 1 - window)] : kNaN;
            for (std::size_t r = r0 + 1; r < r1; ++r) out[r] = (sk * rs + (cdf[r] - lagged) * f[r - r0]) / rs;
        }
    }
}

StatParams with_type(const StatParams& params, StatType type, bool interpolate) {
    StatParams s = params;
    s.type = type;
    s.interpolate = interpolate;
    return s;
}

// Quantile over the boundary rows with the open interval blended in, in one sweep of a
// sorted window. Plain values go to the boundary rows (and, without blending, to the
// rows after them); blended values to the rows between.
void quantile_sweep(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf,
                    bool write_plain, bool blend, double* out) {
    const Boundaries b = boundaries_of(grid, params.merge_step);
    const long window = params.rolling_step, mp = params.min_periods();
    const std::size_t rows = grid.rows, m = b.step;
    if (blend) std::fill(out, out + std::min(b.start, rows), kNaN);
    WeightSums sums(params.merge_step);
    SortedWindow w;
    for (std::size_t k = 0; k < b.count; ++k) {
        const double x = df[b.row(k)];
        const double g = k >= static_cast<std::size_t>(window) ? df[b.row(k - static_cast<std::size_t>(window))] : kNaN;
        if (!std::isnan(x) && !std::isnan(g)) {
            w.replace(g, x);
        } else {
            if (!std::isnan(x)) w.insert(x);
            if (!std::isnan(g)) w.erase(g);
        }
        const std::size_t r0 = b.row(k);
        if (write_plain) {
            const std::size_t lo = w.finite_begin(), hi = w.finite_end();
            const long nobs = static_cast<long>(hi - lo);
            const double s = nobs >= mp ? sorted_quantile(w.data() + lo, hi - lo, params.q) : kNaN;
            const std::size_t r1 = blend ? r0 + 1 : std::min(r0 + m, rows);
            std::fill(out + r0, out + r1, s);
        }
        if (!blend || m == 1 || r0 + 1 >= rows) continue;
        const std::size_t last = std::min(r0 + m, rows);
        if (static_cast<long>(w.size()) < mp) {
            std::fill(out + r0 + 1, out + last, kNaN);
            continue;
        }
        const std::size_t first = k + 1 >= static_cast<std::size_t>(window) ? k + 1 - window : 0;
        const double oldest = df[b.row(first)];
        const long oldest_pos = std::isnan(oldest) ? -1 : static_cast<long>(lower_index(w.data(), w.size(), oldest));
        open_interval_quantiles(w, oldest_pos, cdf + r0 + 1, last - r0 - 1, params.q, sums, out + r0 + 1);
    }
}

// Running extreme of the open interval blended into the plain extreme, branch-free
// within each interval (the running extreme skips missing values).
template <bool IsMax>
void blend_block(const double* cdf, double* out, std::size_t r0, std::size_t r1) {
    double run = kNaN;
    for (std::size_t r = r0; r < r1; ++r) {
        run = IsMax ? std::fmax(run, cdf[r]) : std::fmin(run, cdf[r]);
        const double o = out[r];
        const bool take = std::isnan(run) || (IsMax ? run > o : run < o);
        out[r] = take ? run : o;
    }
}

void blend_extreme(const StatParams& params, const TimeGrid& grid, const double* cdf, bool is_max, double* out) {
    const Boundaries b = boundaries_of(grid, params.merge_step);
    auto block = is_max ? blend_block<true> : blend_block<false>;
    block(cdf, out, 0, std::min(b.start, grid.rows));  // the interval closed by the first boundary row
    for (std::size_t k = 0; k < b.count; ++k) {
        const std::size_t r0 = b.row(k) + 1;
        block(cdf, out, std::min(r0, grid.rows), std::min(r0 + b.step - 1, grid.rows));
    }
}

// Extreme time between boundary rows: the latest row at which the blended extreme
// moved, else the plain extreme time of the last boundary row.
void blend_extreme_time(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf,
                        double* out) {
    const bool is_max = params.type == StatType::MaxTime;
    StatParams inner = with_type(params, is_max ? StatType::Max : StatType::Min, true);
    std::vector<double> rsm(grid.rows);
    basic_column(inner, grid, df, cdf, rsm.data());
    const Boundaries b = boundaries_of(grid, params.merge_step);
    double filled_prev = kNaN, last = kNaN;
    Phase ph(b.start, b.step);
    for (std::size_t r = 0; r < grid.rows; ++r, ph.next()) {
        const double rs = rsm[r];
        const double filled = std::isnan(rs) ? filled_prev : rs;
        const double diff = r == 0 ? kNaN : filled - filled_prev;
        const bool boundary = ph.k == 0;
        const double mark = boundary ? out[r] : (diff == 0 ? kNaN : static_cast<double>(grid.ts[r]));
        if (!std::isnan(mark)) last = mark;
        // boundary rows keep the plain extreme time
        if (!boundary) out[r] = std::isnan(rs) ? kNaN : last;
        filled_prev = filled;
    }
}

}  // namespace

namespace {

constexpr std::pair<std::string_view, StatType> kTypeNames[] = {
    {"ewm", StatType::Ewm},         {"mean", StatType::Mean},         {"max", StatType::Max},
    {"min", StatType::Min},         {"quantile", StatType::Quantile}, {"maxtime", StatType::MaxTime},
    {"mintime", StatType::MinTime}, {"std", StatType::Std},           {"lr", StatType::Lr},
    {"corr", StatType::Corr},       {"maxref", StatType::MaxRef},     {"minref", StatType::MinRef}};

}  // namespace

std::optional<StatType> parse_stat_type(std::string_view name) {
    for (const auto& [n, t] : kTypeNames) {
        if (n == name) return t;
    }
    return std::nullopt;
}

std::string_view type_name(StatType type) {
    for (const auto& [n, t] : kTypeNames) {
        if (t == type) return n;
    }
    return {};
}

bool is_basic(StatType type) {
    return type != StatType::Std && type != StatType::Lr && type != StatType::Corr && type != StatType::MaxRef &&
           type != StatType::MinRef;
}

long StatParams::min_periods() const { return rq::core::rolling::min_periods(rolling_step, nan_limit); }

void validate(const StatParams& params) {
    if (params.merge_step < 1) {
        throw std::invalid_argument("merge_step must be at least 1, got " + std::to_string(params.merge_step));
    }
    if (params.rolling_step < 0) {
        throw std::invalid_argument("rolling_step must not be negative, got " + std::to_string(params.rolling_step));
    }
    const bool needs_window = params.type == StatType::Quantile || params.type == StatType::MaxTime ||
                              params.type == StatType::MinTime || params.type == StatType::MaxRef ||
                              params.type == StatType::MinRef;
    if (needs_window && params.rolling_step < 1) {
        throw std::invalid_argument("rolling_step must be at least 1 for quantile and extreme-time statistics");
    }
    if (params.type == StatType::Quantile && !(params.q >= 0 && params.q <= 1)) {
        throw std::invalid_argument("quantile needs a level q in [0, 1]");
    }
}

void plain_column(const StatParams& params, const TimeGrid& grid, const double* df, double* out) {
    const Boundaries b = boundaries_of(grid, params.merge_step);
    if (params.type == StatType::Quantile) {
        quantile_sweep(params, grid, df, nullptr, true, false, out);
        std::fill(out, out + std::min(b.start, grid.rows), kNaN);
        return;
    }
    // with one row per interval the boundary rows are the column itself
    const bool direct = b.step == 1;
    std::vector<double> gathered = direct ? std::vector<double>() : gather(df, b);
    std::vector<double> result(direct ? 0 : b.count);
    const std::span<const double> x(direct ? df : gathered.data(), b.count);
    const std::span<double> s(direct ? out : result.data(), b.count);
    const long window = params.rolling_step, mp = params.min_periods();
    switch (params.type) {
        case StatType::Ewm: recursive_ewm(x.data(), x.size(), static_cast<double>(window), s.data()); break;
        case StatType::Mean: sliding_mean(x.data(), x.size(), window, mp, s.data()); break;
        case StatType::Max:
        case StatType::Min:
            sliding_extreme(x.data(), x.size(), window, mp, params.type == StatType::Max, s.data());
            break;
        default: {
            std::vector<std::int64_t> pos(b.count);
            const int sign = params.type == StatType::MaxTime ? 1 : -1;
            rolling_extreme_position(x.data(), x.size(), window, mp, sign, pos.data());
            for (std::size_t k = 0; k < b.count; ++k) {
                s[k] = pos[k] < 0 ? kNaN : static_cast<double>(grid.ts[b.row(static_cast<std::size_t>(pos[k]))]);
            }
        }
    }
    if (!direct) spread(s.data(), b, grid.rows, out);
}

void interpolate_column(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf,
                        double* out) {
    const Boundaries b = boundaries_of(grid, params.merge_step);
    const std::size_t rows = grid.rows;
    const long window = params.rolling_step;
    switch (params.type) {
        case StatType::Ewm: {
            const double alpha = 1.0 / (1.0 + static_cast<double>(window));
            const Fractions f(params.merge_step, rows);
            Phase ph(b.start, b.step);
            for (std::size_t r = 0; r < rows; ++r, ph.next()) {
                if (ph.k == 0) continue;
                const double w = alpha * f[ph.k];
                out[r] = out[r] * (1 - w) + cdf[r] * w;
            }
            return;
        }
        case StatType::Mean: {
            const double rs = static_cast<double>(window);
            const Fractions fractions(params.merge_step, rows);
            const double* f = fractions.after_boundary();
            std::fill(out, out + std::min(b.start, rows), kNaN);  // no oldest interval yet
            for (std::size_t k = 0; k < b.count; ++k) {
                const double lagged =
                    window >= 1 && k + 1 >= static_cast<std::size_t>(window) ? df[b.row(k + 1 - window)] : kNaN;
                const std::size_t r0 = b.row(k);
                for (std::size_t kk = 1; kk < b.step && r0 + kk < rows; ++kk) {
                    const std::size_t r = r0 + kk;
                    out[r] = (out[r] * rs + (cdf[r] - lagged) * f[kk]) / rs;
                }
            }
            return;
        }
        case StatType::Max:
        case StatType::Min: blend_extreme(params, grid, cdf, params.type == StatType::Max, out); return;
        case StatType::Quantile: quantile_sweep(params, grid, df, cdf, false, true, out); return;
        default: blend_extreme_time(params, grid, df, cdf, out); return;
    }
}

void basic_column(const StatParams& params, const TimeGrid& grid, const double* df, const double* cdf, double* out) {
    if (params.type == StatType::Quantile && params.interpolate) {
        quantile_sweep(params, grid, df, cdf, true, true, out);
        return;
    }
    plain_column(params, grid, df, out);
    if (params.interpolate && params.merge_step > 1) interpolate_column(params, grid, df, cdf, out);
}

namespace {

// Columns handed to the kernels at a time. A row-major table is gathered this many
// columns at a time, so that each row's values are read together.
constexpr std::size_t kChunk = 4;
// Cells below which another thread costs more than it saves.
constexpr std::size_t kCellsPerThread = std::size_t{1} << 16;

void check_same_shape(InColumns a, InColumns b, const char* what) {
    if (a.rows != b.rows || a.cols != b.cols) {
        throw std::invalid_argument(std::string(what) + " must have the shape of df");
    }
}

// The column view of a chunk of an input: the table itself when column-major, else its
// values gathered into `scratch`.
ConstColumns column_view(InColumns v, std::vector<double>& scratch) {
    if (v.empty() || v.column_major()) return v.columns();
    scratch.resize(v.rows * v.cols);
    return gather_columns(v, scratch.data());
}

template <std::size_t N>
std::size_t first_same(const std::array<InColumns, N>& in, std::size_t i) {
    for (std::size_t k = 0; k < i; ++k) {
        if (in[k].data == in[i].data && in[k].row_step == in[i].row_step && in[k].col_step == in[i].col_step) return k;
    }
    return i;
}

// The running tables are read only where the open interval is blended in: elsewhere the
// completed table stands in for them, so that they are not gathered.
InColumns running_input(const StatParams& params, InColumns done, InColumns running) {
    return params.interpolate && params.merge_step > 1 ? running : done;
}

// Runs fn(j0, views, state) over the chunks of kChunk columns of the inputs (views[i]
// is chunk j0 of in[i] as columns), on as many threads as the table's size and the
// budget allow. Threads take the next chunk when done with one; `State` is the scratch
// of one thread.
template <class State, std::size_t N, class Fn>
void for_chunks(const std::array<InColumns, N>& in, Fn&& fn) {
    const std::size_t rows = in[0].rows, cols = in[0].cols;
    const std::size_t chunks = (cols + kChunk - 1) / kChunk;
    const std::size_t threads = common::threads_for(rows * cols, kCellsPerThread, chunks);
    std::atomic<std::size_t> next{0};
    common::run_blocks(threads, threads, [&](std::size_t, std::size_t) {
        State state;
        std::array<std::vector<double>, N> scratch;
        for (std::size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
            const std::size_t j0 = c * kChunk, n = std::min(kChunk, cols - j0);
            std::array<ConstColumns, N> views;
            for (std::size_t i = 0; i < N; ++i) {
                // an input passed twice is gathered once
                const std::size_t first = first_same(in, i);
                views[i] = first < i ? views[first] : column_view(in[i].block(j0, n), scratch[i]);
            }
            fn(j0, views, state);
        }
    });
}

struct NoState {};

// calculate_basic over one chunk of columns.
void basic_chunk(const StatParams& params, const TimeGrid& grid, ConstColumns df, ConstColumns cdf, OutColumns out) {
    if (params.type != StatType::Ewm && params.type != StatType::Mean) {
        for (std::size_t j = 0; j < df.cols; ++j)
            basic_column(params, grid, df.column(j), cdf.column(j), out.column(j));
        return;
    }
    // the recursions run four columns side by side
    const Boundaries b = boundaries_of(grid, params.merge_step);
    const std::size_t scratch = b.step == 1 ? 0 : 4 * b.count;
    std::vector<double> x(scratch), s(scratch);
    for (std::size_t j0 = 0; j0 < df.cols; j0 += 4) {
        const std::size_t lanes = std::min<std::size_t>(4, df.cols - j0);
        const double* xs[4];
        double* ss[4];
        const bool direct = b.step == 1;  // the columns themselves, written in place
        for (std::size_t l = 0; l < lanes; ++l) {
            const double* col = df.column(j0 + l);
            double* xl = x.data() + l * b.count;
            if (!direct) {
                for (std::size_t k = 0; k < b.count; ++k) xl[k] = col[b.row(k)];
            }
            xs[l] = direct ? col : xl;
            ss[l] = direct ? out.column(j0 + l) : s.data() + l * b.count;
        }
        if (params.type == StatType::Ewm) {
            recursive_ewm_lanes(xs, lanes, b.count, static_cast<double>(params.rolling_step), ss);
        } else {
            sliding_mean_lanes(xs, lanes, b.count, params.rolling_step, params.min_periods(), ss);
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            double* o = out.column(j0 + l);
            if (direct) continue;  // one row per interval: nothing to spread or blend
            if (params.interpolate) {
                spread_blended(params, b, grid.rows, ss[l], df.column(j0 + l), cdf.column(j0 + l), o);
            } else {
                spread(ss[l], b, grid.rows, o);
            }
        }
    }
}

}  // namespace

void calculate_without_interpolate(const StatParams& params, const TimeGrid& grid, InColumns df, OutColumns out) {
    for_chunks<NoState>(std::array{df}, [&](std::size_t j0, const std::array<ConstColumns, 1>& in, NoState&) {
        for (std::size_t j = 0; j < in[0].cols; ++j) plain_column(params, grid, in[0].column(j), out.column(j0 + j));
    });
}

void calculate_with_interpolate(const StatParams& params, const TimeGrid& grid, InColumns df, InColumns cdf,
                                InColumns new_df, OutColumns out) {
    check_same_shape(df, cdf, "cdf");
    check_same_shape(df, new_df, "new_df");
    for_chunks<NoState>(std::array{df, cdf, new_df},
                        [&](std::size_t j0, const std::array<ConstColumns, 3>& in, NoState&) {
                            for (std::size_t j = 0; j < in[0].cols; ++j) {
                                const double* src = in[2].column(j);
                                double* o = out.column(j0 + j);
                                std::copy(src, src + in[0].rows, o);
                                // with merge step 1 every row closes an interval
                                if (params.merge_step > 1)
                                    interpolate_column(params, grid, in[0].column(j), in[1].column(j), o);
                            }
                        });
}

void calculate_basic(const StatParams& params, const TimeGrid& grid, InColumns df, InColumns cdf, OutColumns out) {
    check_same_shape(df, cdf, "cdf");
    cdf = running_input(params, df, cdf);
    for_chunks<NoState>(std::array{df, cdf}, [&](std::size_t j0, const std::array<ConstColumns, 2>& in, NoState&) {
        basic_chunk(params, grid, in[0], in[1], out.block(j0, in[0].cols));
    });
}

std::size_t result_count(StatType type) { return type == StatType::Lr ? 3 : 1; }

namespace {

constexpr std::size_t kBlock = kChunk;

// The element-wise roots of the derived statistics, two lanes at a time where the
// machine has them: the packed root and quotient round exactly as the scalar ones.
void deviation(const double* m1, const double* m2, std::size_t n, double* out) {
    std::size_t r = 0;
#if defined(__SSE2__)
    for (; r + 2 <= n; r += 2) {
        const __m128d a = _mm_loadu_pd(m1 + r), a2 = _mm_loadu_pd(m2 + r);
        _mm_storeu_pd(out + r, _mm_sqrt_pd(_mm_sub_pd(a2, _mm_mul_pd(a, a))));
    }
#endif
    for (; r < n; ++r) out[r] = std::sqrt(m2[r] - m1[r] * m1[r]);
}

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

// Tables of kBlock columns one thread reuses from chunk to chunk.
class BlockTables {
public:
    // Table i, sized rows x kBlock on first use.
    Table& get(std::size_t i, std::size_t rows) {
        Table& t = tables_.at(i);
        if (t.rows != rows) t = Table(rows, kBlock);
        return t;
    }

private:
    std::array<Table, 11> tables_;  // as many as the regressions use
};

void std_chunk(const StatParams& mean, const TimeGrid& grid, ConstColumns df, ConstColumns cdf, OutColumns out,
               BlockTables& tables) {
    const std::size_t rows = df.rows, n = df.cols;
    Table &sq = tables.get(0, rows), &csq = tables.get(1, rows), &m1 = tables.get(2, rows), &m2 = tables.get(3, rows);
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

void regression_chunk(const StatParams& mean, bool lr, const TimeGrid& grid, ConstColumns df, ConstColumns ref_df,
                      ConstColumns cdf, ConstColumns ref_cdf, const OutColumns* outs, std::size_t j0,
                      BlockTables& tables) {
    const std::size_t rows = df.rows, n = df.cols;
    Table &x = tables.get(0, rows), &y = tables.get(1, rows), &cx = tables.get(2, rows), &cy = tables.get(3, rows);
    Table &p = tables.get(4, rows), &cp = tables.get(5, rows);
    Table &mx = tables.get(6, rows), &my = tables.get(7, rows), &mxx = tables.get(8, rows), &myy = tables.get(9, rows),
          &mxy = tables.get(10, rows);
    // a value takes part only where its partner is present at the same row
    for (std::size_t l = 0; l < n; ++l) {
        const double *dx = df.column(l), *dy = ref_df.column(l);
        const double *dcx = cdf.column(l), *dcy = ref_cdf.column(l);
        double *xl = x.column(l), *yl = y.column(l), *cxl = cx.column(l), *cyl = cy.column(l);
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
        CentredCorrelation corr(mean, grid);
        for (std::size_t l = 0; l < n; ++l)
            corr.column(x.column(l), y.column(l), cx.column(l), cy.column(l), outs[0].column(j0 + l));
        return;
    }
    basic_chunk(mean, grid, x.view().block(0, n), cx.view().block(0, n), mx.out().block(0, n));
    basic_chunk(mean, grid, y.view().block(0, n), cy.view().block(0, n), my.out().block(0, n));
    auto product_mean = [&](Table& a, Table& b, Table& ca, Table& cb, Table& dst) {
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
            const double cov = axy[r] - ax[r] * ay[r];
            const double vx = axx[r] - ax[r] * ax[r];
            const double vy = ayy[r] - ay[r] * ay[r];
            slope[r] = cov / vx;
            icpt[r] = ay[r] - slope[r] * ax[r];
            r2[r] = (cov * cov) / (vx * vy);
        }
    }
}

// maxref / minref: the value of df where ref_df reached its window extreme
void reference_chunk(const StatParams& time_params, const TimeGrid& grid, ConstColumns df, ConstColumns ref_df,
                     ConstColumns cdf, ConstColumns ref_cdf, OutColumns out, std::vector<double>& when) {
    const std::size_t rows = df.rows;
    const Boundaries b = boundaries_of(grid, time_params.merge_step);
    when.resize(rows);
    const TimePositions position_of(grid);
    for (std::size_t j = 0; j < df.cols; ++j) {
        basic_column(time_params, grid, ref_df.column(j), ref_cdf.column(j), when.data());
        const double *x = df.column(j), *cx = cdf.column(j);
        double* o = out.column(j);
        Phase ph(b.start, b.step);
        for (std::size_t r = 0; r < rows; ++r, ph.next()) {
            if (std::isnan(when[r])) {
                o[r] = kNaN;
                continue;
            }
            const std::size_t p = position_of(when[r]);
            if (p >= rows) throw std::logic_error("extreme time outside the table");
            o[r] = (time_params.interpolate && ph.k != 0) ? cx[p] : x[p];
        }
    }
}

}  // namespace

void calculate_derived(const StatParams& params, const TimeGrid& grid, InColumns df, InColumns ref_df, InColumns cdf,
                       InColumns ref_cdf, const OutColumns* outs) {
    check_same_shape(df, cdf, "cdf");
    const StatParams mean = with_type(params, StatType::Mean, params.interpolate);
    cdf = running_input(params, df, cdf);

    if (params.type == StatType::Std) {
        for_chunks<BlockTables>(std::array{df, cdf},
                                [&](std::size_t j0, const std::array<ConstColumns, 2>& in, BlockTables& tables) {
                                    std_chunk(mean, grid, in[0], in[1], outs[0].block(j0, in[0].cols), tables);
                                });
        return;
    }
    check_same_shape(df, ref_df, "ref_df");
    check_same_shape(df, ref_cdf, "ref_cdf");
    ref_cdf = running_input(params, ref_df, ref_cdf);

    if (params.type == StatType::Lr || params.type == StatType::Corr) {
        const bool lr = params.type == StatType::Lr;
        for_chunks<BlockTables>(std::array{df, ref_df, cdf, ref_cdf},
                                [&](std::size_t j0, const std::array<ConstColumns, 4>& in, BlockTables& tables) {
                                    regression_chunk(mean, lr, grid, in[0], in[1], in[2], in[3], outs, j0, tables);
                                });
        return;
    }

    const StatParams time_params =
        with_type(params, params.type == StatType::MaxRef ? StatType::MaxTime : StatType::MinTime, params.interpolate);
    using When = std::vector<double>;
    for_chunks<When>(
        std::array{df, ref_df, cdf, ref_cdf}, [&](std::size_t j0, const std::array<ConstColumns, 4>& in, When& when) {
            reference_chunk(time_params, grid, in[0], in[1], in[2], in[3], outs[0].block(j0, in[0].cols), when);
        });
}

void calculate(const StatParams& params, const TimeGrid& grid, InColumns df, InColumns cdf, InColumns ref_df,
               InColumns ref_cdf, const OutColumns* outs) {
    validate(params);
    if (is_basic(params.type)) {
        calculate_basic(params, grid, df, cdf, outs[0]);
    } else {
        calculate_derived(params, grid, df, ref_df, cdf, ref_cdf, outs);
    }
}

std::vector<Table> calculate(const StatParams& params, const TimeGrid& grid, InColumns df, InColumns cdf,
                             InColumns ref_df, InColumns ref_cdf) {
    std::vector<Table> tables;
    for (std::size_t i = 0; i < result_count(params.type); ++i) tables.emplace_back(df.rows, df.cols);
    std::vector<OutColumns> views;
    for (auto& t : tables) views.push_back(t.out());
    calculate(params, grid, df, cdf, ref_df, ref_cdf, views.data());
    return tables;
}

double cumulative_factor(double ts, double ts0, long merge_step, double dump_interval) {
    const double length = static_cast<double>(merge_step) * dump_interval * common::kNsPerSecondF;
    const double start = std::floor(ts0 / length) * length;
    const double norm = ts - start;
    return norm / length - std::floor((norm - 1) / length);
}

std::vector<double> cumulative_factors(const double* ts, std::size_t n, double ts0, long merge_step,
                                       double dump_interval) {
    std::vector<double> factors(n);
    for (std::size_t i = 0; i < n; ++i) factors[i] = cumulative_factor(ts[i], ts0, merge_step, dump_interval);
    return factors;
}

}  // namespace rq::core::rolling
