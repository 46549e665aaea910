// The look-back calculator's core: every feature a family call writes, under the name the
// built-in calculator gives it, with the seconds of history it reads before the day's
// start; and the check of those needs against the whole days loaded.
#pragma once

#include "core/families/daily_run.h"
#include "core/families/look_back_rule.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rq::core::families {

// Hands each feature of `call` with its need to `write`, in the built-in write order. The
// reference market's short name is asked of `short_name` only when its block is reached,
// so a bad reference market fails after the own features are written.
void call_look_back(const FamilyCall& call, std::int64_t start, std::int64_t dump,
                    const std::function<std::string(const std::string&)>& short_name,
                    const std::function<void(const std::string&, std::int64_t)>& write);

// The time family's features; they read no history.
const std::vector<std::string>& time_feature_names();

// The warning for a feature needing `seconds` of history when `days` whole days are
// loaded; none when the days suffice.
std::optional<std::string> look_back_shortfall(const std::string& name, double seconds, double days);

}  // namespace rq::core::families
