// Fixed tables of the frame: which namespace owns each public name, and which
// component imports each outside name.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace rq::bind {

// In registration order: the order in which namespaces are created and registered.
inline constexpr std::array<std::string_view, 11> kNamespaces = {
    "data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"};

// (public name, namespace), namespace by namespace, each in its __all__ order.
const std::vector<std::pair<std::string_view, std::string_view>>& name_to_module_table();

// (outside name, components importing it), in table order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& imported_to_modules_table();

}  // namespace rq::bind
