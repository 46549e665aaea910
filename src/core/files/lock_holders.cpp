#include "core/files/lock_holders.h"
#include "core/files/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <array>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace rq::core::files::locks {

namespace {

Holder holder_of(pid_t pid) { return {pid, false, writer_of_process(pid)}; }

// Each process once, however many of its descriptors or locks hold the folder: exclusive when any
// of its locks is.
std::vector<Holder> distinct(std::vector<Holder> holders) {
    std::vector<Holder> once;
    for (Holder& h : holders) {
        auto seen = std::find_if(once.begin(), once.end(), [&h](const Holder& o) { return o.pid == h.pid; });
        if (seen == once.end()) {
            once.push_back(std::move(h));
        } else {
            seen->exclusive = seen->exclusive || h.exclusive;
        }
    }
    return once;
}

// A lock as /proc/locks (and a descriptor's fdinfo) lists it: "1: FLOCK ADVISORY WRITE 1234
// fe:01:5678 0 EOF". An open-file-description lock shows the process -1: it belongs to an open.
struct LockLine {
    std::string kind, access, file;
    long pid = 0;
    long long start = 0, end = -1;  // its bytes, -1 for "EOF"

    bool covers(long long byte) const { return start <= byte && (end < 0 || byte <= end); }
};

std::optional<LockLine> lock_line(const std::string& line) {
    std::istringstream fields(line);
    std::string number, mode, start, end;
    LockLine lock;
    if (!(fields >> number >> lock.kind) || lock.kind == "->") return std::nullopt;  // a waiter, not a holder
    if (!(fields >> mode >> lock.access >> lock.pid >> lock.file >> start >> end)) return std::nullopt;
    try {
        lock.start = std::stoll(start);
        lock.end = end == "EOF" ? -1 : std::stoll(end);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return lock;
}

// The file `fd` as /proc/locks names it: device and inode.
std::string lock_id_of(const struct stat& st) {
    std::ostringstream id;
    id << std::hex << std::setfill('0') << std::setw(2) << major(st.st_dev) << ':' << std::setw(2) << minor(st.st_dev)
       << ':' << std::dec << st.st_ino;
    return id.str();
}

// The locks /proc/locks shows of the folder `fd`; none where it cannot be read (no /proc).
std::vector<LockLine> locks_of(int fd) {
    struct stat st{};
    std::vector<LockLine> found;
    if (::fstat(fd, &st) != 0) return found;
    const std::string id = lock_id_of(st);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (auto lock = lock_line(line); lock && lock->file == id) found.push_back(*lock);
    }
    return found;
}

// The locks an open holds, as the fdinfo of one of its descriptors lists them.
using LockTest = std::function<bool(const LockLine&)>;

// True when the descriptor `name` of the process folder `proc` (/proc/<pid>) is an open of the
// file `st` that holds a lock `held` accepts, as its fdinfo lists it.
bool open_holds(int proc, const char* name, const struct stat& st, const LockTest& held) {
    const std::string fd_name = std::string("fd/") + name;
    struct stat seen{};
    if (::fstatat(proc, fd_name.c_str(), &seen, 0) != 0 || seen.st_dev != st.st_dev || seen.st_ino != st.st_ino) {
        return false;
    }
    const int info = ::openat(proc, (std::string("fdinfo/") + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0) return false;
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t n; (n = ::read(info, buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), n);
    ::close(info);
    const std::string id = lock_id_of(st);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("lock:")) continue;
        const auto lock = lock_line(line.substr(line.find(':') + 1));
        if (lock && lock->file == id && held(*lock)) return true;
    }
    return false;
}

// True when one of the descriptors of the process folder `at` (/proc/<pid>) holds such a lock.
bool process_holds(int at, const struct stat& st, const LockTest& held) {
    const int fds = ::openat(at, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listed = fds < 0 ? nullptr : ::fdopendir(fds);
    if (listed == nullptr) {
        if (fds >= 0) ::close(fds);
        return false;
    }
    bool holds = false;
    while (const dirent* entry = ::readdir(listed)) {
        if (entry->d_name[0] != '.' && open_holds(at, entry->d_name, st, held)) {
            holds = true;
            break;
        }
    }
    ::closedir(listed);
    return holds;
}

// True when the process `pid` holds such a lock through one of its descriptors.
bool pid_holds(pid_t pid, const struct stat& st, const LockTest& held) {
    const int at = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return false;
    const bool holds = process_holds(at, st, held);
    ::close(at);
    return holds;
}

// True when this process may list the descriptors of the process `pid`.
bool may_look_into(pid_t pid) {
    const int fds = ::open(("/proc/" + std::to_string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;
    ::close(fds);
    return true;
}

// The processes whose opens of the file `st` hold such a lock: a lock of an open belongs to every
// process that shares the open (a forked child, one given the descriptor), whichever took it. Only
// the processes this one may look into are seen.
std::vector<Holder> processes_holding(const struct stat& st, const LockTest& held) {
    std::vector<Holder> holders;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return holders;
    while (const dirent* process = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const int at = ::openat(::dirfd(proc), process->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (at < 0) continue;
        if (process_holds(at, st, held)) holders.push_back(holder_of(static_cast<pid_t>(pid)));
        ::close(at);
    }
    ::closedir(proc);
    return holders;
}

// The holders of one whole-file lock that /proc/locks lists with the process that took it. That
// process holds it while it keeps its open; once it has let the open go (or ended) the lock is
// held by the processes that share the open, looked for in turn. A taker still there whose
// descriptors this process may not look into is taken at its word; a lock no process is seen to
// hold is named as one the system does not name.
std::vector<Holder> flock_holders(const LockLine& lock, const struct stat& st) {
    const auto taker = static_cast<pid_t>(lock.pid);
    const LockTest same = [&lock](const LockLine& seen) {
        return seen.kind == "FLOCK" && seen.pid == lock.pid && seen.access == lock.access;
    };
    if (pid_holds(taker, st, same)) return {holder_of(taker)};
    std::vector<Holder> holders = processes_holding(st, same);
    if (holders.empty()) {
        const bool taker_unseen = (::kill(taker, 0) == 0 || errno == EPERM) && !may_look_into(taker);
        holders.push_back(taker_unseen ? holder_of(taker) : Holder{0, false, std::nullopt});
    }
    return holders;
}

}  // namespace

std::vector<Holder> holders_of(int fd) {
    std::vector<Holder> holders;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return holders;
    for (const LockLine& lock : locks_of(fd)) {
        if (lock.kind != "FLOCK" || lock.pid <= 0) continue;
        for (Holder& h : flock_holders(lock, st)) {
            h.exclusive = lock.access == "WRITE";
            holders.push_back(std::move(h));
        }
    }
    return distinct(std::move(holders));
}

std::vector<Holder> byte_holders_of(int fd, long long byte) {
    std::vector<Holder> holders;
    bool opens = false;
    for (const LockLine& lock : locks_of(fd)) {
        if ((lock.kind != "POSIX" && lock.kind != "OFDLCK") || !lock.covers(byte)) continue;
        if (lock.pid > 0) holders.push_back(holder_of(static_cast<pid_t>(lock.pid)));
        opens = opens || lock.pid <= 0;
    }
    struct stat st{};
    if (opens && ::fstat(fd, &st) == 0) {
        for (Holder& h :
             processes_holding(st, [byte](const LockLine& lock) { return lock.kind == "OFDLCK" && lock.covers(byte); }))
            holders.push_back(std::move(h));
    }
    return distinct(std::move(holders));
}

bool may_write(const Holder& h, int fd) { return !h.writer || files::may_write(*h.writer, fd) != Right::MayNot; }

bool held_by_readers_only(int fd) {
    const std::vector<Holder> holders = holders_of(fd);
    bool others = false;
    for (const Holder& h : holders) {
        if (h.pid == ::getpid() && !h.exclusive) continue;  // this process's own readers stand in no way
        if (may_write(h, fd)) return false;
        others = true;
    }
    return others;
}

std::string text_of(const std::vector<Holder>& holders) {
    std::string text;
    for (const Holder& h : holders) {
        text += text.empty() ? "" : ", ";
        if (h.pid == 0) {
            text += "a process the system does not name";
        } else if (h.pid == ::getpid()) {
            text += "this process (another of its threads, or a lock of its own)";
        } else {
            text += "process " + std::to_string(h.pid) + (h.writer ? " of user " + user_label(h.writer->uid) : "");
        }
    }
    return text.empty() ? "a holder the system does not show" : text;
}

std::string holders_text(int fd) { return text_of(holders_of(fd)); }

}  // namespace rq::core::files::locks
