/*
 * Refuses unusable numeric settings by throwing std::invalid_argument with a message that names
 * the setting. check_setting takes its test and its wording from two switches over Bound, which
 * have to agree; the level and pair checks carry their own ranges. A check that returns means the
 * setting passed.
 */
#include "core/common/setting_check.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace rq::core::common {

namespace {

// The shortest text that reads back as `value`.
std::string shortest(double value) {
    char text[32];
    // to_chars writes no terminating null, so the string ends at the pointer it returns. The
    // longest shortest form of a double takes 24 characters, which fits the buffer.
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

bool within(double value, Bound bound) {
    switch (bound) {
        case Bound::Positive: return value > 0.0;
        case Bound::NonNegative: return value >= 0.0;
        case Bound::NonZero: return value != 0.0;
        case Bound::Fraction: return value >= 0.0 && value < 1.0;
    }
    // Reached only by a value outside the enumerators, which is then refused.
    return false;
}

const char* bound_text(Bound bound) {
    switch (bound) {
        case Bound::Positive: return "above 0";
        case Bound::NonNegative: return "of at least 0";
        case Bound::NonZero: return "other than 0";
        case Bound::Fraction: return "of at least 0 and below 1";
    }
    return "";
}

}  // namespace

std::string bound_rule(Bound bound) { return std::string("a finite number ") + bound_text(bound); }

void check_setting(double value, std::string_view name, Bound bound) {
    // Finiteness is tested separately because infinity would pass as Positive and NaN as NonZero.
    if (std::isfinite(value) && within(value, bound)) return;
    throw std::invalid_argument(std::string(name) + " must be " + bound_rule(bound) + ", got " + shortest(value));
}

void check_quantile_level(double level, std::string_view name) {
    // Stated as what is accepted, so that NaN, which fails both comparisons, is refused too.
    if (level >= 0.0 && level <= 1.0) return;
    throw std::invalid_argument(std::string(name) +
                                " must be a fraction in [0, 1] (0.99 for the 99th percentile), got " + shortest(level));
}

void check_ordered_pair(double lower, double upper, std::string_view name, std::string_view ends) {
    const std::string setting(name), end(ends);
    // NaN is tested before the order, since `lower > upper` is false when either end is NaN. Equal
    // ends pass.
    if (std::isnan(lower)) throw std::invalid_argument(setting + ": the lower " + end + " is NaN");
    if (std::isnan(upper)) throw std::invalid_argument(setting + ": the upper " + end + " is NaN");
    if (lower > upper) {
        throw std::invalid_argument(setting + ": the lower " + end + " " + shortest(lower) + " is above the upper " +
                                    end + " " + shortest(upper));
    }
}

}  // namespace rq::core::common
