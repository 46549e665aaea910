// The one writer of result files, and the saving of a dataset run's records.
#include "bind/tools/tools.h"
#include "bind/calls.h"
#include "bind/folders/results_folder.h"
#include "bind/folders/staged_copy.h"
#include "bind/folders/unfinished_target.h"
#include "bind/unexpected.h"
#include "core/files/unfinished_mark.h"
#include "core/files/file_tree.h"

#include <cerrno>
#include <utility>

namespace rq::bind::tools {

namespace {

constexpr int kFigureDpi = 300;
constexpr int kJsonIndent = 4;
// The plotting library takes this format for its own method (`print_figure`); it names no file
// type.
constexpr const char* kMethodFormat = "figure";

// A folder an archive or a folder copy was stopped in (its unfinished mark) may mix two runs: a
// copy of it is refused, as a load of it is, naming what makes it whole.
void refuse_unfinished_source(const std::string& source) {
    const auto mark = file_call([&] { return core::files::read_unfinished_mark(source); });
    if (!mark) return;
    py::object error = builtin("FileNotFoundError")(fs_text("'" + source + "' " + unfinished_state(*mark, source)));
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw py::error_already_set();
}

// A folder copy re-creates links instead of following them and copies no pipe, device or
// socket (their contents could be endless); what it left out is named in one warning. It is staged
// (staged_copy), and its failure names the source and the target. It reads its source as a load
// does and writes its target as every writer does, under their locks (lock_copy): it copies one run
// of its source, a load of its target waits for it and reads one copy whole, a second writer is
// refused before it writes anything, and "stopped" is said only where no writer is at work.
void copy_folder(py::handle data, py::handle save_path) {
    const std::string source = fs_bytes(data), target = fs_bytes(save_path);
    std::pair<ReadLock, WriteLock> locks;
    core::files::TreeCopy copied;
    try {
        locks = lock_copy(data, save_path);
        refuse_unfinished_source(source);
        copied = staged_copy(source, target);
    } catch (py::error_already_set& failure) {
        name_source_and_target(failure, source, target);
        throw;
    }
    if (copied.skipped.empty()) return;
    py::list names;
    for (const auto& path : copied.skipped) names.append(fs_text(path));
    py::module_::import("warnings")
        .attr("warn")(py::str("not copied (neither a file, a folder nor a link): {}").attr("format")(names));
}

// The plotting library's default image format, as set.
py::object default_format() { return py::module_::import("matplotlib").attr("rcParams")["savefig.format"]; }

// The path and image format of a figure as the plotting library reads its path: the format of
// its extension, else the library's default, whose extension is then added.
std::pair<py::object, py::object> figure_target(py::object path) {
    py::object extension = root_global("os").attr("path").attr("splitext")(path)[py::int_(1)];
    if (py::len(extension) > 1) {
        return {path, extension[py::slice(1, py::len(extension), 1)].attr("lower")()};
    }
    py::object format = default_format();
    return {path.attr("rstrip")(".") + py::str(".") + format, format.attr("lower")()};
}

// The path of a file named by a path (text, bytes or a path object) as text, bytes decoded as
// os.fsdecode does, so that every writer takes it as a text path; none for a file object,
// which is written as it is.
py::object text_path(py::handle save_path) {
    if (fs_path(save_path).is_none()) return py::none();
    return folder_text(save_path, "save_path", "a file or folder");
}

// Builds an error as its own type builds one, none when that type refuses these arguments.
template <class... Args>
py::object built_error(py::handle type, Args&&... args) {
    try {
        return type(std::forward<Args>(args)...);
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
        return py::none();
    }
}

// The writer's `error` as it names the file `path` rather than the descriptor it wrote through
// (`through`, the /proc name a writer that takes a path is given): an OSError with an error number
// that names no file or that one (a full disk, a file-size limit) with `path` as its file name,
// another error whose one message names `through` with `path` in its place; none for an error
// that does neither.
py::object named_error(py::handle error, const py::str& through, py::handle path) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    if (py::isinstance(error, py::handle(PyExc_OSError)) && !error.attr("errno").is_none()) {
        py::object file = error.attr("filename");
        if (!file.is_none() && !file.equal(through)) return py::none();
        return built_error(type, error.attr("errno"), error.attr("strerror"), path);
    }
    py::tuple args = error.attr("args");
    if (args.size() != 1 || !py::isinstance<py::str>(args[0]) || !is_truthy(args[0].attr("__contains__")(through))) {
        return py::none();
    }
    return built_error(type, args[0].attr("replace")(through, path));
}

// Raises the writer's failure again naming the caller's file, never its descriptor, with the
// original as its cause (as a copy's failure names its target); any other failure as it is.
[[noreturn]] void raise_naming_file(py::error_already_set& failure, const py::str& through, py::handle path) {
    py::object error = named_error(failure.value(), through, path);
    if (error.is_none()) throw failure;
    py::object cause = failure.value();
    if (failure.trace()) cause.attr("__traceback__") = failure.trace();
    error.attr("__cause__") = cause;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// What a writer gets of the hidden file: a file object over its descriptor, which stays the
// whole file's, or, for a writer that takes only a path, the descriptor's own /proc name, which
// opens that file itself and no name another user can change.
class HiddenFile {
public:
    explicit HiddenFile(const core::files::WholeFile& whole) : whole_(whole) {}
    py::object open(const char* mode) {
        file_ = builtin("open")(whole_.fd(), mode, py::arg("closefd") = false);
        return file_;
    }
    py::str through() const { return py::str("/proc/self/fd/" + std::to_string(whole_.fd())); }
    // The /proc name a writer that takes only a path is handed, where it leads to this very file;
    // without /proc nothing is handed over, and the file at `path` stays as it was.
    py::str handed(py::handle path) const {
        if (const auto name = core::files::descriptor_name(whole_.fd())) return py::str(*name);
        raise_os_error(ENOENT,
                       "/proc is missing (no process file system is mounted there): this writer takes only a "
                       "path, and without /proc no path leads to the file being written; the file is left as it was",
                       fs_bytes(path));
    }
    // Flushes what the file object holds; a failure (a full disk) is the writer's.
    void close() {
        if (!file_.is_none()) file_.attr("close")();
    }
    ~HiddenFile() {
        if (file_.is_none()) return;
        try {
            file_.attr("close")();
        } catch (py::error_already_set&) {  // the write failed already: its own error speaks
        }
    }

private:
    const core::files::WholeFile& whole_;
    py::object file_ = py::none();
};

// A file named by a path is written whole (core WholeFile): `write` writes a new hidden file in
// the folder its path lands in, which is renamed onto it once whole, so a write cut short (a full
// disk, a run killed while writing, a value the writer refuses part-way) never carries the file's
// name and leaves an earlier file of that name as it was; its error names the file, never the
// hidden one. The new file keeps an earlier file's permission bits, as writing it in place would,
// or those of the file a report removed to write again (RewriteScope). A link in the target's
// place is written through, as an open for writing would, where the link rule lets a write follow
// it. A file object is handed to `write` as it is.
template <class Write>
void write_whole(py::handle save_path, Write write) {
    py::object path = text_path(save_path);
    if (path.is_none()) return write(py::reinterpret_borrow<py::object>(save_path), nullptr);
    core::files::WholeFile whole = file_call([&] {
        const std::string file = fs_bytes(path);
        // Inside a call's model folder, the folder checked is the folder written through.
        if (const TargetScope* target = TargetScope::current()) {
            return core::files::WholeFile(target->land(file), core::files::kFileBits);
        }
        return core::files::WholeFile(file);
    });
    HiddenFile hidden(whole);
    try {
        write(py::object(), &hidden);
        hidden.close();
    } catch (py::error_already_set& failure) {
        raise_naming_file(failure, hidden.through(), path);
    }
    file_call([&] {
        if (const core::files::EarlierBits* removed = RewriteScope::current()) removed->give(whole);
        whole.commit(core::files::WholeFile::Bits::Earlier);
    });
}

// Refuses the library's method name as a format, as the library refuses a format it lacks.
void check_figure_format(py::handle fig, py::handle format) {
    if (!format.equal(py::str(kMethodFormat))) return;
    py::object types = builtin("sorted")(fig.attr("canvas").attr("get_supported_filetypes")());
    py::str message = py::str("Format {!r} is not supported (supported formats: {})")
                          .format(format, py::str(", ").attr("join")(types));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// Where a writer of `write_whole` writes in binary: its hidden file, or a file object as it is.
py::object binary_target(py::object file, HiddenFile* hidden) { return hidden != nullptr ? hidden->open("wb") : file; }

void render_figure(py::handle fig, py::handle file, py::handle format) {
    fig.attr("savefig")(file, py::arg("dpi") = kFigureDpi, py::arg("bbox_inches") = "tight",
                        py::arg("format") = format);
}

void write_figure(py::handle fig, py::handle save_path) {
    py::object path = text_path(save_path);
    if (path.is_none()) {
        // a file object has no extension: the library's default format alone decides
        check_figure_format(fig, default_format().attr("lower")());
        fig.attr("savefig")(save_path, py::arg("dpi") = kFigureDpi, py::arg("bbox_inches") = "tight");
        return;
    }
    auto [target, format] = figure_target(path);
    check_figure_format(fig, format);
    write_whole(target,
                [&](py::object file, HiddenFile* hidden) { render_figure(fig, binary_target(file, hidden), format); });
}

// The booster's own text, byte for byte what its `save_model` writes, written by the library
// itself through the hidden file's descriptor. Only a path names where it goes.
void write_booster(py::handle booster, py::handle ni, py::handle file, HiddenFile* hidden) {
    const auto text = py::cast<std::string>(booster.attr("model_to_string")(py::arg("num_iteration") = ni));
    if (!hidden) fs_bytes(file);  // refuses what is no path, as the booster's own writer does
    if (hidden) hidden->open("wb").attr("write")(py::bytes(text));
}

void dump_json(py::handle data, py::handle file) {
    root_global("json").attr("dump")(data, file, py::arg("indent") = kJsonIndent);
}

// What is not a path is opened as the host's open takes it (a descriptor number).
RQ_CATCHES_THREAD_EXIT void dump_json_to(py::handle data, py::handle save_path) {
    py::object file = builtin("open")(save_path, "w");
    try {
        dump_json(data, file);
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// A file is copied whole with its source's permission bits, a folder file by file (core).
void copy_path(py::handle data, py::handle save_path) {
    // "" would copy the current folder, or into it
    folder_text(data, "data", "a file or folder");
    folder_text(save_path, "save_path", "a file or folder");
    if (is_truthy(root_global("os").attr("path").attr("isfile")(data))) {
        const std::string source = fs_bytes(data), target = fs_bytes(save_path);
        file_call([&] { core::files::copy_file(source, target); });
    } else {
        copy_folder(data, save_path);
    }
}

void print_saved(py::handle content) {
    if (is_truthy(content)) builtin("print")(py::str("save ") + shown_text(py::str(content)));
}

}  // namespace

py::bytes rendered_figure(py::handle fig, py::handle save_path) {
    auto [target, format] = figure_target(text_path(save_path));
    check_figure_format(fig, format);
    py::object file = py::module_::import("io").attr("BytesIO")();
    render_figure(fig, file, format);
    return file.attr("getvalue")();
}

void save_rendered_figure(py::handle rendered, py::handle content, py::handle save_path) {
    print_saved(content);
    write_whole(figure_target(text_path(save_path)).first,
                [&](py::object file, HiddenFile* hidden) { binary_target(file, hidden).attr("write")(rendered); });
}

void define_save_data(Body& body) {
    body.def("save_data(data, content, dtype, save_path, ni=-1)",
             [](py::handle data, py::handle content, py::handle dtype, py::handle save_path, py::handle ni) {
                 if (data.is_none()) return;
                 print_saved(content);
                 if (equals(dtype, "copy")) {
                     copy_path(data, save_path);
                 } else if (equals(dtype, "dataframe")) {
                     write_whole(save_path, [&](py::object file, HiddenFile* hidden) {
                         data.attr("to_feather")(hidden ? hidden->open("wb") : file);
                     });
                 } else if (equals(dtype, "figure")) {
                     write_figure(data, save_path);
                 } else if (equals(dtype, "lightgbm")) {
                     write_whole(save_path,
                                 [&](py::object file, HiddenFile* hidden) { write_booster(data, ni, file, hidden); });
                 } else if (equals(dtype, "qev")) {
                     // The plan's writer takes a path: it gets the hidden file's own.
                     write_whole(save_path, [&](py::object file, HiddenFile* hidden) {
                         data.attr("save_to_file")(hidden ? py::object(hidden->handed(text_path(save_path))) : file);
                     });
                 } else if (equals(dtype, "json")) {
                     write_whole(save_path, [&](py::object file, HiddenFile* hidden) {
                         if (hidden) return dump_json(data, hidden->open("w"));
                         dump_json_to(data, file);
                     });
                 } else {
                     throw py::value_error("only support copy, dataframe, figure, lightgbm, qev and json");
                 }
             });
}

void define_save_data_issues_and_task_runs(Body& body) {
    body.def("save_data_issues_and_task_runs(output_dir, model_name, data_issues, task_runs)",
             [](py::handle output_dir, py::handle model_name, py::handle data_issues, py::handle task_runs) {
                 // Both paths are checked before either file is written.
                 const py::str issues_path = meta_file(output_dir, model_name, "data_issues.json");
                 const py::str runs_path = meta_file(output_dir, model_name, "task_runs.json");
                 const WriteLock lock = lock_model_folder(output_dir, model_name);
                 const TargetScope target(output_dir, model_name);
                 py::object issues =
                     is_truthy(data_issues) ? py::reinterpret_borrow<py::object>(data_issues) : py::none();
                 calls::save_data(issues, py::str("data issues"), "json", issues_path);
                 calls::save_data(task_runs, py::str("task runs"), "json", runs_path);
             });
}

}  // namespace rq::bind::tools
