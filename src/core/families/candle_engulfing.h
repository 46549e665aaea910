// The engulfing sums of the candle family, fused into one pass per cell over the
// look-back positions: no table per position is ever made.
#pragma once

#include "core/families/graph.h"

#include <vector>

namespace rq::core::families {

// Argument tables of `engulfing_sums`, in order.
enum class EngulfArg { Open, High, Low, Close, RunningOpen, RunningClose, Notional, WindowNotional, Count };
// Result tables of `engulfing_sums`, in order: the last completed bar's sums, then the open bar's.
enum class EngulfSum {
    UpBody,
    DownBody,
    UpRange,
    DownRange,
    OpenUpBody,
    OpenDownBody,
    OpenUpRange,
    OpenDownRange,
    Count
};

// For every cell and each of the `kline_step` earlier bars (the last completed one
// first), the earlier bar's notional over the window notional, added to a sum where the
// tested bar's body strictly contains the earlier bar's body (or its whole range) in
// the tested bar's direction; NaN once a weight is missing. Every value of `outs` is written.
void engulfing_sums(const Grid& grid, long merge_step, long kline_step, const std::vector<const double*>& args,
                    const std::vector<double*>& outs);

}  // namespace rq::core::families
