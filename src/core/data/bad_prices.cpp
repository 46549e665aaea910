/*
 * Looks a column up by name, sorts its non-NaN prices by what is wrong with them, and turns the
 * tallies into one line of text. The `BadPrice` values index both the tallies and the reason
 * texts, so their order is also the order of the text.
 */
#include "core/data/bad_prices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace rq::core::data {

namespace {

// What is wrong with a price, in the order the record lists them.
enum class BadPrice { zero, negative, infinite, count_ };

// A new reason needs its text at the same position here; a missing one would leave a null pointer
// to be appended.
constexpr std::array<const char*, static_cast<std::size_t>(BadPrice::count_)> kReasonText = {"at 0", "below 0",
                                                                                             "infinite"};

// A present price that is no finite number above zero, and what is wrong with it.
std::optional<BadPrice> bad_price(double price) {
    if (std::isnan(price) || (std::isfinite(price) && price > 0.0)) return std::nullopt;
    // Tested before the sign, so minus infinity counts as infinite, not as below 0.
    if (std::isinf(price)) return BadPrice::infinite;
    return price == 0.0 ? BadPrice::zero : BadPrice::negative;
}

// `first_ts` means something only once `count` is above 0.
struct Tally {
    std::size_t count = 0;
    std::int64_t first_ts = 0;
};

std::string rows_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " row " : " rows "); }

}  // namespace

std::optional<std::string> bad_prices(const DayTable& day, const std::string& column) {
    const auto name = std::find(day.names.begin(), day.names.end(), column);
    if (name == day.names.end()) return std::nullopt;
    const std::vector<double>& price = day.columns[static_cast<std::size_t>(name - day.names.begin())];
    std::array<Tally, static_cast<std::size_t>(BadPrice::count_)> tallies{};
    std::size_t present = 0, bad = 0;
    for (std::size_t r = 0; r < price.size(); ++r) {
        if (std::isnan(price[r])) continue;
        ++present;
        const std::optional<BadPrice> reason = bad_price(price[r]);
        if (!reason) continue;
        ++bad;
        Tally& t = tallies[static_cast<std::size_t>(*reason)];
        // The old count is tested, so only the lowest row of each reason sets the timestamp.
        if (t.count++ == 0) t.first_ts = day.grid.ts(r);
    }
    if (bad == 0) return std::nullopt;
    // Prices 5, 0, NaN, -1, 0 give "3 of the day's 4 prices", then "2 rows at 0" and "1 row below
    // 0".
    std::string text = std::to_string(bad) + " of the day's " + std::to_string(present) + " prices (" + column +
                       (bad == 1 ? ") is" : ") are") + " no finite number above 0: ";
    std::string listed;
    for (std::size_t k = 0; k < tallies.size(); ++k) {
        if (tallies[k].count == 0) continue;
        listed += (listed.empty() ? "" : "; ") + rows_text(tallies[k].count) + kReasonText[k] + ", the first at ts " +
                  std::to_string(tallies[k].first_ts);
    }
    return text + listed;
}

}  // namespace rq::core::data
