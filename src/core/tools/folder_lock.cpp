#include "core/tools/folder_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <system_error>

namespace rq::core::tools {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A lock this process holds. Its descriptor is listed beside it: a fork while its last holder
// lets it go must still find the descriptor.
struct Held {
    std::weak_ptr<FolderLock> lock;
    int fd;
};

// The locks this process holds, by folder. A descriptor is listed from its flock to its close,
// both under the mutex, and every descriptor is opened under it: a child forked at any moment
// inherits exactly the listed ones. Recursive, as a lock let go while the mutex is held (a
// refused or unneeded one) takes it again.
struct HeldLocks {
    std::recursive_mutex mutex;
    std::map<FolderLock::Id, Held> locks;
};

HeldLocks& held_locks();

// The list is whole across fork: its mutex is held through it.
void before_fork() { held_locks().mutex.lock(); }

void after_fork_in_parent() { held_locks().mutex.unlock(); }

// The child closes its copies of the descriptors (the parent's locks live on through the
// parent's own) and forgets the list, so that none of its threads holds a lock. The mutex is
// made anew rather than unlocked: a recursive mutex belongs to its locker's thread id, which the
// child's thread no longer has.
void after_fork_in_child() {
    HeldLocks& held = held_locks();
    for (const auto& [id, entry] : held.locks) ::close(entry.fd);
    held.locks.clear();
    new (&held.mutex) std::recursive_mutex;
}

HeldLocks& held_locks() {
    // Never destroyed: a lock may be let go while the process exits, after static destruction.
    static HeldLocks* const held = [] {
        if (const int error = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); error != 0) {
            throw std::system_error(error, std::generic_category(), "pthread_atfork");
        }
        return new HeldLocks;
    }();
    return *held;
}

}  // namespace

FolderLock::FolderLock(std::thread::id owner) : owner_(owner), process_(::getpid()) {}

FolderLock::~FolderLock() {
    // Nothing opened; or a forked child's copy, whose descriptor the child let go at fork (its
    // number may name another file since).
    if (fd_ < 0 || process_ != ::getpid()) return;
    HeldLocks& held = held_locks();
    const std::lock_guard guard(held.mutex);
    if (auto it = held.locks.find(id_); it != held.locks.end() && it->second.fd == fd_) held.locks.erase(it);
    ::close(fd_);
}

std::shared_ptr<FolderLock> lock_folder(const std::string& folder) {
    HeldLocks& held = held_locks();
    const std::lock_guard guard(held.mutex);
    // Made before the open, so that the descriptor has its owner whatever fails next.
    std::shared_ptr<FolderLock> lock(new FolderLock(std::this_thread::get_id()));
    lock->fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock->fd_ < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return nullptr;
        fail("open", folder);
    }
    struct stat st{};
    if (::fstat(lock->fd_, &st) != 0) fail("fstat", folder);
    lock->id_ = {st.st_dev, st.st_ino};
    const auto busy = [&] { return FolderBusy("'" + folder + "' is locked by another writer"); };
    if (auto it = held.locks.find(lock->id_); it != held.locks.end()) {
        if (auto listed = it->second.lock.lock()) {
            // Another thread's write is as foreign as another process's: both would interleave
            // their files in the folder.
            if (listed->owner_ != lock->owner_) throw busy();
            return listed;
        }
        // Its last holder is letting it go: the folder is still locked, and the flock refuses.
    }
    while (::flock(lock->fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) throw busy();
        fail("flock", folder);
    }
    held.locks[lock->id_] = {lock, lock->fd_};
    return lock;
}

}  // namespace rq::core::tools
