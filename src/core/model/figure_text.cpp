// Texts and axes of the model-performance sheet: decay multipliers read from column names,
// statistics cells and evenly spaced values.
#include "core/model/figure_data.h"

#include "core/common/text.h"
#include "core/model/names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace rq::core::model {

namespace {

constexpr std::size_t kNumberTextSize = 400;  // any double in fixed notation fits

// Without a precision, to_chars writes the shortest digits that read back as the same double. A
// whole number comes out without a point and gets ".0", so 3 becomes "3.0", while an infinity
// stays "inf".
std::string fixed_text(double value) {
    std::array<char, kNumberTextSize> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string text(buffer.data(), end);
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

bool is_decay_column(std::string_view name) { return name.starts_with(kDecayColumnPrefix); }

double decay_multiplier(std::string_view column_name) {
    const std::optional<std::string_view> field = label_field(column_name);
    if (!field) {
        throw BadMultiplier("decay column '" + std::string(column_name) + "' has no '-' before its multiplier");
    }
    // Copied into a string because strtod needs a terminating null, which a string_view does not
    // promise.
    const std::string text(common::strip_spaces(*field));
    char* end = nullptr;
    const double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    // The number must fill the whole field, so "2x" is refused. The empty test comes first since
    // `end` is still null in that case.
    if (text.empty() || end != text.c_str() + text.size()) {
        throw BadMultiplier("decay column '" + std::string(column_name) + "' has no number as its multiplier");
    }
    return value;
}

std::vector<std::size_t> decay_order(const std::vector<std::string>& names) {
    std::vector<double> multipliers;
    multipliers.reserve(names.size());
    // Each name is parsed once, before sorting, so a bad one throws BadMultiplier before any order
    // exists.
    for (const auto& name : names) multipliers.push_back(decay_multiplier(name));
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts positions rather than names; multipliers 2, 0.5, 2 give 1, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return multipliers[a] < multipliers[b]; });
    return order;
}

std::optional<std::string> cell_text(std::optional<double> value) {
    if (!value || std::isnan(*value)) return std::nullopt;
    const double scale = std::pow(10.0, kCellDecimals);
    // nearbyint follows the current rounding mode, by default ties to even: 0.03125 scales to
    // 312.5, rounds to 312 and shows as "0.0312". An infinite value passes through as "inf".
    return fixed_text(std::nearbyint(*value * scale) / scale);
}

std::optional<std::string> size_text(std::optional<double> count) {
    if (!count || !std::isfinite(*count)) return std::nullopt;
    std::string text = fixed_text(std::trunc(*count));
    // fixed_text gives every finite value a point, so the search finds one: 1234.7 is truncated,
    // written as "1234.0" and cut to "1234".
    return text.substr(0, text.find('.'));
}

std::vector<double> evenly_spaced(double lo, double hi, std::size_t count) {
    std::vector<double> out(count);
    if (count == 0) return out;
    // A single point has no interval to divide by, so its step is 0 and it lands on `lo`.
    const double step = count > 1 ? (hi - lo) / static_cast<double>(count - 1) : 0.0;
    for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<double>(k) * step + lo;
    // Rounding in k * step + lo can miss `hi` slightly, so the last point is set outright.
    if (count > 1) out.back() = hi;
    return out;
}

}  // namespace rq::core::model
