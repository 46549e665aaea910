// Settings refused up front because nothing sound can be computed from them (a NaN, zero or
// negative value where a positive number is meant gives empty or non-finite results).
#pragma once

#include <string>
#include <string_view>

namespace rq::core::common {

enum class Bound {
    Positive,     // finite and above zero
    NonNegative,  // finite and at least zero
    NonZero,      // finite and not zero
    Fraction,     // at least zero and below one
};

// What `bound` allows, as a refusal says it: "a finite number above 0".
std::string bound_rule(Bound bound);

// Throws std::invalid_argument "<name> must be <bound_rule>, got <value>" unless `value` is
// within `bound`.
void check_setting(double value, std::string_view name, Bound bound);

// Throws std::invalid_argument "<name> must be a fraction in [0, 1] (0.99 for the 99th
// percentile), got <value>" unless `level` is one: a level given in percent (99) is no
// quantile.
void check_quantile_level(double level, std::string_view name);

// Throws std::invalid_argument, naming the setting, when an end of the pair (`lower`, `upper`)
// is NaN or the lower end lies above the upper one; an infinite end is kept. `ends` names
// them in the message: "limit", "level".
void check_ordered_pair(double lower, double upper, std::string_view name, std::string_view ends);

}  // namespace rq::core::common
