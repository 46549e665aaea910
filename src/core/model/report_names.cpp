#include "core/model/report_names.h"

#include "core/model/names.h"

#include <string>

namespace rq::core::model {

void check_path_part(std::string_view name, std::string_view what) {
    if (name.empty()) throw UnsafeName(std::string(what) + " is empty and would name its parent folder");
    check_safe_name(name, what);
}

}  // namespace rq::core::model
