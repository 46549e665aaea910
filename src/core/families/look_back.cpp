// Window starts, the look-back of one family call, and the shortfall warning.
#include "core/families/look_back.h"

#include "core/common/integer.h"
#include "core/common/time.h"
#include "core/families/graph.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace rq::core::families {

namespace {

// Room for the fixed-point digits of any finite double.
constexpr std::size_t kMaxDoubleDigits = 400;

std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) throw std::overflow_error("look-back window too long");
    return out;
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) throw std::overflow_error("look-back window too long");
    return out;
}

void require_divisors(double dump, double merge_step) {
    if (dump == 0 || merge_step == 0) throw std::domain_error("integer division or modulo by zero");
}

}  // namespace

std::int64_t window_start(std::int64_t time, std::int64_t dump, std::int64_t merge_step, std::int64_t steps,
                          bool to_raw) {
    // Both overloads check here first: integer division by zero is undefined, and double division
    // would quietly give infinity or NaN.
    require_divisors(static_cast<double>(dump), static_cast<double>(merge_step));
    const std::int64_t interval = checked_mul(dump, merge_step);
    // With time 1234, dump 10, merge step 6 and 3 steps: 1234 / 10 is 123, floored by 6 is 20, so
    // the boundary is 1200; two intervals of 60 back is 1080, and to_raw takes 5 more rows off to
    // reach 1030.
    const std::int64_t last_boundary = checked_mul(common::floor_div(time / dump, merge_step), interval);
    std::int64_t start = checked_sub(last_boundary, checked_mul(interval, checked_sub(steps, 1)));
    if (to_raw) start = checked_sub(start, checked_mul(dump, checked_sub(merge_step, 1)));
    return start;
}

double window_start(double time, double dump, double merge_step, double steps, bool to_raw) {
    require_divisors(dump, merge_step);
    const double last_boundary = std::floor(std::trunc(time / dump) / merge_step) * (dump * merge_step);
    double start = last_boundary - dump * merge_step * (steps - 1);
    if (to_raw) start -= dump * (merge_step - 1);
    return start;
}

// Start 86400, dump 60, merge step 5 and k 3 give 840: the oldest of 15 rows ends 14 rows back. A
// start past a boundary adds its distance to it.
std::int64_t LookBack::window(long k) const {
    return checked_sub(start_, window_start(start_, dump_, p_.merge_step, k, true));
}

std::int64_t LookBack::window() const { return window(p_.window); }

// The inner call stays at the merged interval's end, because the outer window ends there too. The
// two share that interval, so they span inner + outer - 1: 2 behind 2 reads as far back as
// window(3).
std::int64_t LookBack::behind(long inner, long outer) const {
    const std::int64_t inner_start = window_start(start_, dump_, p_.merge_step, inner, false);
    return checked_sub(start_, window_start(inner_start, dump_, p_.merge_step, outer, true));
}

// A merge step of 1 makes each raw row its own interval, so from a start on a row boundary 11 rows
// of 60 seconds reach 600 back.
std::int64_t LookBack::rows(long rows) const { return checked_sub(start_, window_start(start_, dump_, 1, rows, true)); }

LookBackNeeds window_look_back(const LookBack& lb) { return {lb.window(), {}}; }

LookBackNeeds no_look_back(const LookBack&) { return {}; }

void call_look_back(const FamilyCall& call, std::int64_t start, std::int64_t dump,
                    const std::function<std::string(const std::string&)>& short_name,
                    const std::function<void(const std::string&, std::int64_t)>& write) {
    // The rule gets the call's own parameters and runs before the first write, so if it throws, no
    // feature has been handed out.
    const LookBackNeeds needs = call.family->look_back(LookBack(start, dump, call.params));
    // The features and their names do not depend on the window sizes: a window of no
    // interval, which the calculator refuses, still has a look-back.
    CallParams shape = call.params;
    shape.window = std::max(shape.window, 1L);
    for (long& s : shape.steps) s = std::max(s, 1L);
    Graph graph;
    Builder builder(graph, shape);
    call.family->build(builder);
    std::string ref_short = call.ref_short;
    for (int block = 0; block < graph.blocks; ++block) {
        if (block == graph.ref_block) {
            if (!call.params.has_ref) continue;
            ref_short = short_name(call.ref_market);
        }
        for (const Output& o : graph.outputs)
            if (o.block == block) write(feature_name(call, o, ref_short), needs.of(o.feature));
    }
}

const std::vector<std::string>& time_feature_names() {
    static const std::vector<std::string> names = {"time|day_of_week", "time|time_of_day0", "time|time_of_day1"};
    return names;
}

std::optional<std::string> look_back_shortfall(const std::string& name, double seconds, double days) {
    // Negated so that a NaN need gives no warning; a need of exactly the loaded days passes too.
    if (!(seconds > days * common::kSecondsPerDayF)) return std::nullopt;
    // Rounds up to whole days: 90000 seconds are 1.04 days and ask for 2.
    const double needed = std::ceil(seconds / common::kSecondsPerDayF);
    if (!std::isfinite(needed)) throw std::overflow_error("cannot convert float infinity to integer");
    // the whole number's exact digits, however large
    char digits[kMaxDoubleDigits];
    // to_chars writes no terminating null, hence the pointer pair; the largest finite double has
    // 309 digits before the point, which fit.
    const auto end = std::to_chars(digits, digits + sizeof(digits), needed, std::chars_format::fixed, 0).ptr;
    return "DataInsufficientWarning: Feature " + name + " requires look_back_days >= " + std::string(digits, end);
}

}  // namespace rq::core::families
