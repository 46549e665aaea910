#include "bind/folders/staging_folder.h"

#include "core/files/file_tree.h"
#include "core/files/lean_removal.h"
#include "core/files/own_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace rq::bind {

namespace {

namespace files = core::files;

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The error's file names and text with the staged path `staged` replaced by `place`; a file name
// that is the other's then named once.
void retarget(py::error_already_set& failure, const std::string& staged, const std::string& place, bool text) {
    py::object error = failure.value();
    const bool os_error = failure.matches(PyExc_OSError);
    const auto moved = [&](py::handle value) -> py::object {
        if (!py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
        return fs_text(replaced(fs_bytes(value), staged, place));
    };
    if (os_error) {
        for (const char* attribute : {"filename", "filename2"}) {
            py::object name = error.attr(attribute);
            if (py::isinstance<py::str>(name)) error.attr(attribute) = moved(name);
        }
        // deleted, not set to None: OSError shows a None it was given as "-> None"
        if (error.attr("filename").equal(error.attr("filename2")) &&
            PyObject_DelAttrString(error.ptr(), "filename2") != 0) {
            throw py::error_already_set();
        }
        if (text) error.attr("strerror") = moved(error.attr("strerror"));
    } else if (text) {
        py::list args;
        for (py::handle arg : error.attr("args")) args.append(moved(arg));
        error.attr("args") = py::tuple(args);
    }
}

std::string reason(const std::exception& e) {
    if (const auto* refused = dynamic_cast<const files::RefusedEntry*>(&e)) return refused->text();
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        return fs_error->code().message();
    }
    return e.what();
}

}  // namespace

MadeFolder::MadeFolder(const std::string& path) {
    try {
        held_ = file_call([&] { return files::open_folder(path, files::Missing::Make, &made_); });
    } catch (...) {
        remove_made();
        throw;
    }
}

MadeFolder::~MadeFolder() {
    if (!kept_) remove_made();
}

void MadeFolder::remove_made() noexcept {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        try {  // only while empty, and only the folder made: anything else at its name stays
            files::remove_name_if_same(it->at.folder, it->at.name, it->st, AT_REMOVEDIR);
        } catch (const std::exception&) {
        }
    }
}

StagingFolder::StagingFolder(const files::HeldFolder& parent, std::string name, std::string place, std::string below)
    : parent_(parent), name_(std::move(name)), place_(std::move(place)), below_(std::move(below)) {
    try {
        held_ = file_call([&] { return files::make_private_folder(parent_, name_); });
    } catch (py::error_already_set& failure) {
        if (plain_system_error(failure)) retarget(failure, parent_.child(name_), place_, true);
        throw;
    }
}

StagingFolder::~StagingFolder() {
    try {
        remove();
    } catch (...) {  // a staging folder left behind is removed by the next copy
    }
}

void StagingFolder::keep(bool unmarked) {
    kept_ = true;
    if (unmarked) files::unmark_staging(held_, name_);
}

void StagingFolder::remove() {
    if (kept_ || removed_) return;
    removed_ = true;
    // Emptied through the descriptor held since it was made, never by its name, which another user
    // who may write the parent can give to another folder; a name that no longer holds it is left,
    // and said (the folder, emptied, stays where it was moved).
    try {
        files::remove_staging(parent_, name_, held_);
    } catch (const std::filesystem::filesystem_error& e) {
        const int code = e.code().value();
        if (code != EMFILE && code != ENFILE) throw;
        files::empty_private_tree_lean(held_);
        files::remove_staging(parent_, name_, held_);  // empty now: its name alone goes
    }
}

void StagingFolder::failed(py::error_already_set& failure) {
    // a folder kept is named in the error on purpose: its file names alone move
    retarget(failure, path() + below_, place_, !kept_);
    try {
        remove();
    } catch (const std::exception& e) {
        raise_with_more(failure, "; its staging folder '" + path() + "' could not be removed either (" + reason(e) +
                                     "): remove that folder, then try again");
    }
}

bool plain_system_error(py::error_already_set& failure) {
    if (!failure.matches(PyExc_OSError)) return false;
    py::object number = failure.value().attr("errno"), text = failure.value().attr("strerror");
    if (!py::isinstance<py::int_>(number) || !py::isinstance<py::str>(text)) return false;
    return fs_bytes(text) == std::generic_category().message(number.cast<int>());
}

void raise_with_more(py::error_already_set& failure, const std::string& more) {
    py::object error = failure.value();
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    py::object again;
    try {
        if (failure.matches(PyExc_OSError)) {
            py::object text = error.attr("strerror");
            again = type(error.attr("errno"), fs_text((text.is_none() ? std::string() : fs_bytes(text)) + more),
                         error.attr("filename"), py::none(), error.attr("filename2"));
        } else {
            again = type(fs_text(fs_bytes(py::str(error)) + more));
        }
    } catch (py::error_already_set&) {  // a type that takes other arguments
        again = py::handle(PyExc_OSError)(fs_text(fs_bytes(py::str(error)) + more));
    }
    if (failure.trace()) error.attr("__traceback__") = failure.trace();
    again.attr("__cause__") = error;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(again.ptr())), again.ptr());
    throw py::error_already_set();
}

}  // namespace rq::bind
