#include "core/tools/folder_lock.h"
#include "core/tools/file_tree.h"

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
#include <set>
#include <system_error>

namespace rq::core::tools {

namespace {

// How often a writer looks again whether the readers have left.
constexpr std::chrono::milliseconds kPoll{2};
constexpr const char* kWritten = "another run is writing this folder";
constexpr const char* kSelfRead = "this run is reading this folder and cannot write it meanwhile";

[[noreturn]] void fail(const char* what, const std::string& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The locks this process holds, by folder, and every descriptor they opened. A descriptor is
// listed from its open to its close, both under the mutex: a child forked at any moment inherits
// exactly the listed ones, and closes them. Recursive, as a lock let go while the mutex is held
// (a refused or unneeded one) takes it again.
struct HeldLocks {
    std::recursive_mutex mutex;
    std::map<FolderLock::Id, std::weak_ptr<FolderLock>> writes;
    std::map<std::pair<FolderLock::Id, std::thread::id>, std::weak_ptr<ReadLock>> reads;
    std::set<int> fds;
};

HeldLocks& held_locks();

// The list is whole across fork: its mutex is held through it.
void before_fork() { held_locks().mutex.lock(); }

void after_fork_in_parent() { held_locks().mutex.unlock(); }

// The child closes its copies of the descriptors (the parent's locks live on through the
// parent's own) and forgets the lists, so that none of its threads holds a lock. The mutex is
// made anew rather than unlocked: a recursive mutex belongs to its locker's thread id, which the
// child's thread no longer has.
void after_fork_in_child() {
    HeldLocks& held = held_locks();
    for (const int fd : held.fds) ::close(fd);
    held.fds.clear();
    held.writes.clear();
    held.reads.clear();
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

// A folder's descriptor, listed; -1 when the folder is missing or no folder.
int open_listed(const std::string& path, int flags) {
    HeldLocks& held = held_locks();
    const std::lock_guard guard(held.mutex);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return -1;
        fail("open", path);
    }
    held.fds.insert(fd);
    return fd;
}

void close_listed(int& fd) {
    if (fd < 0) return;
    HeldLocks& held = held_locks();
    const std::lock_guard guard(held.mutex);
    held.fds.erase(fd);
    ::close(fd);
    fd = -1;
}

FolderLock::Id id_of(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail("fstat", path);
    return {st.st_dev, st.st_ino};
}

// flock without waiting; false when another holder's lock stands in the way.
bool try_flock(int fd, int how, const std::string& path) {
    while (::flock(fd, how | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        fail("flock", path);
    }
    return true;
}

void wait_flock(int fd, int how, const std::string& path) {
    while (::flock(fd, how) != 0) {
        if (errno != EINTR) fail("flock", path);
    }
}

// A reader's intent to come in, a read lock on the folder's first byte (an open-file-description
// lock, apart from the flocks): a writer about to start lets the readers that wait for the
// previous write in first, so that a load never waits through more than one write.
void set_intent(int fd, short type, const std::string& path) {
    struct flock intent{};
    intent.l_type = type;
    intent.l_whence = SEEK_SET;
    intent.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &intent) != 0) fail("fcntl", path);
}

// True when some reader waits to come in.
bool readers_waiting(int fd, const std::string& path) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) fail("fcntl", path);
    return probe.l_type != F_UNLCK;
}

// True when only readers hold `path` shared: a reader passing through, or one reading a folder
// without "results"; false when a writer holds it.
bool only_readers(const std::string& path) {
    int fd = open_listed(path, 0);
    if (fd < 0) return false;
    const bool shared = try_flock(fd, LOCK_SH, path);
    close_listed(fd);
    return shared;
}

// Takes `fd` exclusively once the readers in it have left, looking again every kPoll; readers
// that do not leave within kReaderWait are refused. `writer_may_hold` tells a writer's lock from a
// reader's when the first try fails.
void take_from_readers(int fd, const std::string& path, bool writer_may_hold) {
    const auto give_up = std::chrono::steady_clock::now() + kReaderWait;
    while ((writer_may_hold && readers_waiting(fd, path)) || !try_flock(fd, LOCK_EX, path)) {
        if (writer_may_hold && !only_readers(path)) throw FolderBusy(kWritten);
        if (std::chrono::steady_clock::now() > give_up) {
            throw FolderBusy("other runs are reading this folder and did not let it go within " +
                             std::to_string(kReaderWait.count()) + " s");
        }
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace

FolderLock::FolderLock(std::thread::id owner) : owner_(owner), process_(::getpid()) {}

FolderLock::~FolderLock() {
    // Nothing opened; or a forked child's copy, whose descriptors the child let go at fork (their
    // numbers may name other files since).
    if (process_ != ::getpid()) return;
    HeldLocks& held = held_locks();
    const std::lock_guard guard(held.mutex);
    if (auto it = held.writes.find(id_); it != held.writes.end() && it->second.expired()) held.writes.erase(it);
    close_listed(results_fd_);
    close_listed(fd_);
}

ReadLock::~ReadLock() {
    if (process_ != ::getpid()) return;
    HeldLocks& held = held_locks();
    const std::lock_guard guard(held.mutex);
    if (auto it = held.reads.find({id_, owner_}); it != held.reads.end() && it->second.expired()) {
        held.reads.erase(it);
    }
    close_listed(fd_);
}

std::shared_ptr<FolderLock> lock_folder(const std::string& folder) {
    // Never through another user's planted link: the lock is taken where the writes go.
    const std::string path = write_path(folder).string();
    HeldLocks& held = held_locks();
    std::unique_lock guard(held.mutex);
    // Made before the open, so that the descriptor has its owner whatever fails next.
    std::shared_ptr<FolderLock> lock(new FolderLock(std::this_thread::get_id()));
    lock->fd_ = open_listed(path, O_NOFOLLOW);
    if (lock->fd_ < 0) return nullptr;
    lock->id_ = id_of(lock->fd_, path);
    if (auto it = held.writes.find(lock->id_); it != held.writes.end()) {
        if (auto listed = it->second.lock()) {
            // Another thread's write is as foreign as another process's: both would interleave
            // their files in the folder.
            if (listed->owner_ != lock->owner_) throw FolderBusy(kWritten);
            return listed;
        }
        // Its last holder is letting it go: the folder is still locked, and the flock refuses.
    }
    if (held.reads.contains({lock->id_, lock->owner_})) throw FolderBusy(kSelfRead);
    guard.unlock();
    // No new reader passes the folder once it is held; those already in "results" are waited for.
    take_from_readers(lock->fd_, path, true);
    lock->results_fd_ = open_listed(path + "/" + kReadFolder, 0);
    if (lock->results_fd_ >= 0) take_from_readers(lock->results_fd_, path, false);
    guard.lock();
    held.writes[lock->id_] = lock;
    return lock;
}

std::shared_ptr<ReadLock> lock_for_reading(const std::string& folder) {
    HeldLocks& held = held_locks();
    std::unique_lock guard(held.mutex);
    std::shared_ptr<ReadLock> lock(new ReadLock);
    lock->process_ = ::getpid();
    lock->owner_ = std::this_thread::get_id();
    lock->fd_ = open_listed(folder, 0);
    if (lock->fd_ < 0) return nullptr;
    lock->id_ = id_of(lock->fd_, folder);
    const std::thread::id self = lock->owner_;
    if (auto it = held.writes.find(lock->id_); it != held.writes.end()) {
        if (auto writer = it->second.lock(); writer && writer->owner_ == self) {
            close_listed(lock->fd_);
            lock->writer_ = std::move(writer);
            return lock;
        }
    }
    if (auto it = held.reads.find({lock->id_, self}); it != held.reads.end()) {
        if (auto listed = it->second.lock()) return listed;
    }
    held.reads[{lock->id_, self}] = lock;
    guard.unlock();
    // Past the folder, which a writer holds for the whole of its write, into its "results".
    set_intent(lock->fd_, F_RDLCK, folder);
    wait_flock(lock->fd_, LOCK_SH, folder);
    set_intent(lock->fd_, F_UNLCK, folder);
    int results = open_listed(folder + "/" + kReadFolder, 0);
    if (results < 0) return lock;  // nothing to read but the folder: it is held itself
    try {
        wait_flock(results, LOCK_SH, folder);
    } catch (...) {
        close_listed(results);
        throw;
    }
    close_listed(lock->fd_);
    lock->fd_ = results;
    return lock;
}

}  // namespace rq::core::tools
