#include "core/rolling/statistics.h"

#include "core/rolling/sliding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace rq::rolling {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Boundaries {
    std::size_t start = 0, count = 0, step = 1;
    std::size_t row(std::size_t k) const { return start + k * step; }
    bool is_boundary(std::size_t r) const { return r >= start && (r - start) % step == 0; }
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
void spread(const std::vector<double>& s, const Boundaries& b, std::size_t rows, double* out) {
    std::fill(out, out + std::min(b.start, rows), kNaN);
    for (std::size_t k = 0; k < b.count; ++k) {
        std::size_t r0 = b.row(k), r1 = std::min(r0 + b.step, rows);
        std::fill(out + r0, out + r1, s[k]);
    }
}

StatSpec with_type(const StatSpec& spec, StatType type, bool interpolate) {
    StatSpec s = spec;
    s.type = type;
    s.interpolate = interpolate;
    return s;
}

// Quantile over the boundary rows with the open interval blended in, in one sweep of a
// sorted window. Plain values go to the boundary rows (and, without blending, to the
// rows after them); blended values to the rows between.
void quantile_sweep(const StatSpec& spec, const TimeGrid& grid, const double* df, const double* cdf,
                    bool write_plain, bool blend, double* out) {
    const Boundaries b = boundaries_of(grid, spec.merge_step);
    const long window = spec.rolling_step, mp = spec.min_periods();
    const std::size_t rows = grid.rows, m = b.step;
    if (blend) std::fill(out, out + std::min(b.start, rows), kNaN);
    SortedWindow w;
    for (std::size_t k = 0; k < b.count; ++k) {
        const double x = df[b.row(k)];
        if (!std::isnan(x)) w.insert(x);
        if (k >= static_cast<std::size_t>(window)) {
            const double g = df[b.row(k - static_cast<std::size_t>(window))];
            if (!std::isnan(g)) w.erase(g);
        }
        const std::size_t r0 = b.row(k);
        if (write_plain) {
            const std::size_t lo = w.finite_begin(), hi = w.finite_end();
            const long nobs = static_cast<long>(hi - lo);
            const double s = nobs >= mp ? sorted_quantile(w.data() + lo, hi - lo, spec.q) : kNaN;
            const std::size_t r1 = blend ? r0 + 1 : std::min(r0 + m, rows);
            std::fill(out + r0, out + r1, s);
        }
        if (!blend) continue;
        const std::size_t first = k + 1 >= static_cast<std::size_t>(window) ? k + 1 - window : 0;
        const double oldest = df[b.row(first)];
        long oldest_pos = -1;
        if (!std::isnan(oldest)) {
            oldest_pos = static_cast<long>(std::lower_bound(w.data(), w.data() + w.size(), oldest) - w.data());
        }
        const bool enough = static_cast<long>(w.size()) >= mp;
        for (std::size_t kk = 1; kk < m && r0 + kk < rows; ++kk) {
            const double c = cdf[r0 + kk];
            if (!enough || std::isnan(c)) {
                out[r0 + kk] = kNaN;
                continue;
            }
            const double wc = static_cast<double>(kk) / static_cast<double>(m);
            out[r0 + kk] = open_interval_quantile(w, oldest_pos, 1 - wc, c, wc, spec.q);
        }
    }
}

// Running extreme of the open interval blended into the plain extreme.
void blend_extreme(const StatSpec& spec, const TimeGrid& grid, const double* cdf, bool is_max, double* out) {
    const Boundaries b = boundaries_of(grid, spec.merge_step);
    double run = kNaN;
    for (std::size_t r = 0; r < grid.rows; ++r) {
        const double c = cdf[r];
        if (!std::isnan(c) && (std::isnan(run) || (is_max ? c > run : c < run))) run = c;
        if (b.is_boundary(r)) {
            run = kNaN;  // the next interval starts after this row
            continue;
        }
        if (std::isnan(run) || (is_max ? run > out[r] : run < out[r])) out[r] = run;
    }
}

// Extreme time between boundary rows: the latest row at which the blended extreme
// moved, else the plain extreme time of the last boundary row.
void blend_extreme_time(const StatSpec& spec, const TimeGrid& grid, const double* df, const double* cdf,
                        double* out) {
    const bool is_max = spec.type == StatType::MaxTime;
    StatSpec inner = with_type(spec, is_max ? StatType::Max : StatType::Min, true);
    std::vector<double> rsm(grid.rows);
    basic_column(inner, grid, df, cdf, rsm.data());
    const Boundaries b = boundaries_of(grid, spec.merge_step);
    double filled_prev = kNaN, last = kNaN;
    for (std::size_t r = 0; r < grid.rows; ++r) {
        const double rs = rsm[r];
        const double filled = std::isnan(rs) ? filled_prev : rs;
        const double diff = r == 0 ? kNaN : filled - filled_prev;
        const bool boundary = b.is_boundary(r);
        const double mark = boundary ? out[r] : (diff == 0 ? kNaN : static_cast<double>(grid.ts[r]));
        if (!std::isnan(mark)) last = mark;
        // boundary rows keep the plain extreme time
        if (!boundary) out[r] = std::isnan(rs) ? kNaN : last;
        filled_prev = filled;
    }
}

void check_same_shape(ConstTable a, ConstTable b, const char* what) {
    if (a.rows != b.rows || a.cols != b.cols) {
        throw std::invalid_argument(std::string(what) + " must have the shape of df");
    }
}

}  // namespace

const char* const kStatTypeError =
    "only support ewm, mean, max, min, quantile, maxtime, mintime, std, lr, corr, maxref and minref";

std::optional<StatType> parse_stat_type(std::string_view name) {
    static const std::pair<std::string_view, StatType> names[] = {
        {"ewm", StatType::Ewm},         {"mean", StatType::Mean},     {"max", StatType::Max},
        {"min", StatType::Min},         {"quantile", StatType::Quantile}, {"maxtime", StatType::MaxTime},
        {"mintime", StatType::MinTime}, {"std", StatType::Std},       {"lr", StatType::Lr},
        {"corr", StatType::Corr},       {"maxref", StatType::MaxRef}, {"minref", StatType::MinRef}};
    for (const auto& [n, t] : names) {
        if (n == name) return t;
    }
    return std::nullopt;
}

bool is_basic(StatType type) {
    return type != StatType::Std && type != StatType::Lr && type != StatType::Corr && type != StatType::MaxRef &&
           type != StatType::MinRef;
}

int sign_of(std::string_view stat_type) { return stat_type.substr(0, 3) == "max" ? 1 : -1; }

long StatSpec::min_periods() const { return rq::rolling::min_periods(rolling_step, nan_limit); }

void validate(const StatSpec& spec) {
    if (spec.merge_step < 1) {
        throw std::invalid_argument("merge_step must be at least 1, got " + std::to_string(spec.merge_step));
    }
    if (spec.rolling_step < 0) {
        throw std::invalid_argument("rolling_step must not be negative, got " + std::to_string(spec.rolling_step));
    }
    const bool needs_window = spec.type == StatType::Quantile || spec.type == StatType::MaxTime ||
                              spec.type == StatType::MinTime || spec.type == StatType::MaxRef ||
                              spec.type == StatType::MinRef;
    if (needs_window && spec.rolling_step < 1) {
        throw std::invalid_argument("rolling_step must be at least 1 for quantile and extreme-time statistics");
    }
    if (spec.type == StatType::Quantile && !(spec.q >= 0 && spec.q <= 1)) {
        throw std::invalid_argument("quantile needs a level q in [0, 1]");
    }
}

void plain_column(const StatSpec& spec, const TimeGrid& grid, const double* df, double* out) {
    const Boundaries b = boundaries_of(grid, spec.merge_step);
    if (spec.type == StatType::Quantile) {
        quantile_sweep(spec, grid, df, nullptr, true, false, out);
        std::fill(out, out + std::min(b.start, grid.rows), kNaN);
        return;
    }
    const std::vector<double> x = gather(df, b);
    std::vector<double> s(b.count);
    const long window = spec.rolling_step, mp = spec.min_periods();
    switch (spec.type) {
        case StatType::Ewm: recursive_ewm(x.data(), x.size(), static_cast<double>(window), s.data()); break;
        case StatType::Mean: sliding_mean(x.data(), x.size(), window, mp, s.data()); break;
        case StatType::Max:
        case StatType::Min: sliding_extreme(x.data(), x.size(), window, mp, spec.type == StatType::Max, s.data()); break;
        default: {
            std::vector<std::int64_t> pos(b.count);
            const int sign = spec.type == StatType::MaxTime ? 1 : -1;
            rolling_extreme_position(x.data(), x.size(), window, mp, sign, pos.data());
            for (std::size_t k = 0; k < b.count; ++k) {
                s[k] = pos[k] < 0 ? kNaN : static_cast<double>(grid.ts[b.row(static_cast<std::size_t>(pos[k]))]);
            }
        }
    }
    spread(s, b, grid.rows, out);
}

void interpolate_column(const StatSpec& spec, const TimeGrid& grid, const double* df, const double* cdf,
                        double* out) {
    const Boundaries b = boundaries_of(grid, spec.merge_step);
    const std::size_t rows = grid.rows;
    const long window = spec.rolling_step;
    switch (spec.type) {
        case StatType::Ewm: {
            const double alpha = 1.0 / (1.0 + static_cast<double>(window));
            for (std::size_t r = 0; r < rows; ++r) {
                if (b.is_boundary(r)) continue;
                const double w = alpha * grid.elapsed_fraction(r, spec.merge_step);
                out[r] = out[r] * (1 - w) + cdf[r] * w;
            }
            return;
        }
        case StatType::Mean: {
            const double rs = static_cast<double>(window);
            for (std::size_t r = 0; r < rows; ++r) {
                if (b.is_boundary(r)) continue;
                double lagged = kNaN;
                if (r > b.start) {
                    const std::size_t k = (r - b.start) / b.step;
                    if (window >= 1 && k + 1 >= static_cast<std::size_t>(window)) lagged = df[b.row(k + 1 - window)];
                }
                const double f = grid.elapsed_fraction(r, spec.merge_step);
                out[r] = (out[r] * rs + (cdf[r] - lagged) * f) / rs;
            }
            return;
        }
        case StatType::Max:
        case StatType::Min: blend_extreme(spec, grid, cdf, spec.type == StatType::Max, out); return;
        case StatType::Quantile: quantile_sweep(spec, grid, df, cdf, false, true, out); return;
        default: blend_extreme_time(spec, grid, df, cdf, out); return;
    }
}

void basic_column(const StatSpec& spec, const TimeGrid& grid, const double* df, const double* cdf, double* out) {
    if (spec.type == StatType::Quantile && spec.interpolate) {
        quantile_sweep(spec, grid, df, cdf, true, true, out);
        return;
    }
    plain_column(spec, grid, df, out);
    if (spec.interpolate && spec.merge_step > 1) interpolate_column(spec, grid, df, cdf, out);
}

Table calculate_without_interpolate(const StatSpec& spec, const TimeGrid& grid, ConstTable df) {
    Table out(df.rows, df.cols);
    for (std::size_t j = 0; j < df.cols; ++j) plain_column(spec, grid, df.column(j), out.column(j));
    return out;
}

Table calculate_with_interpolate(const StatSpec& spec, const TimeGrid& grid, ConstTable df, ConstTable cdf,
                                 ConstTable new_df) {
    check_same_shape(df, cdf, "cdf");
    check_same_shape(df, new_df, "new_df");
    Table out(df.rows, df.cols);
    std::copy(new_df.data, new_df.data + df.rows * df.cols, out.data.begin());
    if (spec.merge_step == 1) return out;  // every row closes an interval
    for (std::size_t j = 0; j < df.cols; ++j) interpolate_column(spec, grid, df.column(j), cdf.column(j), out.column(j));
    return out;
}

Table calculate_basic(const StatSpec& spec, const TimeGrid& grid, ConstTable df, ConstTable cdf) {
    check_same_shape(df, cdf, "cdf");
    Table out(df.rows, df.cols);
    for (std::size_t j = 0; j < df.cols; ++j) basic_column(spec, grid, df.column(j), cdf.column(j), out.column(j));
    return out;
}

std::vector<Table> calculate_derived(const StatSpec& spec, const TimeGrid& grid, ConstTable df, ConstTable ref_df,
                                     ConstTable cdf, ConstTable ref_cdf) {
    check_same_shape(df, cdf, "cdf");
    const std::size_t rows = df.rows, cols = df.cols;
    const StatSpec mean = with_type(spec, StatType::Mean, spec.interpolate);
    std::vector<double> a(rows), ca(rows), m1(rows), m2(rows);
    auto mean_of = [&](const double* x, const double* cx, double* dst) { basic_column(mean, grid, x, cx, dst); };

    if (spec.type == StatType::Std) {
        Table out(rows, cols);
        for (std::size_t j = 0; j < cols; ++j) {
            const double *x = df.column(j), *cx = cdf.column(j);
            mean_of(x, cx, m1.data());
            for (std::size_t r = 0; r < rows; ++r) {
                a[r] = x[r] * x[r];
                ca[r] = cx[r] * cx[r];
            }
            mean_of(a.data(), ca.data(), m2.data());
            double* o = out.column(j);
            for (std::size_t r = 0; r < rows; ++r) o[r] = std::sqrt(m2[r] - m1[r] * m1[r]);
        }
        return {std::move(out)};
    }
    check_same_shape(df, ref_df, "ref_df");
    check_same_shape(df, ref_cdf, "ref_cdf");

    if (spec.type == StatType::Lr || spec.type == StatType::Corr) {
        const bool lr = spec.type == StatType::Lr;
        std::vector<Table> outs;
        for (int t = 0; t < (lr ? 3 : 1); ++t) outs.emplace_back(rows, cols);
        std::vector<double> x(rows), y(rows), cx(rows), cy(rows);
        std::vector<double> mx(rows), my(rows), mxx(rows), myy(rows), mxy(rows);
        for (std::size_t j = 0; j < cols; ++j) {
            const double *dx = df.column(j), *dy = ref_df.column(j), *dcx = cdf.column(j), *dcy = ref_cdf.column(j);
            for (std::size_t r = 0; r < rows; ++r) {
                const bool gap = std::isnan(dx[r]) || std::isnan(dy[r]);
                x[r] = gap ? kNaN : dx[r];
                y[r] = gap ? kNaN : dy[r];
                const bool cgap = std::isnan(dcx[r]) || std::isnan(dcy[r]);
                cx[r] = cgap ? kNaN : dcx[r];
                cy[r] = cgap ? kNaN : dcy[r];
            }
            mean_of(x.data(), cx.data(), mx.data());
            mean_of(y.data(), cy.data(), my.data());
            auto product_mean = [&](const std::vector<double>& p, const std::vector<double>& q,
                                    const std::vector<double>& cp, const std::vector<double>& cq, double* dst) {
                for (std::size_t r = 0; r < rows; ++r) {
                    a[r] = p[r] * q[r];
                    ca[r] = cp[r] * cq[r];
                }
                mean_of(a.data(), ca.data(), dst);
            };
            product_mean(x, x, cx, cx, mxx.data());
            product_mean(y, y, cy, cy, myy.data());
            product_mean(x, y, cx, cy, mxy.data());
            for (std::size_t r = 0; r < rows; ++r) {
                const double cov = mxy[r] - mx[r] * my[r];
                const double vx = mxx[r] - mx[r] * mx[r];
                const double vy = myy[r] - my[r] * my[r];
                if (lr) {
                    const double slope = cov / vx;
                    outs[0].column(j)[r] = slope;
                    outs[1].column(j)[r] = my[r] - slope * mx[r];
                    outs[2].column(j)[r] = (cov * cov) / (vx * vy);
                } else {
                    outs[0].column(j)[r] = cov / std::sqrt(vx * vy);
                }
            }
        }
        return outs;
    }

    // maxref / minref: the value of df where ref_df reached its window extreme
    const StatSpec time_spec =
        with_type(spec, spec.type == StatType::MaxRef ? StatType::MaxTime : StatType::MinTime, spec.interpolate);
    const Boundaries b = boundaries_of(grid, spec.merge_step);
    Table out(rows, cols);
    std::vector<double> when(rows);
    for (std::size_t j = 0; j < cols; ++j) {
        basic_column(time_spec, grid, ref_df.column(j), ref_cdf.column(j), when.data());
        const double *x = df.column(j), *cx = cdf.column(j);
        double* o = out.column(j);
        for (std::size_t r = 0; r < rows; ++r) {
            if (std::isnan(when[r])) {
                o[r] = kNaN;
                continue;
            }
            const std::size_t p = grid.position_of(static_cast<std::int64_t>(when[r]));
            if (p >= rows) throw std::logic_error("extreme time outside the table");
            o[r] = (spec.interpolate && !b.is_boundary(r)) ? cx[p] : x[p];
        }
    }
    return {std::move(out)};
}

std::vector<Table> calculate(const StatSpec& spec, const TimeGrid& grid, ConstTable df, ConstTable cdf,
                             ConstTable ref_df, ConstTable ref_cdf) {
    validate(spec);
    if (is_basic(spec.type)) {
        std::vector<Table> out;
        out.push_back(calculate_basic(spec, grid, df, cdf));
        return out;
    }
    return calculate_derived(spec, grid, df, ref_df, cdf, ref_cdf);
}

double cumulative_factor(double ts, double ts0, long merge_step, double dump_interval) {
    const double length = static_cast<double>(merge_step) * dump_interval * 1e9;
    const double start = std::floor(ts0 / length) * length;
    const double norm = ts - start;
    return norm / length - std::floor((norm - 1) / length);
}

}  // namespace rq::rolling
