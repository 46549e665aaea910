#include "core/families/candle_engulfing.h"

#include "core/common/fastmath.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace rq::core::families {

namespace {

constexpr std::size_t kSums = static_cast<std::size_t>(EngulfSum::Count);
constexpr std::size_t kOpenBarSums = static_cast<std::size_t>(EngulfSum::OpenUpBody);
// Rows whose sums are held at a time.
constexpr std::size_t kRun = 256;

// The argument tables of one column.
struct Column {
    const double *open, *high, *low, *close, *copen, *cclose, *pq, *window_pq;
};

// The sums of a run of rows: a row is marked `bad` (NaN sums) once an earlier bar lies
// before the table or its weight is missing.
struct RunSums {
    double sum[kSums][kRun];
    bool bad[kRun];
};

// A term is the weight where every condition holds and the weight times 0 elsewhere, so
// a missing or infinite weight still spoils the sum as the product of its factors does.
inline void add_term(double& sum, double weight, bool holds) { sum += holds ? weight : weight * 0.0; }

// Adds the terms of the earlier bar at row `h` for a tested body running from `open` to
// `close`, into four sums laid out as UpBody, DownBody, UpRange, DownRange, at place `k`.
inline void add_engulfed(double (*sums)[kRun], std::size_t k, double weight, double open, double close, const Column& c,
                         std::size_t h) {
    const double h_open = c.open[h], h_close = c.close[h], h_high = c.high[h], h_low = c.low[h];
    const bool up = close > open, down = close < open;
    add_term(sums[0][k], weight, up & (open < h_open) & (open < h_close) & (close > h_open) & (close > h_close));
    add_term(sums[1][k], weight, down & (open > h_open) & (open > h_close) & (close < h_open) & (close < h_close));
    add_term(sums[2][k], weight, up & (open < h_low) & (close > h_high));
    add_term(sums[3][k], weight, down & (open > h_high) & (close < h_low));
}

// The terms of the bar `back` rows before each of the rows [t0, t1), all in the table. The
// rows are independent of one another: the loop runs several at once.
RQ_VECTOR_KERNEL void add_bar(const Column& c, std::size_t back, std::size_t t0, std::size_t t1, std::size_t first,
                              RunSums& s) {
    for (std::size_t t = t0; t < t1; ++t) {
        const std::size_t k = t - first, h = t - back;
        const double weight = c.pq[h] / c.window_pq[t];
        s.bad[k] = s.bad[k] | std::isnan(weight);
        add_engulfed(s.sum, k, weight, c.open[t], c.close[t], c, h);
        add_engulfed(s.sum + kOpenBarSums, k, weight, c.copen[t], c.cclose[t], c, h);
    }
}

}  // namespace

void engulfing_sums(const Grid& grid, long merge_step, long kline_step, const std::vector<const double*>& args,
                    const std::vector<double*>& outs) {
    if (args.size() != static_cast<std::size_t>(EngulfArg::Count) || outs.size() != kSums)
        throw std::logic_error("the engulfing sums take eight tables and make eight");
    if (merge_step < 1 || kline_step < 1) throw std::logic_error("the engulfing sums need positive steps");
    auto arg = [&](EngulfArg a) { return args[static_cast<std::size_t>(a)]; };
    const std::size_t rows = grid.rows, step = static_cast<std::size_t>(merge_step);
    const auto bars = static_cast<std::size_t>(kline_step);
    RunSums s;
    for (std::size_t j = 0; j < grid.cols; ++j) {
        const std::size_t c = j * rows;
        const Column col{arg(EngulfArg::Open) + c,        arg(EngulfArg::High) + c,
                         arg(EngulfArg::Low) + c,         arg(EngulfArg::Close) + c,
                         arg(EngulfArg::RunningOpen) + c, arg(EngulfArg::RunningClose) + c,
                         arg(EngulfArg::Notional) + c,    arg(EngulfArg::WindowNotional) + c};
        for (std::size_t t0 = 0; t0 < rows; t0 += kRun) {
            const std::size_t t1 = std::min(rows, t0 + kRun), n = t1 - t0;
            for (auto& sum : s.sum) std::fill(sum, sum + n, 0.0);
            std::fill(s.bad, s.bad + n, false);
            // the last completed bar first; a row whose earlier bar lies before the table is NaN
            std::size_t back = 0;
            for (std::size_t i = 0; i < bars; ++i) {
                const std::size_t in_table = std::clamp(back, t0, t1);
                std::fill(s.bad, s.bad + (in_table - t0), true);
                add_bar(col, back, in_table, t1, t0, s);
                if (step >= t1 - back) {
                    if (i + 1 < bars) std::fill(s.bad, s.bad + n, true);  // the next bars lie before the table
                    break;
                }
                back += step;
            }
            for (std::size_t k = 0; k < kSums; ++k) {
                double* out = outs[k] + c + t0;
                for (std::size_t r = 0; r < n; ++r) out[r] = s.bad[r] ? kNaN : s.sum[k][r];
            }
        }
    }
}

}  // namespace rq::core::families
