#include "core/label/column_blocks.h"
#include "core/label/target_time.h"

namespace rq::core::label {

// Pairs are ascending and disjoint, so a row can only be cut by the first pair that
// begins after it: once cut, its target lies before every later pair's end.
void cut_at_gaps(const PathData& path, Targets& targets, FirstReach& reach, std::size_t active) {
    for_column_blocks(path.rows(), path.cols(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const Segments& pairs = (*path.segments)[j];
            if (pairs.empty()) continue;
            const std::vector<Pos>& latest = reach.latest(j);
            Pos* target = targets.column(j);
            std::size_t k = 0;
            for (std::size_t i = 0; i < active && k < pairs.size(); ++i) {
                const Pos row = static_cast<Pos>(i);
                while (k < pairs.size() && pairs[k].first <= row) ++k;
                if (k < pairs.size() && target[i] > pairs[k].second) target[i] = latest[pairs[k].first];
            }
        }
    });
}

}  // namespace rq::core::label
