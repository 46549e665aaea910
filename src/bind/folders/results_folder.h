// A model's folder, output_dir + "/" + model_name, and the one rule that every writer into it
// keeps (the report, the run records, the feature comparison, the training run's dump): the
// model name is a single folder name, and every path written lies inside the model folder once
// links and relative parts are resolved.
#pragma once

#include "bind/common.h"

#include "core/files/earlier_bits.h"
#include "core/files/file_tree.h"
#include "core/files/folder_lock.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace rq::bind {

// The text join of path parts (each in its text form) with no separator added.
py::str join_text(std::initializer_list<py::handle> parts);

// Refuses a model name that would not name one folder inside `output_dir`: with TypeError
// one that is neither a str nor a path object, with ValueError an empty one and one holding
// "/", "\", ".." or a NUL byte, or ".", as symbol names are refused.
void check_model_name(py::handle model_name);

// output_dir + "/" + model_name, output_dir read as a path (path_text), the model name checked
// as above.
py::str model_folder(py::handle output_dir, py::handle model_name);

// Refuses with ValueError a path that lies outside its model folder.
void check_model_path(py::handle path, py::handle output_dir, py::handle model_name);

// The model folder followed by the parts' text joins, checked as above.
py::str model_path(py::handle output_dir, py::handle model_name, std::initializer_list<py::handle> parts);

// A meta file of the model folder, output_dir + "/" + model_name + "/results/meta/" + name,
// checked as above.
py::str meta_file(py::handle output_dir, py::handle model_name, const char* name);

// A scope in force on one thread while it lives, the innermost of its kind found by `innermost`.
template <class Scope>
class Innermost {
public:
    Innermost(const Innermost&) = delete;
    Innermost& operator=(const Innermost&) = delete;
    static const Scope* innermost() { return innermost_; }

protected:
    Innermost() : outer_(innermost_) { innermost_ = static_cast<Scope*>(this); }
    ~Innermost() { innermost_ = outer_; }

private:
    Scope* outer_;
    static inline thread_local Scope* innermost_ = nullptr;
};

// The model folder the files of one call are written into (the run records, the feature
// comparison): while it is in force on a thread, the library's writer (save_data) refuses, with
// ValueError, a file whose landing lies outside that folder, judged on the held folder it then
// writes through, so that no folder swapped for a link between a check and the write receives
// it. The model folder is held at the first write, so a call whose writer is replaced never
// needs it.
class TargetScope : public Innermost<TargetScope> {
public:
    TargetScope(py::handle output_dir, py::handle model_name);
    static const TargetScope* current() { return innermost(); }
    // The landing of `path` (links at its name followed as a write follows them), refused
    // outside the model folder.
    core::files::Landing land(const std::string& path) const;

private:
    std::string root_;
    mutable std::optional<core::files::HeldFolder> held_;
};

// Refuses a folder that a file is about to be written into when it is missing or is no folder
// (OSError, in the table writer's words for a missing folder), or when this process may not
// write into it (the system's error).
void check_writable_folder(py::handle folder);

// Held by a writer of a model folder for the length of its write: a second run writing the same
// folder meanwhile, in another thread or another process, is refused before it writes anything,
// with BlockingIOError naming the folder; a writer the holder's own thread calls goes on. It
// first waits for the folder's readers already inside (at most core kReaderWait).
// None when the folder does not exist yet (nothing can be half-written in it).
using WriteLock = std::shared_ptr<core::files::FolderLock>;
WriteLock lock_for_writing(py::handle folder);

// Held by a reader of a results folder (a load, the source of an archive) for the length of its
// read: it waits for the folder's writer in progress (a report, an archive, a run's records) to
// finish, so that it never sees two runs' files; a writer in turn waits for the readers already
// inside, never for new ones. None when the folder does not exist.
using ReadLock = std::shared_ptr<core::files::ReadLock>;
ReadLock lock_for_reading(py::handle folder);

// The read lock of a copy's source and the write lock of its target, taken in the one order every
// copy takes them, that of the folders' identities (device, then inode, links followed): copies that
// cross (A into B beside B into A, or a longer cycle) never wait for each other in a cycle. Where
// the two locks would take one folder (the same folder, or one is the other's "results"), the
// target's alone, which holds that folder for the read as well: the two would wait for each other.
std::pair<ReadLock, WriteLock> lock_copy(py::handle source, py::handle target);

// The lock of the model folder output_dir + "/" + model_name, the model name checked as above.
WriteLock lock_model_folder(py::handle output_dir, py::handle model_name);

// The files a report removed on this thread to write them again, with their bits (core
// EarlierBits), for the length of the report: the whole writer gives a file it writes under one
// of those names the earlier file's bits. The innermost report's alone are in use, and none
// outside a report, so no bits are carried into another run.
class RewriteScope : public Innermost<RewriteScope> {
public:
    // The bits of the innermost report running on this thread, none outside a report.
    static const core::files::EarlierBits* current() { return innermost() ? &innermost()->removed : nullptr; }
    core::files::EarlierBits removed;
};

}  // namespace rq::bind
