// LightGBM's list settings read from the text it is handed, as it reads them: items between
// commas, and groups of items between brackets.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace rq::core::model {

// What every item of a list must be: a real number, or an integer (a whole real number's text
// counts as one, as LightGBM reads it) within bounds.
struct ItemRule {
    bool integer = false;
    double lowest = 0.0, highest = 0.0;  // an integer's bounds, both included
};

// The items of `text` when each keeps `rule`, else none. An empty text holds no item.
std::optional<std::size_t> list_length(std::string_view text, const ItemRule& rule);

// "[0,1],[2]" as its groups' items; none for a text of another form.
std::optional<std::vector<std::vector<std::string_view>>> bracket_groups(std::string_view text);

}  // namespace rq::core::model
