/*
 * Works out which sub-horizons, in whole seconds, a label is mixed from, and tells which of them
 * cannot give a label. Multipliers are spaced evenly from first to last, scaled by the horizon and
 * rounded.
 */
#include "core/label/horizons.h"

#include "core/common/integer.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace rq::core::label {

double whole_horizon(double product) {
    if (!std::isfinite(product)) {
        throw std::invalid_argument("prediction horizon x decay multiplier must be finite");
    }
    const double whole = std::nearbyint(product);
    // Truncation alone would turn 0.29 x 100, held as 28.999999999999996, into 28.
    return std::fabs(product - whole) <= kWholeTolerance ? whole : std::trunc(product);
}

std::vector<std::int64_t> sub_horizons(std::int64_t count, double first, double last, double horizon) {
    if (count < 0) {
        throw std::invalid_argument("Number of samples, " + std::to_string(count) + ", must be non-negative.");
    }
    std::vector<std::int64_t> out(static_cast<std::size_t>(count));
    const double delta = last - first;
    const std::int64_t div = count - 1;
    const double step = div > 0 ? delta / static_cast<double>(div) : 0.0;
    for (std::int64_t k = 0; k < count; ++k) {
        const double kd = static_cast<double>(k);
        double x;
        if (div <= 0) {
            x = kd * delta + first;
        } else if (step == 0.0) {
            // When the step underflows to 0 although the ends differ, dividing k first keeps the
            // spacing.
            x = kd / static_cast<double>(div) * delta + first;
        } else {
            x = kd * step + first;
        }
        // The end is set exactly, free of rounding from the multiplication. Three samples from 0.5
        // to 1.5 at horizon 60 give 30, 60 and 90.
        if (count > 1 && k == count - 1) x = last;
        const double seconds = std::nearbyint(x * horizon);
        const auto sub = common::exact_int64(seconds);
        if (!sub) throw std::invalid_argument("its sub-horizons must be whole seconds within int64");
        out[static_cast<std::size_t>(k)] = *sub;
    }
    return out;
}

EmptyLabel empty_label(ReturnType type, std::int64_t sub_horizon, std::int64_t interval_seconds) {
    if (sub_horizon == 0) return EmptyLabel::NothingAhead;
    // The grid matters to time labels only, and this also keeps a zero interval away from the
    // remainder below.
    if (type != ReturnType::Time || interval_seconds <= 0) return EmptyLabel::None;
    if (sub_horizon < 0) return EmptyLabel::NothingAhead;
    // At a 60-second interval, 120 is on the grid and 90 is not.
    return sub_horizon % interval_seconds == 0 ? EmptyLabel::None : EmptyLabel::OffGrid;
}

EmptySubHorizon first_empty_sub_horizon(ReturnType type, std::span<const std::int64_t> subs,
                                        std::int64_t interval_seconds) {
    for (const std::int64_t sub : subs) {
        const EmptyLabel why = empty_label(type, sub, interval_seconds);
        if (why != EmptyLabel::None) return {why, sub};
    }
    return {};
}

}  // namespace rq::core::label
