// The vocabulary of a family's look-back rule: how many seconds of history before the
// day's start each feature of one call reads, derived from the call's parameters.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rq::core::families {

struct CallParams;

// Python's int(time / dump) // merge_step * (dump * merge_step) - dump * merge_step *
// (steps - 1), less dump * (merge_step - 1) more when `to_raw`: the end of the oldest raw
// row (or of the oldest merged interval) of `steps` merged intervals ending at the last
// interval boundary at or before `time`. Throws on a zero divisor or an overflow.
std::int64_t window_start(std::int64_t time, std::int64_t dump, std::int64_t merge_step, std::int64_t steps,
                          bool to_raw);
double window_start(double time, double dump, double merge_step, double steps, bool to_raw);

// The history terms a rule combines, each in seconds before the day's start `start`.
class LookBack {
public:
    LookBack(std::int64_t start, std::int64_t dump, const CallParams& params)
        : start_(start), dump_(dump), p_(params) {}
    const CallParams& params() const { return p_; }

    // `k` merged intervals read from their raw rows.
    std::int64_t window(long k) const;
    // The window parameter's merged intervals.
    std::int64_t window() const;
    // `outer` merged intervals behind the oldest of `inner` ones (a window over a window).
    std::int64_t behind(long inner, long outer) const;
    // The last `rows` raw rows.
    std::int64_t rows(long rows) const;

private:
    std::int64_t start_, dump_;
    const CallParams& p_;
};

// One call's needs: the features listed by name, every other feature `every`.
struct LookBackNeeds {
    std::int64_t every = 0;
    std::vector<std::pair<std::string, std::int64_t>> by_feature;

    std::int64_t of(const std::string& feature) const {
        for (const auto& [name, seconds] : by_feature)
            if (name == feature) return seconds;
        return every;
    }
};

using LookBackRule = LookBackNeeds (*)(const LookBack&);

// Every feature reads the window parameter's merged intervals.
LookBackNeeds window_look_back(const LookBack& lb);
// No feature reads history.
LookBackNeeds no_look_back(const LookBack& lb);

}  // namespace rq::core::families
