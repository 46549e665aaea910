#include "core/common/setting_check.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace rq::core::common {

namespace {

std::string shortest(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

void check_setting(double value, std::string_view name, Bound bound) {
    const bool ok = std::isfinite(value) && (bound == Bound::Positive ? value > 0.0 : value >= 0.0);
    if (ok) return;
    throw std::invalid_argument(std::string(name) + " must be a finite number " +
                                (bound == Bound::Positive ? "above 0" : "of at least 0") + ", got " + shortest(value));
}

}  // namespace rq::core::common
