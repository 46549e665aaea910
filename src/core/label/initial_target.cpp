/*
 * Gives each row of each symbol its starting target: barrier labels take the band exit of the log
 * price, the others match the goal over column 0 and then the remaining columns in blocks. Column
 * 0 must be finished first, because columns with a byte-identical measure copy its result.
 */
#include "core/label/asof_match.h"
#include "core/label/column_blocks.h"
#include "core/label/hitting.h"
#include "core/label/target_time.h"

#include <algorithm>
#include <cstring>

namespace rq::core::label {

namespace {

// A path without rows has no buffers to compare.
bool same_column(const double* a, const double* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

}  // namespace

Targets initial_targets(const PathData& path, Direction direction, double horizon, FirstReach& reach,
                        std::size_t active) {
    // The horizon is in basis points here, so 50 becomes a band of 0.005 in log price.
    if (path.type == ReturnType::Barrier) return band_exit(path.log_price, horizon / kBasisPoints);
    const std::size_t n = path.rows();
    Targets out(n, path.cols());
    if (path.cols() == 0) return out;
    auto match = [&](std::size_t j) {
        match_goals(path.horizon_cs.column(j), reach.candidates(j), n, active, horizon, direction, out.column(j));
    };
    // Symbols with the same measure (every symbol for "time") share their targets.
    match(0);
    const double* first = path.horizon_cs.column(0);
    // Blocks count from 0 but column 0 is done, so block [0, 3) handles columns 1 to 3.
    for_column_blocks(n, path.cols() - 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin + 1; j < end + 1; ++j) {
            if (same_column(path.horizon_cs.column(j), first, n)) {
                std::copy(out.column(0), out.column(0) + n, out.column(j));
            } else {
                match(j);
            }
        }
    });
    return out;
}

}  // namespace rq::core::label
