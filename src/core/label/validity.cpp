/*
 * Decides for each row of the day whether its target covers an acceptable part of the horizon, and
 * whether it fell short because the loaded rows ended. Symbols are handled in blocks of columns,
 * each block with its own scratch marks. Deduplication runs last in a column, because it picks
 * only among rows already found valid.
 */
#include "core/label/column_blocks.h"
#include "core/label/target_time.h"

#include <stdexcept>
#include <vector>

namespace rq::core::label {

namespace {

// Among the valid rows that share a target, keeps the earliest ("first") or the latest.
// `taken` marks the targets already kept, all clear on entry and on return.
void keep_one_per_target(Deduplication method, const Pos* target, std::uint8_t* valid, std::size_t n,
                         std::vector<std::uint8_t>& taken) {
    // The first row visited keeps the target, so the walking direction alone decides the winner.
    // With targets 5, 5, 7, all valid, "first" clears row 1 and the backward walk clears row 0.
    auto visit = [&](std::size_t i) {
        if (!valid[i]) return;
        std::uint8_t& t = taken[target[i]];
        if (t) {
            valid[i] = 0;
        } else {
            t = 1;
        }
    };
    if (method == Deduplication::First) {
        for (std::size_t i = 0; i < n; ++i) visit(i);
    } else {
        for (std::size_t i = n; i-- > 0;) visit(i);
    }
    // Resets just the marks these rows can have set, so the next column of the block starts clear
    // without a pass over the whole vector.
    for (std::size_t i = 0; i < n; ++i) taken[target[i]] = 0;
}

}  // namespace

Validity judge_targets(const PathData& path, const Settings& s, double horizon, const Targets& targets) {
    if (s.deduplication == Deduplication::Unknown) {
        throw std::invalid_argument("keep must be either \"first\", \"last\" or False");
    }
    const std::size_t n = path.rows(), day = path.day_rows();
    const double min_horizon = s.horizon_limits[0] * horizon, max_horizon = s.horizon_limits[1] * horizon;
    Validity out{Flags(n, path.cols()), Flags(n, path.cols())};
    for_column_blocks(n, path.cols(), [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint8_t> taken(s.deduplication == Deduplication::Off ? 0 : n, 0);
        for (std::size_t j = begin; j < end; ++j) {
            const double* measure = path.horizon_cs.column(j);
            const std::uint8_t* usable = path.is_valid.column(j);
            const Pos* target = targets.column(j);
            std::uint8_t* valid = out.is_valid.column(j);
            std::uint8_t* issue = out.is_issue.column(j);
            const Pos last_target = n > 0 ? target[n - 1] : 0;
            for (std::size_t i = 0; i < day; ++i) {
                const double h = covered(measure, static_cast<Pos>(i), target[i]);
                // With limits 1.0 and 1.5 and a horizon of 10, h must lie in 10 to 15. A NaN h
                // fails each comparison, so the row is invalid.
                valid[i] = usable[i] && h > 0.0 && h >= min_horizon && h <= max_horizon;
                issue[i] = target[i] == last_target && h < horizon;
            }
            if (s.deduplication != Deduplication::Off) keep_one_per_target(s.deduplication, target, valid, day, taken);
        }
    });
    return out;
}

}  // namespace rq::core::label
