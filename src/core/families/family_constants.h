// Constants of the family formulas that both calculators (the built-in descriptions and
// their expression twins) must share to give the same features.
#pragma once

namespace rq::core::families {

// Keeps the mean gain and loss finite over windows without a rising or falling interval.
inline constexpr double kCountFloor = 1e-9;
// Share of the price added to the deviation that scales the distance to the window extremes.
inline constexpr double kPriceShareOfScale = 0.1;

}  // namespace rq::core::families
