#include "bind/folders/results_folder.h"
#include "bind/interpreter_lock.h"

#include "core/model/report_names.h"
#include "core/files/file_tree.h"
#include "core/files/folder_lock.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace rq::bind {

namespace {

constexpr const char* kMetaFolder = "/results/meta/";

// A str, or a path object whose file-system form is one.
bool is_text(py::handle value) { return PyUnicode_Check(fs_path(value).ptr()) != 0; }

}  // namespace

py::str join_text(std::initializer_list<py::handle> parts) {
    py::str out("");
    for (py::handle part : parts) out = py::str(out + text_form(part));
    return out;
}

void check_model_name(py::handle model_name) {
    // The text form of another value (None, 5, b"m") would name a folder nobody asked for.
    if (!is_text(model_name)) refuse_type("model name", "text or a path", model_name);
    // Like ".", an empty name would put the model's files straight into output_dir.
    core::model::check_path_part(fs_bytes(text_form(model_name)), "model name");
}

py::str model_folder(py::handle output_dir, py::handle model_name) {
    check_model_name(model_name);
    return join_text({folder_text(output_dir, "output_dir"), py::str("/"), model_name});
}

void check_model_path(py::handle path, py::handle output_dir, py::handle model_name) {
    const std::string p = fs_bytes(text_form(path)), root = fs_bytes(model_folder(output_dir, model_name));
    file_call([&] { core::files::check_within(p, root); });
}

py::str model_path(py::handle output_dir, py::handle model_name, std::initializer_list<py::handle> parts) {
    py::str path = py::str(model_folder(output_dir, model_name) + join_text(parts));
    check_model_path(path, output_dir, model_name);
    return path;
}

py::str meta_file(py::handle output_dir, py::handle model_name, const char* name) {
    return model_path(output_dir, model_name, {py::str(kMetaFolder), py::str(name)});
}

TargetScope::TargetScope(py::handle output_dir, py::handle model_name)
    : root_(fs_bytes(model_folder(output_dir, model_name))) {}

core::files::Landing TargetScope::land(const std::string& path) const {
    core::files::Landing at = core::files::land(path, true);
    if (!held_) held_ = core::files::open_folder(root_);
    core::files::check_landed_within(at, *held_, path, root_);
    return at;
}

void check_writable_folder(py::handle folder) {
    const py::str text = path_text(folder, "folder");
    const std::string path = fs_bytes(text);
    const int code = file_call([&] { return core::files::folder_write_error(path); });
    if (code == 0) return;
    if (code == ENOENT || code == ENOTDIR) {
        const py::str message = py::str("Cannot save file into a non-existent directory: '{}'").format(text);
        PyErr_SetObject(PyExc_OSError, message.ptr());
        throw py::error_already_set();
    }
    raise_os_error(code, std::generic_category().message(code), path);
}

namespace {

// A wait for another run's lock ends on any signal the interpreter handles (Ctrl-C), with the
// interpreter's own exception.
void interrupted() {
    with_lock([] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

// A long wait says once what it waits for.
void say(const std::string& text) {
    with_lock([&] {
        py::object err = py::module_::import("sys").attr("stderr");
        if (err.is_none()) return;
        err.attr("write")(fs_text(text + "\n"));
        err.attr("flush")();
    });
}

[[maybe_unused]] const bool kWaitHooksSet = (core::files::set_wait_hooks({&interrupted, &say}), true);

// Takes a lock of `folder` with `take`, which may wait for other runs: the interpreter goes on
// meanwhile, so that a reader or writer on another thread of this process can finish.
template <class Lock, class Take>
Lock locked(const std::string& folder, Take take) {
    try {
        return without_lock([&] { return take(folder); });
    } catch (const core::files::FolderBusy& e) {
        raise_os_error(EWOULDBLOCK, e.what(), folder);
    } catch (const core::files::RefusedEntry& e) {
        raise_file_error(e);
    } catch (const std::filesystem::filesystem_error& e) {
        raise_os_error(e.code().value(), e.code().message(), folder);
    }
}

}  // namespace

WriteLock lock_for_writing(py::handle folder) {
    return locked<WriteLock>(fs_bytes(path_text(folder, "folder")), &core::files::lock_folder);
}

ReadLock lock_for_reading(py::handle folder) {
    return locked<ReadLock>(fs_bytes(path_text(folder, "folder")), &core::files::lock_for_reading);
}

namespace {

using Identity = core::files::FolderLock::Id;

// The identity of the folder `path`, reached by the walk and read from its descriptor; none when it
// is missing or cannot be reached.
std::optional<Identity> folder_identity(const std::string& path) {
    try {
        const core::files::HeldFolder folder = core::files::open_folder_to_read(path);
        struct stat st{};
        if (::fstat(folder.get(), &st) != 0) return std::nullopt;
        return Identity(st.st_dev, st.st_ino);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

// The identities of the folder `path` and of its "results", the two folders a lock of it takes.
struct LockedFolders {
    std::optional<Identity> folder, results;
    explicit LockedFolders(py::handle path) {
        const std::string text = fs_bytes(path_text(path, "folder"));
        folder = folder_identity(text);
        results = folder_identity(text + "/" + core::files::kReadFolder);
    }
};

// True where a read lock of `source` and a write lock of `target` would take one folder: the same
// folder, or one of them the other's "results".
bool share_a_folder(const LockedFolders& source, const LockedFolders& target) {
    const auto same = [](const auto& a, const auto& b) { return a && b && *a == *b; };
    return same(source.folder, target.folder) || same(source.folder, target.results) ||
           same(source.results, target.folder);
}

}  // namespace

std::pair<ReadLock, WriteLock> lock_copy(py::handle source, py::handle target) {
    const LockedFolders from(source), to(target);
    if (share_a_folder(from, to)) return {nullptr, lock_for_writing(target)};
    if (from.folder && to.folder && *to.folder < *from.folder) {
        WriteLock lock = lock_for_writing(target);
        return {lock_for_reading(source), std::move(lock)};
    }
    ReadLock read = lock_for_reading(source);
    return {std::move(read), lock_for_writing(target)};
}

WriteLock lock_model_folder(py::handle output_dir, py::handle model_name) {
    return lock_for_writing(model_folder(output_dir, model_name));
}

}  // namespace rq::bind
