// A day column kept compact: day files write their values with a few decimals, so most columns
// are whole numbers of a decimal unit that fit 32 bits, half the room of their doubles, and a
// day's prices, counts and sizes mostly lie within 16 bits of their least, a quarter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rq::core::data {

// A column's values as whole numbers of 10^-decimals, where every value comes back bit for bit
// from its units (the absent value too), kept as their steps above the least where those fit 16
// bits; otherwise its doubles as they are.
class DecimalColumn {
public:
    explicit DecimalColumn(const std::vector<double>& values);
    // The values, each the double it was made of.
    std::vector<double> values() const;
    std::size_t bytes() const;

private:
    // Units of every value in the current decimals, up to the first they cannot give back, whose
    // position it returns (the column's size when none).
    std::size_t fill_units(const std::vector<double>& values);
    // The units as steps above `least_` where every one fits.
    void narrow();

    std::vector<std::int32_t> units_;
    std::vector<std::uint16_t> steps_;
    std::int32_t least_ = 0;
    std::vector<double> plain_;  // where no unit gives every value back
    int decimals_ = 0;
};

}  // namespace rq::core::data
