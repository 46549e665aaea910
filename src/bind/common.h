// Host-side helpers that every component's bindings share.
#pragma once

#include "bind/unexpected.h"

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace py = pybind11;

namespace rq::bind {

// How the interpreter ends a thread that wants its lock back while the process exits (the
// C library's thread exit, an unwinding through our frames): a handler that meets it passes
// it on untouched, before any `catch (...)`, and calls nothing of the interpreter's, whose lock
// the thread does not hold. Swallowed, or begun in a destructor, it aborts the process. Where the
// library takes the lock itself (interpreter_lock.h), the thread stays instead of unwinding.
using ThreadExit = abi::__forced_unwind;

// On a function that catches ThreadExit: glibc's unwinding carries no exception object, so the
// handler's reference binds none, which the undefined-behaviour sanitizer stops on. (GCC takes
// this form on templates too; no_sanitize("null") it drops there.)
#define RQ_CATCHES_THREAD_EXIT __attribute__((no_sanitize_undefined))

// The interpreter's truth test (none, false, zero and empty are false).
bool is_truthy(py::handle value);

// A 0-d numpy array as the numpy scalar it holds (np.array(1.0) as np.float64(1.0)), so that
// every reader of a number reads it as its value; any other value as it is.
py::object scalar_value(py::handle value);

// The interpreter's bool or numpy's (np.True_, a 0-d array of one too): a truth value, never a
// number, wherever a number is wanted.
bool is_bool(py::handle value);

// The tools component's `Constants` class, looked up at call time so that its values are
// never cached.
py::object constants();

// A name of the builtins module (`builtin("sorted")`).
py::object builtin(const char* name);

// An int or a numpy integer (a 0-d array of one too), not a bool (nor numpy's): a value whose text
// is an integer's.
bool is_integer(py::handle value);

// A real number of whole value within int64 (a float, a numpy float of any width, a 0-d array of
// one) as the int it is, so that it names and counts what the integer does (6.0 names "6"); a
// 0-d array of an integer as the integer it holds; any other value (an integer, a fraction, a
// text, a bool of either kind) as it is.
py::object whole_as_int(py::handle value);

// A numpy integer (a 0-d array of one too; not numpy's bool) as the Python int of its value, so
// that arithmetic on it runs in the interpreter's integers rather than the integer's own width
// (np.int8(10) * 30); another 0-d array as the numpy scalar it holds; any other value as it is.
py::object integer_value(py::handle value);

// A number's text as names carry it: str() of whole_as_int ("6" for 6.0, "0.5", "10").
std::string whole_text(py::handle value);

// What a whole number may be given as: any real number of whole value, or only an integer
// (int or numpy integer, not bool), where its own text names things or its reader takes
// integers alone.
enum class WholeForm { AnyReal, Integer };

// A whole number: an integer (int, numpy integer) exactly, or a real number of whole value,
// within int64; a 0-d array is read as the number it holds. A value that is no real number (a
// bool, Python's or numpy's, included) raises TypeError and one that is not whole ValueError,
// both as "<what> must be a whole number, got <repr>"; a whole number beyond int64 raises
// ValueError saying so. With WholeForm::Integer any other type raises TypeError "<what> must be
// an integer, got <repr>".
std::int64_t whole_number(py::handle value, const std::string& what, WholeForm form = WholeForm::AnyReal);

// Whether a real number may be NaN: kept where NaN has a meaning of its own (or a later check
// names it), refused where it would pass every comparison silently.
enum class NanRule { Kept, Refused };

// Value of a real Python number (not complex, not text, nor a number float() refuses, such as
// numpy's timedelta64): the one reading of every real number a user sets. TypeError "<what>
// must be a real number, not <type>" otherwise; with NanRule::Refused a NaN raises ValueError
// "<what> must be a real number, not NaN".
double real_number(py::handle value, const std::string& what, NanRule nan = NanRule::Kept);

// real_number's value of `value`, or none where it is no real number.
std::optional<double> real_value(py::handle value);

// One end of a pair setting, `end` 0 the lower and 1 the upper, read by real_number and named
// "<setting>: the lower <ends>" ("qlimits: the lower level", "vlimits: the upper limit").
double pair_end(py::handle item, const char* setting, int end, const char* ends, NanRule nan = NanRule::Kept);

// `dictionary[key]` of a parameter dictionary, read as the host reads an item; a key it lacks
// raises KeyError "<name> has no key '<key>'", naming the dictionary as its caller knows it
// ("loss_sub_params").
py::object param_value(py::handle dictionary, const char* key, const std::string& name);

// TypeError: `what` must be `expected` (a real number, text, ...), not what `value` is.
[[noreturn]] void refuse_type(const std::string& what, const char* expected, py::handle value);

// KeyError for a symbol that a fit per symbol never saw ("initial score", "scaler limits"):
// says so, and names the settings under which one fit serves every symbol.
[[noreturn]] void refuse_unseen_symbol(py::handle symbol, const char* fitted);

// a / b, a // b and a % b with the interpreter's operators (numbers, tables, engine
// expressions), its errors raised as they are.
py::object true_divide(py::handle a, py::handle b);
py::object floor_divide(py::handle a, py::handle b);
py::object remainder(py::handle a, py::handle b);

// A value's text form: a string unchanged, anything else as format(value, "") gives it.
py::str text_form(py::handle value);

// os.fspath(value): a str or bytes as it is, a path object's own form; none for anything else.
py::object fs_path(py::handle value);

// A path argument as the host's os functions take it (text, bytes or a path object), as text:
// bytes are decoded as os.fsdecode decodes them, never written as their text form. Anything
// else raises TypeError "<what> must be text, bytes or a path, not <type>".
py::str path_text(py::handle value, const std::string& what);

// A folder argument read as `path_text` reads it, never empty: a name joined to "" would lie in
// the root folder. An empty one raises ValueError "<what> must name a folder ('.' for the current
// one), got ''"; `kind` says what it names where that is not a folder only.
py::str folder_text(py::handle value, const std::string& what, const char* kind = "a folder");

// A host path string as the file system's bytes, and back.
std::string fs_bytes(py::handle text);
py::str fs_text(const std::string& bytes);

// `text` as a person reads it: a file-system name's undecodable bytes (a surrogate escape, as
// os.fsdecode gives them) shown as their escapes, \xe9, so that any console or figure takes it.
py::str shown_text(const py::str& text);

// The file `path` opened for reading as the host's open opens it in `mode`, through a
// descriptor opened by the link rule (core open_for_reading): never through another user's link
// where others may write; a pipe, device or folder there is refused unopened (ValueError).
py::object open_for_reading(py::handle path, const char* mode);

// Raises the host's OSError, whose subclass follows the error number, for a failed
// file-system call about `path` (file-system bytes), and for a copy also about its target
// `path2` (shown as "'path' -> 'path2'", as the host's own copy shows it).
[[noreturn]] void raise_os_error(int code, const std::string& text, const std::string& path,
                                 const std::string& path2 = {});

// Raises a core file-system failure as the host's OSError: with the system's text for its error
// number, or the core's own text where it gives one (a copy onto its own source, an entry
// another user holds, a link another user planted).
[[noreturn]] void raise_file_error(const std::filesystem::filesystem_error& error);

// Runs a core file-system call, raising its failures as raise_file_error does.
template <class F>
auto file_call(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::filesystem::filesystem_error& e) {
        raise_file_error(e);
    }
}

// Raises `error` again with `context` and ": " before its message, the original kept as its
// cause: a TypeError as a TypeError, any other as a ValueError.
[[noreturn]] void raise_in_context(py::error_already_set& error, const std::string& context);

// Runs `step`; a ValueError it raises is raised again in `context` (above).
template <class Step>
decltype(auto) in_context(const std::string& context, Step&& step) {
    try {
        return step();
    } catch (py::error_already_set& e) {
        pass_unhandled(e, PyExc_ValueError);
        raise_in_context(e, context);
    }
}

}  // namespace rq::bind
