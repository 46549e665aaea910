#include "core/files/folder_lock.h"
#include "core/files/file_tree.h"
#include "core/files/lock_holders.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>

namespace rq::core::files {

namespace {

using locks::byte_holders_of;
using locks::held_by_readers_only;
using locks::Holder;
using locks::holders_of;
using locks::holders_text;
using locks::text_of;

// How often a wait looks again at first; it looks less often, up to kWaitStep, as it goes on.
constexpr std::chrono::milliseconds kPoll{2};
constexpr const char* kSelfRead = "this run is reading this folder and cannot write it meanwhile";

// A writer's refusal of a folder that `holders` (as text_of names them) hold: any lock of the
// folder is a writer's, that of a job a user serialized on the folder too.
std::string written_text(const std::string& holders) {
    return "a writer holds this folder's lock: " + holders +
           "; a lock taken on the folder by hand (with flock, say) counts as a writer too: write once it is let go, "
           "or serialize jobs of your own with a lock on another file";
}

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

WaitHooks wait_hooks;

// A readable descriptor of the folder `name` of the held `at` (without following a link there),
// listed; -1 when it is missing, no folder, or (for a reader, `may_skip`) not this user's to list.
int open_listed(int at, const char* name, const std::string& path, bool may_skip = false) {
    HeldLocks& held = held_locks();
    const std::lock_guard guard(held.mutex);
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || (may_skip && errno == EACCES)) return -1;
        fail("open", path);
    }
    held.fds.insert(fd);
    return fd;
}

// The folder `path` reached by the link rule and opened for its lock, its path with the links
// followed put in `shown`; -1 as above.
int open_folder_listed(const std::string& path, bool may_skip = false, std::string* shown = nullptr,
                       HeldFolder* held = nullptr) {
    HeldFolder folder;
    try {
        folder = may_skip ? open_folder_to_read(path) : open_folder(path);
    } catch (const RefusedEntry&) {
        throw;
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return -1;
        if (may_skip && e.code().value() == EACCES) return -1;
        throw;
    }
    if (shown != nullptr) *shown = folder.shown;
    const int fd = open_listed(folder.get(), ".", path, may_skip);
    if (held != nullptr && fd >= 0) *held = std::move(folder);
    return fd;
}

// One wait: interruptible, growing its steps up to kWaitStep, and saying once what it waits for:
// `which` tells it, asked only then (naming the holders looks through /proc).
class Waiter {
public:
    Waiter(std::string folder, std::function<std::string()> which)
        : folder_(std::move(folder)), which_(std::move(which)) {}
    void step() {
        if (wait_hooks.interrupted != nullptr) wait_hooks.interrupted();
        if (!said_ && wait_hooks.say != nullptr && elapsed() > kSayAfter) {
            said_ = true;
            wait_hooks.say("ravelquist: waiting for '" + folder_ + "', which " + which_() + " (Ctrl-C stops the wait)");
        }
        std::this_thread::sleep_for(pause_);
        pause_ = std::min(pause_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kWaitStep));
    }
    std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - start_; }

private:
    std::string folder_;
    std::function<std::string()> which_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause_ = kPoll;
    bool said_ = false;
};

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

// A byte of a folder's open-file-description locks: a reader's intent to come in, and a reader's
// presence beside a lock that is no writer's.
enum class Mark : short { Intent = 0, Present = 1 };

// A lock of type `type` on the byte of `mark`.
struct flock mark_lock(Mark mark, short type) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<short>(mark);
    lock.l_len = 1;
    return lock;
}

// Sets (F_RDLCK) or clears (F_UNLCK) `mark` on the folder `fd`.
void set_mark(int fd, Mark mark, short type, const std::string& path) {
    struct flock lock = mark_lock(mark, type);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) fail("fcntl", path);
}

// Who takes a read lock on the byte of `mark`, as a message says it: any process that may open
// the folder can take one too, so the message says whose it is, not that a load holds it.
const char* mark_role(Mark mark) {
    return mark == Mark::Intent ? "as a load waiting to come in does"
                                : "as a load reading beside a lock that is no writer's does";
}

std::string mark_byte(Mark mark) { return std::to_string(static_cast<short>(mark)); }

// The holders of `mark` on the folder `fd` as a writer's wait names them.
std::string mark_holders_text(int fd, Mark mark) {
    return text_of(byte_holders_of(fd, static_cast<short>(mark))) + " marks with a read lock on its byte " +
           mark_byte(mark) + ", " + mark_role(mark);
}

// A writer's refusal after kReaderWait for `mark` on the folder `fd`: who holds it.
std::string mark_busy_text(int fd, Mark mark) {
    return "a process holds a read lock on byte " + mark_byte(mark) + " of this folder, " + mark_role(mark) +
           ", and did not let it go within " + std::to_string(kReaderWait.count()) +
           " s: " + text_of(byte_holders_of(fd, static_cast<short>(mark)));
}

// True when another open of the folder `fd` holds `mark`.
bool marked(int fd, Mark mark, const std::string& path) {
    struct flock probe = mark_lock(mark, F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) fail("fcntl", path);
    return probe.l_type != F_UNLCK;
}

// True when a reader may go on beside the holders of the folder `fd` without its shared lock, its
// presence marked: every holder is one that may not write it. The mark is set before the holders
// are judged again, and a writer looks for it once it holds the folder, so that one of the two
// always sees the other: a writer that comes in as the holder lets go waits for the reader.
bool present_beside_readers(int fd, const std::string& path) {
    if (!held_by_readers_only(fd)) return false;
    set_mark(fd, Mark::Present, F_RDLCK, path);
    if (held_by_readers_only(fd)) return true;
    set_mark(fd, Mark::Present, F_UNLCK, path);
    return false;
}

// Takes a shared lock of `fd` once its writer lets go; false when no writer holds it but a process
// that may not write it (its lock is passed by, not waited for; `mark_presence` marks the reader
// present instead, see present_beside_readers). `in_process` tells a writer of this process, which
// may wait for this very reader: such a wait ends after kReaderWait.
bool wait_shared(int fd, const std::string& path, const std::function<bool()>& in_process, bool mark_presence) {
    Waiter waiter(path, [fd] { return holders_text(fd) + " is writing"; });
    while (!try_flock(fd, LOCK_SH, path)) {
        if (mark_presence ? present_beside_readers(fd, path) : held_by_readers_only(fd)) return false;
        if (waiter.elapsed() > kReaderWait && in_process()) {
            throw FolderBusy("this process writes this folder in another thread and has not let it go within " +
                             std::to_string(kReaderWait.count()) +
                             " s: a load its writer waits for would never end; load it after the write");
        }
        waiter.step();
    }
    return true;
}

// A reader's intent to come in (Mark::Intent, apart from the flocks): a writer about to start lets
// the readers that wait for the previous write in first, so that a load never waits through more
// than one write.
void set_intent(int fd, short type, const std::string& path) { set_mark(fd, Mark::Intent, type, path); }

// True when some reader waits to come in.
bool readers_waiting(int fd, const std::string& path) { return marked(fd, Mark::Intent, path); }

// True when only readers hold the folder `at` shared: a reader passing through, or one reading a
// folder without "results", or a process that may not write it; false when a writer holds it.
bool only_readers(int at, const std::string& path) {
    int fd = open_listed(at, ".", path);
    if (fd < 0) return false;
    const bool shared = try_flock(fd, LOCK_SH, path) || held_by_readers_only(fd);
    close_listed(fd);
    return shared;
}

// A writer's refusal after kReaderWait for the holders of a folder's lock, `holders` as text_of names them.
std::string lock_busy_text(const std::string& holders) {
    return "a process holds this folder's lock and did not let it go within " + std::to_string(kReaderWait.count()) +
           " s: " + holders;
}

// The other processes that hold the lock of the folder `fd` and may not write it.
std::vector<Holder> reader_holders_of(int fd) {
    std::vector<Holder> holders = holders_of(fd);
    std::erase_if(holders, [fd](const Holder& h) { return h.pid == ::getpid() || locks::may_write(h, fd); });
    return holders;
}

// Takes `fd` exclusively once the readers in it have left, looking again every kPoll; readers
// that do not leave within kReaderWait are refused. `writer_may_hold` tells the folder, whose
// lock a writer may hold, from its "results", which only readers hold. False, with `fd` not
// taken, when only processes that may not write hold "results": the writer waits for them with
// the folder let go (wait_for_readers_of_results), so that no load waits behind it meanwhile.
bool take_from_readers(int fd, const std::string& path, bool writer_may_hold) {
    bool intent = false;  // what holds the writer back: the readers' intent, or the lock
    Waiter waiter(path, [fd, &intent] {
        return intent ? mark_holders_text(fd, Mark::Intent) : holders_text(fd) + " holds its lock";
    });
    while ((intent = writer_may_hold && readers_waiting(fd, path)) || !try_flock(fd, LOCK_EX, path)) {
        if (writer_may_hold && !only_readers(fd, path)) {
            // a holder ending at this very moment is shown as no reader: looked at again, a moment later,
            // its holders named from before that look, so that one who let go meanwhile frees the folder
            std::this_thread::sleep_for(kPoll);
            const std::vector<Holder> holders = holders_of(fd);
            if (!only_readers(fd, path)) throw FolderBusy(written_text(text_of(holders)));
        }
        if (!writer_may_hold && held_by_readers_only(fd)) return false;
        if (waiter.elapsed() > kReaderWait) {
            if (intent) throw FolderBusy(mark_busy_text(fd, Mark::Intent));
            throw FolderBusy(lock_busy_text(holders_text(fd)));
        }
        waiter.step();
    }
    return true;
}

// Waits, holding nothing, for the processes that may not write the folder and hold the lock of its
// "results" `fd` to let it go; those that do not within kReaderWait of the `waiter`'s start are
// refused, named (the loads that go in meanwhile are not).
void wait_for_readers_of_results(int fd, Waiter& waiter) {
    for (std::vector<Holder> holders; !(holders = reader_holders_of(fd)).empty(); waiter.step()) {
        if (waiter.elapsed() > kReaderWait) {
            throw FolderBusy(lock_busy_text(text_of(holders)));
        }
    }
}

// Waits, holding nothing, for the readers that went on beside a lock that is no writer's
// (Mark::Present on the folder `fd`) to finish; those that do not within kReaderWait of the
// `waiter`'s start are refused, their holders named.
void wait_for_present_readers(int fd, const std::string& path, Waiter& waiter) {
    while (marked(fd, Mark::Present, path)) {
        if (waiter.elapsed() > kReaderWait) throw FolderBusy(mark_busy_text(fd, Mark::Present));
        waiter.step();
    }
}

}  // namespace

void set_wait_hooks(WaitHooks hooks) { wait_hooks = hooks; }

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
    close_listed(folder_fd_);
}

std::shared_ptr<FolderLock> lock_folder(const std::string& folder) {
    // Never through another user's planted link: the lock is taken where the writes go.
    std::string path;
    HeldLocks& held = held_locks();
    std::unique_lock guard(held.mutex);
    // Made before the open, so that the descriptor has its owner whatever fails next.
    std::shared_ptr<FolderLock> lock(new FolderLock(std::this_thread::get_id()));
    lock->fd_ = open_folder_listed(folder, false, &path);
    if (lock->fd_ < 0) return nullptr;
    lock->id_ = id_of(lock->fd_, path);
    if (auto it = held.writes.find(lock->id_); it != held.writes.end()) {
        if (auto listed = it->second.lock()) {
            // Another thread's write is as foreign as another process's: both would interleave
            // their files in the folder.
            if (listed->owner_ != lock->owner_)
                throw FolderBusy(written_text(text_of({Holder{::getpid(), true, std::nullopt}})));
            return listed;
        }
        // Its last holder is letting it go: the folder is still locked, and the flock refuses.
    }
    if (held.reads.contains({lock->id_, lock->owner_})) throw FolderBusy(kSelfRead);
    guard.unlock();
    const int fd = lock->fd_;
    // Each from the first time it is met: the wait for the lock's holders is apart.
    std::optional<Waiter> marks, readers;
    for (;;) {
        // No new reader passes the folder once it is held; those already in "results" are waited for.
        take_from_readers(fd, path, true);
        lock->results_fd_ = open_listed(fd, kReadFolder, path + "/" + kReadFolder);
        const bool taken = lock->results_fd_ < 0 || take_from_readers(lock->results_fd_, path, false);
        if (taken && !marked(fd, Mark::Present, path)) break;
        // Readers beside a lock that is no writer's, and the holders of "results" who may not write,
        // are waited for with the folder let go: any process that may open it can take such a lock,
        // and the loads meanwhile go in as ever.
        if (taken) close_listed(lock->results_fd_);
        if (::flock(fd, LOCK_UN) != 0) fail("flock", path);
        if (taken) {
            if (!marks) marks.emplace(path, [fd] { return mark_holders_text(fd, Mark::Present); });
            wait_for_present_readers(fd, path, *marks);
            continue;
        }
        if (!readers) {
            readers.emplace(path, [results = &lock->results_fd_] {
                return text_of(reader_holders_of(*results)) + " holds its lock";
            });
        }
        wait_for_readers_of_results(lock->results_fd_, *readers);
        close_listed(lock->results_fd_);
    }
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
    // A folder this user may enter but not list is read without its lock, as it always was.
    HeldFolder walked;
    lock->fd_ = open_folder_listed(folder, true, nullptr, &walked);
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
    lock->folder_ = std::move(walked);
    held.reads[{lock->id_, self}] = lock;
    guard.unlock();
    const FolderLock::Id id = lock->id_;
    const auto in_process = [&held, id, self] {
        const std::lock_guard inner(held.mutex);
        const auto it = held.writes.find(id);
        const auto writer = it == held.writes.end() ? nullptr : it->second.lock();
        return writer != nullptr && writer->owner_ != self;
    };
    // Past the folder, which a writer holds for the whole of its write, into its "results".
    set_intent(lock->fd_, F_RDLCK, folder);
    bool passed = false;  // a lock that is no writer's, read beside
    try {
        passed = !wait_shared(lock->fd_, folder, in_process, true);
    } catch (...) {
        set_intent(lock->fd_, F_UNLCK, folder);
        throw;
    }
    set_intent(lock->fd_, F_UNLCK, folder);
    int results = open_listed(lock->fd_, kReadFolder, folder + "/" + kReadFolder, true);
    if (results < 0) return lock;  // nothing to read but the folder: it is held itself
    try {
        passed = !wait_shared(results, folder, in_process, false) || passed;
    } catch (...) {
        close_listed(results);
        throw;
    }
    // Read beside such a lock, the folder stays held (its shared lock, or the reader's presence):
    // the writer waiting for the same holder comes in as it lets go, and must then wait for us.
    if (passed) {
        lock->folder_fd_ = lock->fd_;
    } else {
        close_listed(lock->fd_);
    }
    lock->fd_ = results;
    return lock;
}

}  // namespace rq::core::files
