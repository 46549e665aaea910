// One writer of a folder at a time, across the threads of a process as well as processes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace rq::core::tools {

// An exclusive lock on a folder, taken on a descriptor of the folder itself so that no file is
// added to it, and released when the last holder lets go or by the system when the process
// dies. A thread's locks on one folder are shared, so a writer called by another writer of the
// same folder on the same thread goes on; another thread of the process, another process, or
// another open of the folder elsewhere is refused. A forked child holds none of its parent's
// locks: it lets their descriptors go at fork, so it is refused like any other process while
// the parent writes, and never keeps the folder locked once the parent's write ends.
class FolderLock {
public:
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // The folder's device and inode.
    using Id = std::pair<dev_t, ino_t>;

private:
    friend std::shared_ptr<FolderLock> lock_folder(const std::string& folder);
    explicit FolderLock(std::thread::id owner);
    int fd_ = -1;
    Id id_{};
    std::thread::id owner_;
    // The process that opened it: a forked child's copy of the object owns no descriptor.
    pid_t process_;
};

// A folder another holder has locked.
struct FolderBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Locks `folder` (links followed) without waiting: FolderBusy when it is locked by another
// holder, none when it is missing or no folder (the writer's own checks then speak), a
// filesystem_error with the system's error otherwise.
std::shared_ptr<FolderLock> lock_folder(const std::string& folder);

}  // namespace rq::core::tools
