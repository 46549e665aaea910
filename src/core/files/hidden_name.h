// The hidden name a file is written under until it is whole, and the test that tells such a
// name (a killed write's leftover) from a file of the folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rq::core::files {

// The longest file name most file systems take, used where a folder's own limit is unknown.
constexpr std::size_t kDefaultNameMax = 255;
// The length of a hidden name's own part, as the library makes it: letters and digits.
constexpr std::size_t kUniqueChars = 12;

// ".<name>.<unique>.partial", or where that would be longer than `name_max` bytes a shorter name
// of the same form: the start of `name` (cut before a multi-byte character, never inside it) and
// a hash of the whole name. `unique` is the writer's own part (random), so that no other writer
// of `name` shares or foresees it.
std::string hidden_name(std::string_view name, std::string_view unique, std::size_t name_max = kDefaultNameMax);

// True for a name of the library's own that a listing passes over: one `hidden_name` makes with an
// own part as the library makes it (".<name>.<kUniqueChars letters or digits>.partial"), and the
// archive's staging folders (".archive-staging-<uid>.partial", ".archive-staging.partial"). A
// user's ".notes.partial" is none: it is read, listed and copied as any file.
bool is_hidden_partial(std::string_view name);

// True when `entry` is a name `hidden_name` makes for `name` in a folder whose names may be
// `name_max` bytes long, with an own part as the library makes it.
bool is_hidden_name_of(std::string_view entry, std::string_view name, std::size_t name_max = kDefaultNameMax);

}  // namespace rq::core::files
