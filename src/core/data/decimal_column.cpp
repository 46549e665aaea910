#include "core/data/decimal_column.h"

#include "core/common/numeric.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace rq::core::data {

namespace {

using common::kNaN;

// Units of up to 10^-9: beyond that a day file's values are no short decimals.
constexpr int kMaxDecimals = 9;
constexpr std::array<double, kMaxDecimals + 1> kScales = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
// The units of an absent value; no value's units reach it.
constexpr std::int32_t kAbsentUnits = std::numeric_limits<std::int32_t>::min();
constexpr double kMaxUnits = std::numeric_limits<std::int32_t>::max();
// The steps of an absent value; every value's steps lie below it.
constexpr std::uint16_t kAbsentSteps = std::numeric_limits<std::uint16_t>::max();

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The whole number nearest `x` (ties to even, as the default rounding), for |x| below 2^51;
// beyond, a number as large, which the units' bound refuses. No call to the C library.
double nearest_whole(double x) {
    constexpr double kNoFraction = 6755399441055744.0;  // 1.5 * 2^52: a sum this large has no fraction
    return (x + kNoFraction) - kNoFraction;
}

// `value` as units of 10^-decimals, where those units give it back bit for bit (a quotient of
// two exact doubles is the double nearest the decimal, as a correctly rounded parse gives it).
bool to_units(double value, double scale, std::int32_t& units) {
    const double whole = nearest_whole(value * scale);
    const bool fits = std::abs(whole) <= kMaxUnits;  // not for a NaN
    units = static_cast<std::int32_t>(fits ? whole : 0.0);
    return fits && same_bits(static_cast<double>(units) / scale, value);
}

double scale_of(int decimals) { return kScales[static_cast<std::size_t>(decimals)]; }

}  // namespace

DecimalColumn::DecimalColumn(const std::vector<double>& values) : units_(values.size()) {
    for (std::size_t failed = fill_units(values); failed < values.size(); failed = fill_units(values)) {
        // the first value the unit cannot give back sets a finer one; the values before are made again
        std::int32_t units = 0;
        do {
            if (++decimals_ > kMaxDecimals) {
                std::vector<std::int32_t>().swap(units_);  // its room too, which `= {}` keeps
                plain_ = values;
                return;
            }
        } while (!to_units(values[failed], scale_of(decimals_), units));
    }
    narrow();
}

void DecimalColumn::narrow() {
    std::int32_t least = std::numeric_limits<std::int32_t>::max(), most = std::numeric_limits<std::int32_t>::min();
    for (const std::int32_t u : units_) {
        if (u == kAbsentUnits) continue;
        least = std::min(least, u);
        most = std::max(most, u);
    }
    if (least > most) least = most = 0;  // every value absent
    if (static_cast<std::int64_t>(most) - least >= kAbsentSteps) return;
    least_ = least;
    steps_.resize(units_.size());
    for (std::size_t i = 0; i < units_.size(); ++i) {
        steps_[i] = units_[i] == kAbsentUnits ? kAbsentSteps : static_cast<std::uint16_t>(units_[i] - least);
    }
    std::vector<std::int32_t>().swap(units_);  // its room too, which `= {}` keeps
}

std::size_t DecimalColumn::fill_units(const std::vector<double>& values) {
    const double scale = scale_of(decimals_);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (same_bits(values[i], kNaN)) {
            units_[i] = kAbsentUnits;
        } else if (!to_units(values[i], scale, units_[i])) {
            return i;
        }
    }
    return values.size();
}

std::vector<double> DecimalColumn::values() const {
    if (steps_.empty() && units_.empty()) return plain_;  // its doubles (a column of no unit), or none
    const double scale = scale_of(decimals_);
    if (!steps_.empty()) {
        std::vector<double> out(steps_.size());
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            const double value = static_cast<double>(least_ + steps_[i]) / scale;
            out[i] = steps_[i] == kAbsentSteps ? kNaN : value;
        }
        return out;
    }
    std::vector<double> out(units_.size());
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const double value = static_cast<double>(units_[i]) / scale;
        out[i] = units_[i] == kAbsentUnits ? kNaN : value;
    }
    return out;
}

std::size_t DecimalColumn::bytes() const {
    return sizeof(*this) + units_.size() * sizeof(std::int32_t) + steps_.size() * sizeof(std::uint16_t) +
           plain_.size() * sizeof(double);
}

}  // namespace rq::core::data
