// A private folder a copy is staged in before it is moved into place (an archive's, a folder
// copy's), and the names its failures give: the places the staged files were to take, never the
// staging folder, which is removed whatever fails.
#pragma once

#include "bind/common.h"

#include "core/files/held_folder.h"
#include "core/files/link_rule.h"

#include <string>
#include <vector>

namespace rq::bind {

// A folder with the parents it lacked, each made by this copy, outermost first, and held from then
// on: a failed copy removes again (while empty) what it made itself, never a folder another process
// made meanwhile, which may be that process's own target. A link of this user's to a folder not
// made yet is followed, and the folder made where it leads; one made so for another user's link is
// that user's to the link rule until it goes (core KeepsMadeFolders).
class MadeFolder {
public:
    explicit MadeFolder(const std::string& path);
    MadeFolder(const MadeFolder&) = delete;
    MadeFolder& operator=(const MadeFolder&) = delete;
    ~MadeFolder();
    void keep() { kept_ = true; }
    const core::files::HeldFolder& held() const { return held_; }

private:
    void remove_made() noexcept;
    core::files::KeepsMadeFolders keeps_;
    std::vector<core::files::MadeEntry> made_;
    core::files::HeldFolder held_;
    bool kept_ = false;
};

class StagingFolder {
public:
    // Makes the private folder `name` of the held `parent` (core make_private_folder: marked as
    // the library's and locked while it lives), replacing this user's leftover there. The staged tree is the folder
    // followed by `below`, and `place` is where it goes: the name its errors give it. A failure here leaves no folder,
    // and names `place` where it is the system's plain error (a refusal of an entry there names it).
    StagingFolder(const core::files::HeldFolder& parent, std::string name, std::string place, std::string below = "");
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    // Removes it, unless kept or removed already; a failure there is passed over (the next copy of
    // the same user into that folder removes it, its lock dropped).
    ~StagingFolder();
    const std::string& path() const { return held_.shown; }
    const core::files::HeldFolder& held() const { return held_; }
    // It holds what a failed move could not put back: it stays, and its errors may name it. With
    // `unmarked`, its mark goes, so that no later copy takes it for a leftover to remove (the
    // archive's stays marked: the next archive, which makes the target whole, replaces it).
    void keep(bool unmarked = false);
    // Removes it now; one short of descriptors goes again holding two at most. Throws
    // std::filesystem::filesystem_error when it cannot.
    void remove();

    // Runs `step`, whose errors name the staged files by their place: the path of the staged tree
    // in them, file names and text, becomes `place`. On a failure the folder is removed (unless
    // kept); a removal that fails too is said in the error, which then names the folder.
    template <class Step>
    void run(Step&& step) {
        try {
            step();
        } catch (py::error_already_set& failure) {
            failed(failure);
            throw;
        }
    }

private:
    // What `run` does on a failure: throws again where the removal fails too.
    void failed(py::error_already_set& failure);
    core::files::HeldFolder parent_, held_;
    std::string name_, place_, below_;
    bool kept_ = false, removed_ = false;
};

// True for an OSError that says no more than the system's text for its number: no refusal of the
// library's own, whose text names what the user must mend.
bool plain_system_error(py::error_already_set& failure);

// Raises `failure` again, its text followed by `more`, the original as its cause: an OSError keeps
// its number and file names.
[[noreturn]] void raise_with_more(py::error_already_set& failure, const std::string& more);

}  // namespace rq::bind
