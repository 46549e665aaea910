// The horizon arithmetic of a label: a decay copy's whole horizon, its sub-horizons, and
// the sub-horizons no target can cover.
#pragma once

#include "core/label/return_type.h"

#include <cstdint>
#include <span>
#include <vector>

namespace rq::core::label {

// A horizon times a decay multiplier within this distance of an integer is that integer
// (100 x 0.29 is 29).
inline constexpr double kWholeTolerance = 1e-9;

// The whole horizon of a non-integer product of a horizon and a decay multiplier: the nearest
// integer within kWholeTolerance, else the product truncated toward zero. Throws
// std::invalid_argument for a product that is not finite.
double whole_horizon(double product);

// Evenly spaced multiples of the horizon from first to last, rounded half to even. Throws
// std::invalid_argument for a multiple that is no int64 (NaN, or beyond it).
std::vector<std::int64_t> sub_horizons(std::int64_t count, double first, double last, double horizon);

// Why no target can be valid for a sub-horizon on any row. A valid target covers more than
// nothing and, under "time" (horizon limits [1, 1]), exactly the sub-horizon's seconds, while
// rows lie `interval_seconds` apart; a label is missing wherever one of its sub-horizons is.
enum class EmptyLabel { None, NothingAhead, OffGrid };
EmptyLabel empty_label(ReturnType type, std::int64_t sub_horizon, std::int64_t interval_seconds);

// The first of `subs` that leaves its label empty, and why (EmptyLabel::None when none does).
struct EmptySubHorizon {
    EmptyLabel why = EmptyLabel::None;
    std::int64_t sub = 0;
};
EmptySubHorizon first_empty_sub_horizon(ReturnType type, std::span<const std::int64_t> subs,
                                        std::int64_t interval_seconds);

}  // namespace rq::core::label
