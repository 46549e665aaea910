// The hidden name a file is written under until it is whole, and the test that tells such a
// name (a killed write's leftover) from a file of the folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rq::core::common {

// The longest file name most file systems take, used where a folder's own limit is unknown.
constexpr std::size_t kDefaultNameMax = 255;

// ".<name>.<unique>.partial", or where that would be longer than `name_max` bytes a shorter name
// of the same form: the start of `name` (cut before a multi-byte character, never inside it) and
// a hash of the whole name. `unique` is the writer's own part (random), so that no other writer
// of `name` shares or foresees it.
std::string hidden_name(std::string_view name, std::string_view unique, std::size_t name_max = kDefaultNameMax);

// True for a name `hidden_name` makes: hidden, ending with ".partial". Nothing the library
// reads, lists, counts or copies carries such a name.
bool is_hidden_partial(std::string_view name);

}  // namespace rq::core::common
