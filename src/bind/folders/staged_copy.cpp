#include "bind/folders/staged_copy.h"
#include "bind/folders/staging_folder.h"
#include "bind/folders/unfinished_target.h"
#include "core/files/hidden_name.h"
#include "core/files/unfinished_mark.h"
#include "core/files/own_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace rq::bind {

namespace {

namespace core_files = core::files;

constexpr const char* kAsideName = "replaced";
// The aside folder's name beside a staged tree of that very name.
constexpr const char* kAsideNameBesideItself = "replaced~";

// Hidden, as a killed write's leftovers are (which no listing shows), and under a name no other
// user can foresee, so that no entry planted beside the target stands in its way.
std::string staging_name(const std::string& name) {
    return core::files::hidden_name(name, core_files::unforeseen_part());
}

// `path` without the separators it ends with (the root stays "/").
std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The name of the aside folder in the staging folder, beside the staged tree `name`.
std::string aside_name(const std::string& name) { return name == kAsideName ? kAsideNameBesideItself : kAsideName; }

// The folder of the aside entries, in the staging folder, beside the staged tree `name`.
core_files::HeldFolder aside_folder(const core_files::HeldFolder& staging, const std::string& name) {
    const std::string aside = aside_name(name);
    if (::mkdirat(staging.get(), aside.c_str(), S_IRWXU) != 0) {
        throw std::filesystem::filesystem_error("mkdir", staging.child(aside),
                                                std::error_code(errno, std::generic_category()));
    }
    return core_files::enter(staging, aside);
}

// How often a move is planned again when an entry another process put in the target meanwhile
// stood in its way: the new plan refuses it, or goes round it.
constexpr int kPlans = 3;

// True for a move's failure that an entry put in the target since the plan explains.
bool target_changed(py::error_already_set& failure) {
    if (!failure.matches(PyExc_OSError)) return false;
    py::object number = failure.value().attr("errno");
    if (!py::isinstance<py::int_>(number)) return false;
    const int code = number.cast<int>();
    return code == ENOTDIR || code == EEXIST || code == ENOTEMPTY || code == EISDIR;
}

// Moves the staged tree, staged in the staging folder as `staged`, into place; a failure undoes
// every step taken. Into a folder that exists, the steps are taken under its unfinished mark (core
// MarkKeeper), which lists what they write: a kill leaves the target refused as unfinished, never
// two copies taken for one, until a copy has written those files again. A move that cannot be
// undone keeps the staging folder, which holds the earlier files, and says so naming it.
void move_into_place(StagingFolder& staging, const core_files::StagedTree& tree, const std::string& staged,
                     const std::string& root) {
    const core_files::HeldFolder aside = file_call([&] { return aside_folder(staging.held(), staged); });
    std::optional<core::files::MarkKeeper> mark;
    if (tree.name == ".") {  // merged into the target folder itself, which exists
        mark.emplace(file_call([&] { return core::files::MarkKeeper(tree.target, core::files::MarkWriter::Copy); }));
    }
    for (int plan = 1;; ++plan) {
        const auto moves = file_call([&] { return core_files::plan_tree_move(tree, root); });
        if (mark) {
            WrittenFiles written(staging.path() + "/" + staged, root);
            for (const auto& move : moves) written.add(move);
            begin_mark(*mark, written.files(), root, aside);
        }
        core_files::TreeMover mover(aside);
        try {
            file_call([&] {
                for (const auto& move : moves) mover.apply(move);
            });
        } catch (py::error_already_set& failure) {
            if (!mover.undo()) {
                staging.keep(true);  // no later copy removes the earlier files it holds
                raise_with_more(failure, "; the copy could not be undone: the earlier files it replaced are kept in '" +
                                             staging.path() + "/" + aside_name(staged) + "'");
            }
            if (mark) mark->undone();
            if (!target_changed(failure)) throw;
            if (plan == kPlans) {
                // the system's text alone would name the entry and not what happened to it
                raise_with_more(failure,
                                "; another process put an entry in the way of this copy while it moved its "
                                "files into place, " +
                                    std::to_string(kPlans) +
                                    " times: the target is as it was; try again once no other process "
                                    "writes there");
            }
            continue;
        }
        if (mark) file_call([&] { mark->finished(); });
        return;
    }
}

// True when the entry `name` of the held `folder` is a link.
bool is_link(const core_files::HeldFolder& folder, const std::string& name) {
    struct stat st{};
    return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The staged tree `name` and where it goes: into the target folder held, which the rule's links
// led to (a copy onto a link copies into what it leads to), or beside it in `parent` as `name`.
core_files::StagedTree staged_tree(const core_files::HeldFolder& staging, const std::string& name,
                                   const core_files::HeldFolder& parent,
                                   const std::optional<core_files::HeldFolder>& existing, const std::string& source) {
    if (existing) return {core_files::enter(staging, name), ".", *existing, source, true};
    return {staging, name, parent, source, true};
}

// Says which folders at the names of this copy's staging folders were left: this user's, but not
// ones the library can tell a dead copy of its own left (a folder kept with the earlier files of a
// copy that could not be undone, or one put there by hand).
void warn_left(const std::vector<std::string>& left) {
    if (left.empty()) return;
    py::list names;
    for (const auto& path : left) names.append(fs_text(path));
    py::module_::import("warnings")
        .attr("warn")(py::str("left as they are: {}, at names of this copy's staging folders, which the library "
                              "cannot tell a killed copy of its own left (a folder kept with the earlier files of a "
                              "copy that could not be undone is one); remove them once they are not needed")
                          .attr("format")(names));
}

}  // namespace

core_files::TreeCopy staged_copy(const std::string& source, const std::string& target) {
    const std::string whole = trimmed(target);
    const std::size_t slash = whole.rfind('/');
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    if (name.empty() || name == "." || name == ".." || whole == "/") {
        return file_call([&] { return core_files::copy_tree(source, target); });  // no name to stage under
    }
    MadeFolder made(parent);
    // Staged inside a target folder that exists, beside it otherwise: on the target's own file
    // system (a mount point too), where this user may write whenever the copy may.
    std::optional<core_files::HeldFolder> existing = file_call([&] {
        try {
            return core_files::open_child(made.held(), name);
        } catch (const core_files::RefusedEntry&) {
            throw;  // a refusal names the entry to mend
        } catch (const std::filesystem::filesystem_error& e) {
            throw std::filesystem::filesystem_error("open", whole, e.code());  // named by the target
        }
    });
    // A link at the target's name to a folder not made yet: that folder is made where the rule
    // lets the link lead, and goes again if the copy fails.
    std::optional<MadeFolder> led;
    if (!existing && is_link(made.held(), name)) {
        const core_files::WalksFrom from_parent(made.held());
        led.emplace(made.held().child(name));
        existing = led->held();
    }
    const core_files::HeldFolder& parent_of_staging = existing ? *existing : made.held();
    // a killed copy's staging folders go first; those the library cannot tell it made are named
    warn_left(file_call([&] { return core_files::clear_dead_stagings(parent_of_staging, name); }));
    // the staged tree's paths are named by their place: the target's
    StagingFolder staging(parent_of_staging, staging_name(name), whole, "/" + name);
    const std::string staged = staging.path() + "/" + name;
    core_files::TreeCopy copied;
    staging.run([&] {
        {
            const core_files::WalksFrom from_held(staging.held());
            copied = file_call([&] { return core_files::copy_tree(source, staged); });
        }
        file_call([&] { core_files::open_up_tree(staging.held()); });
        move_into_place(staging, staged_tree(staging.held(), name, made.held(), existing, source), name,
                        existing ? existing->shown : made.held().child(name));
    });
    for (auto& path : copied.skipped) {
        if (path.starts_with(staged)) path = target + path.substr(staged.size());
    }
    made.keep();
    if (led) led->keep();
    return copied;
}

void name_source_and_target(py::error_already_set& failure, const std::string& source, const std::string& target) {
    if (!plain_system_error(failure)) return;  // a refusal names what to mend, as it is
    // a right refused is the right of the side named: the other end is not to blame
    if (failure.matches(PyExc_PermissionError)) return;
    py::object error = failure.value();
    py::object file = error.attr("filename");
    if (!py::isinstance<py::str>(file) || !error.attr("filename2").is_none()) return;
    const std::string path = fs_bytes(file);
    const std::string from = trimmed(source), to = trimmed(target);
    const auto below = [&](const std::string& top) { return path == top || path.starts_with(top + "/"); };
    // the target's unfinished mark is copied from nothing: it is named alone
    if (path == to + "/" + core::files::kUnfinishedMark) return;
    std::string rest;
    if (below(from)) {
        rest = path.substr(from.size());
    } else if (below(to)) {
        rest = path.substr(to.size());
    } else {
        return;
    }
    // the error's own type rebuilt with both names: OSError shows them as "'source' -> 'target'"
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    py::object again =
        type(error.attr("errno"), error.attr("strerror"), fs_text(from + rest), py::none(), fs_text(to + rest));
    if (failure.trace()) error.attr("__traceback__") = failure.trace();
    again.attr("__cause__") = error;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(again.ptr())), again.ptr());
    throw py::error_already_set();
}

}  // namespace rq::bind
