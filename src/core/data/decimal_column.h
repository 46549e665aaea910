// A day column kept compact: day files write their values with a few decimals, so most columns
// are whole numbers of a decimal unit that fit 32 bits, half the room of their doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rq::core::data {

// A column's values as whole numbers of 10^-decimals, where every value comes back bit for bit
// from its units (the absent value too); otherwise its doubles as they are.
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

    std::vector<std::int32_t> units_;
    std::vector<double> plain_;  // where no unit gives every value back
    int decimals_ = 0;
};

}  // namespace rq::core::data
