// Fixed tables of the frame: the namespaces, and which component imports each outside
// name. The public names are declared by the component bodies' definitions (frame.h).
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace rq::bind {

// In registration order: the order in which namespaces are created and registered.
inline constexpr std::array<std::string_view, 11> kNamespaces = {
    "data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"};

// (outside name, components importing it), in table order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& imported_to_modules_table();

}  // namespace rq::bind
