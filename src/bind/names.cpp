/*
 * Holds the fixed table of which component namespaces receive each outside name.
 * facade_imported_names looks up the outside objects found on the root here and sets each on the
 * namespaces listed; a name without a row reaches none.
 */
#include "bind/names.h"

namespace rq::bind {

using Group = std::pair<std::string_view, std::vector<std::string_view>>;

const std::vector<Group>& imported_to_modules_table() {
    // Built on the first call and kept for the process, so the returned reference stays valid.
    static const std::vector<Group> table = {
        {"GridSpec", {"model"}},
        {"Manager", {"parallel"}},
        {"Parallel", {"parallel"}},
        {"Thread", {"parallel"}},
        {"_ext", {"data", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"}},
        {"copy", {"feature"}},
        {"datetime", {"tools"}},
        {"delayed", {"parallel"}},
        {"deque", {"feature", "label"}},
        {"find_spec", {"feature"}},
        {"json", {"data", "model", "tools"}},
        {"lgb", {"loss", "model"}},
        {"matplotlib", {"model"}},
        {"minimize", {"loss"}},
        {"np", {"data", "feature", "label", "loss", "model", "sampler", "scaler", "tools", "weight"}},
        {"os", {"model", "parallel", "tools"}},
        {"pd", {"data", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"}},
        {"shutil", {"tools"}},
        {"time", {"tools"}},
    };
    return table;
}

}  // namespace rq::bind
