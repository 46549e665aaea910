/*
 * Joins the family descriptions from three sources into one list in a fixed order, makes a second
 * list with two families exchanged, and finds a family by name. Both lists are built on first use
 * and hold pointers into the source vectors, so no description is copied and callers own nothing.
 * The second list starts as a copy of the first, and the name search runs over the first.
 */
#include "core/families/registry.h"

#include "core/families/book_basis_families.h"
#include "core/families/price_families.h"
#include "core/families/trade_flow_families.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

namespace rq::core::families {

namespace {

// The built-in calculator's family methods after "time", in the order the class declares them.
constexpr std::array<std::string_view, 26> kMethodOrder = {"macd",
                                                           "rsi",
                                                           "price_move_range",
                                                           "price_trend",
                                                           "price_volume_corr",
                                                           "ohlcv",
                                                           "high_low_quantile",
                                                           "volatility",
                                                           "high_low_time",
                                                           "volume",
                                                           "directional_volume",
                                                           "count_volume",
                                                           "price_hl_volume",
                                                           "volume_spike_ohlcv",
                                                           "kline_engulfing",
                                                           "spread",
                                                           "bbo_idq",
                                                           "bbo_count",
                                                           "bbo_move",
                                                           "ob_volume",
                                                           "ob_center",
                                                           "basis",
                                                           "fixedstart",
                                                           "funding_rate",
                                                           "funding_time",
                                                           "index"};

const FamilyDef& described(std::string_view name) {
    for (const auto* families : {&price_families(), &trade_flow_families(), &book_basis_families()})
        for (const auto& f : *families)
            if (f.name == name) return f;
    // Raised while all_families builds its list, so a name in kMethodOrder with no description
    // fails on first use. The reverse goes unreported: a description whose name is not in
    // kMethodOrder is just not listed.
    throw std::logic_error("family without a description: " + std::string(name));
}

}  // namespace

const std::vector<const FamilyDef*>& all_families() {
    // Initialised once even with several threads; if the lambda throws, the next call tries again.
    static const std::vector<const FamilyDef*> all = [] {
        std::vector<const FamilyDef*> out;
        for (std::string_view name : kMethodOrder) out.push_back(&described(name));
        return out;
    }();
    return all;
}

const std::vector<const FamilyDef*>& twin_member_families() {
    // The expression and look-back classes list the volume-spike family first of the two.
    static const std::vector<const FamilyDef*> all = [] {
        // Copies pointers only, so the exchange below leaves all_families as it is.
        std::vector<const FamilyDef*> out = all_families();
        auto at = [&out](std::string_view name) {
            return std::find_if(out.begin(), out.end(), [name](const FamilyDef* f) { return f->name == name; });
        };
        // The two stand next to each other in kMethodOrder, so the other families keep their
        // places. Neither search can return end(), which must not be dereferenced, because
        // all_families holds every name in kMethodOrder or throws.
        std::iter_swap(at("price_hl_volume"), at("volume_spike_ohlcv"));
        return out;
    }();
    return all;
}

const FamilyDef* find_family(const std::string& name) {
    for (const FamilyDef* f : all_families())
        if (f->name == name) return f;
    // Also the answer for "time", which is not in kMethodOrder; callers must test for null.
    return nullptr;
}

}  // namespace rq::core::families
