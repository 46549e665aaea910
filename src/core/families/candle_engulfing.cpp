#include "core/families/candle_engulfing.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace rq::core::families {

namespace {

constexpr std::size_t kSums = static_cast<std::size_t>(EngulfSum::Count);
constexpr std::size_t kOpenBarSums = static_cast<std::size_t>(EngulfSum::OpenUpBody);

// One bar's prices at one cell.
struct Bar {
    double open, high, low, close;
};

// A term is the weight where every condition holds and the weight times 0 elsewhere, so
// a missing or infinite weight still spoils the sum as the product of its factors does.
void add_term(double& sum, double weight, bool holds) { sum += holds ? weight : weight * 0.0; }

// Adds the terms of one earlier bar for a tested body running from `open` to `close`, into
// four sums laid out as UpBody, DownBody, UpRange, DownRange.
void add_engulfed(double* sums, double weight, double open, double close, const Bar& h) {
    const bool up = close > open, down = close < open;
    add_term(sums[0], weight, up && open < h.open && open < h.close && close > h.open && close > h.close);
    add_term(sums[1], weight, down && open > h.open && open > h.close && close < h.open && close < h.close);
    add_term(sums[2], weight, up && open < h.low && close > h.high);
    add_term(sums[3], weight, down && open > h.high && close < h.low);
}

}  // namespace

void engulfing_sums(const Grid& grid, long merge_step, long kline_step, const std::vector<const double*>& args,
                    const std::vector<double*>& outs) {
    if (args.size() != static_cast<std::size_t>(EngulfArg::Count) || outs.size() != kSums)
        throw std::logic_error("the engulfing sums take eight tables and make eight");
    if (merge_step < 1 || kline_step < 1) throw std::logic_error("the engulfing sums need positive steps");
    auto arg = [&](EngulfArg a) { return args[static_cast<std::size_t>(a)]; };
    const double *open = arg(EngulfArg::Open), *high = arg(EngulfArg::High), *low = arg(EngulfArg::Low),
                 *close = arg(EngulfArg::Close), *copen = arg(EngulfArg::RunningOpen),
                 *cclose = arg(EngulfArg::RunningClose), *pq = arg(EngulfArg::Notional),
                 *window_pq = arg(EngulfArg::WindowNotional);
    const std::vector<double*>& out = outs;
    const std::size_t rows = grid.rows, step = static_cast<std::size_t>(merge_step);
    for (std::size_t j = 0; j < grid.cols; ++j) {
        const std::size_t c = j * rows;
        for (std::size_t t = 0; t < rows; ++t) {
            std::array<double, kSums> sums{};
            std::size_t h = t;  // row holding the earlier bar
            for (long i = 0; i < kline_step; ++i) {
                if (i > 0 && h < step) {
                    sums.fill(kNaN);  // the earlier bars lie before the table
                    break;
                }
                if (i > 0) h -= step;
                const double weight = pq[c + h] / window_pq[c + t];
                if (std::isnan(weight)) {
                    sums.fill(kNaN);  // NaN stays NaN through every later pass
                    break;
                }
                const Bar earlier{open[c + h], high[c + h], low[c + h], close[c + h]};
                add_engulfed(sums.data(), weight, open[c + t], close[c + t], earlier);
                add_engulfed(sums.data() + kOpenBarSums, weight, copen[c + t], cclose[c + t], earlier);
            }
            for (std::size_t k = 0; k < kSums; ++k) out[k][c + t] = sums[k];
        }
    }
}

}  // namespace rq::core::families
