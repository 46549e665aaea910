/*
 * Finds where the log price first leaves a band around each row's level, by running the kernel
 * once upwards and once downwards per block of columns and keeping the earlier hit.
 */
#include "core/label/hitting.h"

#include "core/engine/first_hitting_time.h"
#include "core/label/column_blocks.h"

#include <algorithm>
#include <numeric>

namespace rq::core::label {

namespace {

// The kernel reports the times it is given; handing it row positions gives positions.
std::vector<Pos> first_hits(const std::vector<Pos>& rows, ConstView log_price, double threshold, std::int32_t sign) {
    return engine::first_hitting_time({rows.data(), rows.size(), 1}, log_price, threshold, sign);
}

}  // namespace

Targets band_exit(ConstView log_price, double threshold) {
    Targets out(log_price.rows, log_price.cols);
    if (out.empty()) return out;
    std::vector<Pos> rows(log_price.rows);
    std::iota(rows.begin(), rows.end(), Pos{0});
    for_column_blocks(log_price.rows, log_price.cols, [&](std::size_t begin, std::size_t end) {
        const ConstView block = log_price.block(begin, end - begin);
        const std::vector<Pos> up = first_hits(rows, block, threshold, +1);
        const std::vector<Pos> down = first_hits(rows, block, threshold, -1);
        Pos* dst = out.column(begin);
        // A side without a hit stands at the last row, so the minimum picks the other side's hit.
        // Results run column by column from `begin`, so blocks write to separate ranges.
        for (std::size_t k = 0; k < up.size(); ++k) dst[k] = std::min(up[k], down[k]);
    });
    return out;
}

}  // namespace rq::core::label
