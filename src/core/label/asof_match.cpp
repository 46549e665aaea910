#include "core/label/asof_match.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace rq::core::label {

namespace {

constexpr Pos kNoMatch = -1;

// The candidate chosen by direction from the nearest ones below (at or under the goal)
// and above (at or over it); -1 and `size` stand for none.
class Choice {
public:
    Choice(const FirstReach::Candidates& c, Direction d) : c_(c), d_(d) {}

    Pos operator()(std::ptrdiff_t below, std::size_t above, double goal) const {
        const bool has_below = below >= 0, has_above = above < c_.values.size();
        switch (d_) {
            case Direction::Backward: return has_below ? c_.rows[below] : kNoMatch;
            case Direction::Forward: return has_above ? c_.rows[above] : kNoMatch;
            default: break;
        }
        if (!has_below) return has_above ? c_.rows[above] : kNoMatch;
        if (!has_above) return c_.rows[below];
        const double below_gap = goal - c_.values[below];
        const double above_gap = c_.values[above] - goal;
        return below_gap <= above_gap ? c_.rows[below] : c_.rows[above];
    }

    // One goal on its own, by binary search.
    Pos single(double goal) const {
        const auto& v = c_.values;
        const auto below = std::upper_bound(v.begin(), v.end(), goal) - v.begin() - 1;
        const auto above = static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), goal) - v.begin());
        return (*this)(below, above, goal);
    }

private:
    const FirstReach::Candidates& c_;
    Direction d_;
};

// Two pointers over ascending goals and candidates.
class Matcher {
public:
    Matcher(const FirstReach::Candidates& c, Direction d) : c_(c), choose_(c, d) {}

    Pos operator()(double goal) {
        const std::size_t size = c_.values.size();
        while (below_ + 1 < static_cast<std::ptrdiff_t>(size) && c_.values[below_ + 1] <= goal) ++below_;
        while (above_ < size && c_.values[above_] < goal) ++above_;
        return choose_(below_, above_, goal);
    }

private:
    const FirstReach::Candidates& c_;
    Choice choose_;
    std::ptrdiff_t below_ = -1;
    std::size_t above_ = 0;
};

// The last row's target without matching the rows before it: its own match, else the
// match of the last matched row (only "forward" leaves a later row unmatched after a
// matched one, since goals ascend).
Pos last_row_target(const double* measure, const FirstReach::Candidates& c, std::size_t n, double horizon,
                    Direction direction) {
    const Pos last = static_cast<Pos>(n) - 1;
    if (std::isnan(measure[last])) return last;
    const Choice choose(c, direction);
    const Pos own = choose.single(measure[last] + horizon);
    if (own != kNoMatch || direction != Direction::Forward || c.values.empty()) return own != kNoMatch ? own : last;
    for (Pos r = last - 1; r >= 0; --r) {
        if (std::isnan(measure[r]) || measure[r] + horizon > c.values.back()) continue;
        return choose.single(measure[r] + horizon);
    }
    return last;
}

}  // namespace

void match_goals(const double* measure, const FirstReach::Candidates& c, std::size_t n, std::size_t active,
                 double horizon, Direction direction, Pos* out) {
    if (direction == Direction::Unknown) throw std::invalid_argument("only support forward, backward and nearest");
    Matcher match(c, direction);
    const Pos last_row = static_cast<Pos>(n) - 1;
    Pos previous = kNoMatch;
    for (std::size_t i = 0; i < active; ++i) {
        if (std::isnan(measure[i])) {
            out[i] = static_cast<Pos>(i);
            continue;
        }
        const Pos target = match(measure[i] + horizon);
        if (target != kNoMatch) previous = target;
        out[i] = previous != kNoMatch ? previous : last_row;
    }
    if (active >= n) return;
    for (std::size_t i = active; i + 1 < n; ++i) out[i] = static_cast<Pos>(i);
    out[n - 1] = last_row_target(measure, c, n, horizon, direction);
}

}  // namespace rq::core::label
