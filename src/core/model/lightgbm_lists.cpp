/*
 * Takes list settings apart at commas and brackets. The views bracket_groups returns point into
 * the caller's text, which must outlive them. list_length puts each item to a rule, while
 * bracket_groups checks the form alone and leaves the items unjudged.
 */
#include "core/model/lightgbm_lists.h"

#include "core/common/text.h"

#include <charconv>
#include <cmath>

namespace rq::core::model {

namespace {

constexpr char kSeparator = ',';
constexpr char kOpen = '[';
constexpr char kClose = ']';

bool keeps(std::string_view item, const ItemRule& rule) {
    double value = 0.0;
    // from_chars accepts no leading blank or plus sign and must use up the whole item, so "+1" and
    // "1 " fail. As an integer "3.0" passes and "3.5" does not.
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (item.empty() || error != std::errc() || end != item.data() + item.size()) return false;
    if (!rule.integer) return true;
    return std::isfinite(value) && std::trunc(value) == value && value >= rule.lowest && value <= rule.highest;
}

}  // namespace

std::optional<std::size_t> list_length(std::string_view text, const ItemRule& rule) {
    if (text.empty()) return 0;
    const std::vector<std::string_view> items = common::split(text, kSeparator);
    for (const std::string_view item : items) {
        if (!keeps(item, rule)) return std::nullopt;
    }
    return items.size();
}

std::optional<std::vector<std::vector<std::string_view>>> bracket_groups(std::string_view text) {
    std::vector<std::vector<std::string_view>> groups;
    while (!text.empty()) {
        if (!groups.empty()) {
            if (text.front() != kSeparator) return std::nullopt;
            text.remove_prefix(1);
        }
        const std::size_t close = text.find(kClose);
        if (!text.starts_with(kOpen) || close == std::string_view::npos) return std::nullopt;
        // In "[0,1],[2]" the first close is at 4, so this is "0,1" and ",[2]" remains for the next
        // round.
        const std::string_view inside = text.substr(1, close - 1);
        if (inside.find(kOpen) != std::string_view::npos) return std::nullopt;
        groups.push_back(inside.empty() ? std::vector<std::string_view>{} : common::split(inside, kSeparator));
        text.remove_prefix(close + 1);
    }
    return groups;
}

}  // namespace rq::core::model
