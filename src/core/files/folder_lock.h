// One writer of a folder at a time, across the threads of a process as well as processes, and
// no reader beside a writer.
#pragma once

#include "core/files/held_folder.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace rq::core::files {

// The folder whose "results" readers and writers of a model folder meet in.
constexpr const char* kReadFolder = "results";
// How long a writer waits for the readers already inside a folder: far longer than one load.
constexpr std::chrono::seconds kReaderWait{60};

// An exclusive lock on a folder, taken on a descriptor of the folder itself so that no file is
// added to it, and released when the last holder lets go or by the system when the process
// dies. A thread's locks on one folder are shared, so a writer called by another writer of the
// same folder on the same thread goes on; another thread of the process, another process, or
// another open of the folder elsewhere is refused. A forked child holds none of its parent's
// locks: it lets their descriptors go at fork, so it is refused like any other process while
// the parent writes, and never keeps the folder locked once the parent's write ends.
//
// Readers (ReadLock) pass through a shared lock of the folder on their way to a shared lock of
// its "results" folder, which they hold while they read. A writer holds the folder, so that no
// new reader comes in, and then waits (at most kReaderWait) for the readers already in its
// "results" to leave: a steady stream of loads never starves it, and no load sees its files
// half-written. A reader waiting for a write says so, and the next writer lets it in first: a
// load waits through one write at most, however soon the writes follow one another.
class ReadLock;

class FolderLock {
public:
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // The folder's device and inode.
    using Id = std::pair<dev_t, ino_t>;

private:
    friend std::shared_ptr<FolderLock> lock_folder(const std::string& folder);
    friend std::shared_ptr<ReadLock> lock_for_reading(const std::string& folder);
    explicit FolderLock(std::thread::id owner);
    int fd_ = -1;
    int results_fd_ = -1;
    Id id_{};
    std::thread::id owner_;
    // The process that opened it: a forked child's copy of the object owns no descriptor.
    pid_t process_;
};

// A shared lock of a folder's "results" (or of the folder itself, where it has none) for the
// length of one read. A thread's reads of one folder share it, and a thread that writes the
// folder reads it under its write lock.
class ReadLock {
public:
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    ~ReadLock();
    // The folder read, as the lock's walk reached it (open_folder_to_read); none when this thread's
    // write lock stands for the read.
    const HeldFolder* folder() const { return folder_.fd ? &folder_ : nullptr; }

private:
    friend std::shared_ptr<ReadLock> lock_for_reading(const std::string& folder);
    ReadLock() = default;
    int fd_ = -1;
    int folder_fd_ = -1;  // the folder, kept while its "results" is read beside a lock that is no writer's
    HeldFolder folder_;   // the folder as the walk reached it
    FolderLock::Id id_{};
    std::shared_ptr<FolderLock> writer_;  // this thread's own write of the folder
    std::thread::id owner_;
    pid_t process_ = 0;
};

// What a wait asks of the host: `interrupted` is called every kWaitStep and throws to end the
// wait (a signal the host handles: Ctrl-C); `say` prints once, on stderr, what a wait longer than
// kSayAfter waits for. Set once by the host; none by default.
struct WaitHooks {
    void (*interrupted)() = nullptr;
    void (*say)(const std::string& text) = nullptr;
};
void set_wait_hooks(WaitHooks hooks);

constexpr std::chrono::milliseconds kWaitStep{50};
constexpr std::chrono::seconds kSayAfter{2};

// A folder another holder has locked, or whose readers did not leave in time; its text says
// which.
struct FolderBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Locks `folder` for writing (links followed by the walk of `open_folder`) without waiting for
// another writer: FolderBusy when another holder writes it, or when the readers inside it do not
// leave within kReaderWait; none when it is missing or no folder (the writer's own checks then
// speak); a filesystem_error with the system's error otherwise. It waits, so call it without
// holding anything a reader needs. A holder that may not write the folder (by the writer rule) is
// waited for with the folder let go, whatever it locks: loads go on beside it meanwhile.
std::shared_ptr<FolderLock> lock_folder(const std::string& folder);

// Locks `folder` for reading, waiting for its writer to finish; none when it is missing or no
// folder, or one this user may enter but not list (the reader's own errors then speak). A thread
// that reads a folder does not write it meanwhile: its write is refused with FolderBusy rather
// than waiting for itself. The wait can be interrupted, says after kSayAfter what it waits for,
// and ends with FolderBusy after kReaderWait when the writer is another thread of this process
// (which may be waiting for this very load). A lock held by a process that may not write the
// folder by the writer rule (`write_right.h`) is no writer's: the load goes on beside it; one the
// rule cannot judge is a writer's. A reader that goes on beside such a lock keeps the folder held
// all the same (its shared lock, or a mark of its presence that a writer waits for, at most
// kReaderWait, with the folder let go): the writer who waited for the same holder never comes in
// mid-read, and a mark set by anyone else holds up no load.
std::shared_ptr<ReadLock> lock_for_reading(const std::string& folder);

}  // namespace rq::core::files
