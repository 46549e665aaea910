/*
 * Puts an emptiness test in front of the shared name checks, which let an empty name through.
 */
#include "core/model/report_names.h"

#include "core/model/names.h"

#include <string>

namespace rq::core::model {

namespace {

void check_not_empty(std::string_view name, std::string_view what) {
    // An empty part adds nothing after the slash: "plots/" plus "" still names plots.
    if (name.empty()) throw UnsafeName(std::string(what) + " is empty and would name its parent folder");
}

}  // namespace

void check_path_part(std::string_view name, std::string_view what) {
    check_not_empty(name, what);
    check_safe_name(name, what);
}

void check_symbol_part(std::string_view name) {
    check_not_empty(name, "symbol");
    check_symbol_name(name);
}

}  // namespace rq::core::model
