#include "core/label/asof_match.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace rq::core::label {

namespace {

constexpr Pos kNoMatch = -1;

// Two pointers over goals and candidates, both ascending.
class Matcher {
public:
    Matcher(const FirstReach::Candidates& c, Direction d) : c_(c), d_(d) {}

    Pos operator()(double goal) {
        const std::size_t size = c_.values.size();
        while (below_ + 1 < static_cast<std::ptrdiff_t>(size) && c_.values[below_ + 1] <= goal) ++below_;
        while (above_ < size && c_.values[above_] < goal) ++above_;
        const bool has_below = below_ >= 0, has_above = above_ < size;
        switch (d_) {
            case Direction::Backward: return has_below ? c_.rows[below_] : kNoMatch;
            case Direction::Forward: return has_above ? c_.rows[above_] : kNoMatch;
            default: break;
        }
        if (!has_below) return has_above ? c_.rows[above_] : kNoMatch;
        if (!has_above) return c_.rows[below_];
        const double below_gap = goal - c_.values[below_];
        const double above_gap = c_.values[above_] - goal;
        return below_gap <= above_gap ? c_.rows[below_] : c_.rows[above_];
    }

private:
    const FirstReach::Candidates& c_;
    Direction d_;
    std::ptrdiff_t below_ = -1;
    std::size_t above_ = 0;
};

}  // namespace

void match_goals(const double* measure, const FirstReach::Candidates& c, std::size_t n, double horizon,
                 Direction direction, Pos* out) {
    if (direction == Direction::Unknown) throw std::invalid_argument("only support forward, backward and nearest");
    Matcher match(c, direction);
    const Pos last_row = static_cast<Pos>(n) - 1;
    Pos previous = kNoMatch;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(measure[i])) {
            out[i] = static_cast<Pos>(i);
            continue;
        }
        const Pos target = match(measure[i] + horizon);
        if (target != kNoMatch) previous = target;
        out[i] = previous != kNoMatch ? previous : last_row;
    }
}

}  // namespace rq::core::label
