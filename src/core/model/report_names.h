// Names that a report turns into folders and files of a results folder.
#pragma once

#include <string_view>

namespace rq::core::model {

// A label column, symbol, iteration count or signal index as it enters a path: refused with
// UnsafeName when it is empty, is "." or holds "/", "\", ".." or a NUL byte, since it would then name a folder
// outside the one meant for it, or when it is longer than a folder entry may be.
void check_path_part(std::string_view name, std::string_view what);

// An evaluated symbol: as above, and never "overall", the folder of all symbols together.
void check_symbol_part(std::string_view name);

}  // namespace rq::core::model
