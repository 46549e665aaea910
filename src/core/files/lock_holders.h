// Who holds a folder's locks, as /proc shows them, and whether such a holder may write the folder:
// what the folder lock's waits judge and name.
#pragma once

#include "core/files/write_right.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace rq::core::files::locks {

// A process holding a lock, as /proc shows it: none of its rights where /proc does not show them;
// pid 0 for a lock /proc shows without the process that holds it now.
struct Holder {
    pid_t pid = 0;
    bool exclusive = false;
    std::optional<Writer> writer;
};

// The processes holding a whole-file lock of the folder `fd` now, each once: the process that
// took it, as /proc/locks names it, while it keeps its open; else those that share that open.
std::vector<Holder> holders_of(int fd);

// The processes holding a lock of the byte `byte` of the folder `fd`: those /proc/locks names (a
// process's lock), and those whose open of the folder holds one (an open's lock, which
// /proc/locks shows without its process: each process's descriptors are looked at, those of the
// processes this one may look into), each once. None where /proc does not show them.
std::vector<Holder> byte_holders_of(int fd, long long byte);

// True unless the holder is shown to have no right to write the folder `fd`, by the kernel's rule.
bool may_write(const Holder& h, int fd);

// True when every other process that holds the folder `fd` is one that may not write it: such a
// lock is no writer's, whatever kind it is.
bool held_by_readers_only(int fd);

// Holders as a message names them.
std::string text_of(const std::vector<Holder>& holders);

// The holders of the folder `fd`'s lock as a message names them.
std::string holders_text(int fd);

}  // namespace rq::core::files::locks
