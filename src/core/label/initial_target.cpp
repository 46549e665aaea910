#include "core/label/column_blocks.h"
#include "core/label/asof_match.h"
#include "core/label/hitting.h"
#include "core/label/target_time.h"

namespace rq::core::label {

Targets initial_targets(const PathData& path, Direction direction, double horizon, FirstReach& reach,
                        std::size_t active) {
    if (path.type == ReturnType::Barrier) return band_exit(path.log_price, horizon / kBasisPoints);
    Targets out(path.rows(), path.cols());
    for_column_blocks(path.rows(), path.cols(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            match_goals(path.horizon_cs.column(j), reach.candidates(j), path.rows(), active, horizon, direction,
                        out.column(j));
        }
    });
    return out;
}

}  // namespace rq::core::label
