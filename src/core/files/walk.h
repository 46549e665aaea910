// What the walk of a path (walk.cpp) lends the other units of the held folders.
#pragma once

namespace rq::core::files {

// True when the descriptor `fd` holds a file of the kernel's /proc.
bool on_proc(int fd);

}  // namespace rq::core::files
