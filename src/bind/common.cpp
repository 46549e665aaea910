/*
 * Reads loosely typed Python values into C++ numbers, text and paths, and raises Python errors
 * whose messages name the setting or file concerned. The integer and bool readers first unwrap
 * zero-dimensional NumPy arrays through scalar_value, while the path readers build on fs_path. The
 * C API calls signal failure by a null or -1 result with an exception left pending, so that
 * exception is either raised or cleared before more Python code runs. The caller must hold the
 * GIL.
 */
#include "bind/common.h"
#include "core/files/file_tree.h"

#include "bind/calls.h"
#include "bind/unexpected.h"

#include "core/common/integer.h"

#include <cmath>

namespace rq::bind {

bool is_truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    // PyObject_IsTrue gives 1, 0 or -1; -1 leaves an exception pending and must not be read as an
    // answer.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// np.array(5) becomes the NumPy scalar 5, while np.array([5]) has one dimension and stays an
// array. Plain values skip the numpy import and the type test.
py::object scalar_value(py::handle value) {
    PyObject* v = value.ptr();
    // the plain numbers and texts most settings are: no array to look into
    const bool plain = PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_Check(v) || v == Py_None;
    // Indexing a zero-dimensional array with an empty tuple, value[()], takes out its one element.
    if (!plain && py::isinstance(value, py::module_::import("numpy").attr("ndarray")) &&
        py::cast<int>(value.attr("ndim")) == 0)
        return value[py::tuple()];
    // This is the same object with a new reference, so a caller can tell by identity whether
    // anything was unwrapped.
    return py::reinterpret_borrow<py::object>(value);
}

bool is_bool(py::handle value) {
    if (PyBool_Check(value.ptr()) != 0) return true;
    return py::isinstance(scalar_value(value), py::module_::import("numpy").attr("bool_"));
}

py::object constants() { return calls::current("_tools", "Constants"); }

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// 3 and np.int64(3) are integers here; True, 3.0 and np.array([3]) are not.
bool is_integer(py::handle value) {
    const py::object number = scalar_value(value);
    // an array of one integer or more is a sequence, no one integer, though it takes __index__
    return !is_bool(number) && PyIndex_Check(number.ptr()) != 0 && PySequence_Check(number.ptr()) == 0;
}

// Turns 5.0 into 5 and gives back as it was whatever exact_int64 yields no integer for, so the
// caller still sees the original value.
py::object whole_as_int(py::handle value) {
    const py::object number = scalar_value(value);
    // np.array(5) leaves here as its NumPy integer. A plain 5 was not unwrapped; it fails the
    // PyIndex_Check test below and is returned unchanged at the end.
    if (!number.is(value) && is_integer(number)) return number;
    PyObject* v = number.ptr();
    // a sequence (an array) is no one number, however float() reads it; a bool is no number
    const bool real = PyNumber_Check(v) != 0 && PyIndex_Check(v) == 0 && PyComplex_Check(v) == 0 &&
                      PySequence_Check(v) == 0 && !is_bool(number);
    if (real) {
        const double d = PyFloat_AsDouble(v);
        // -1.0 is also a valid reading, so a pending exception is what tells a failure apart.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // a number float() refuses (a timedelta) is left to its reader
        } else if (const auto n = core::common::exact_int64(d)) {
            return py::int_(*n);
        }
    }
    // Returns the argument and not the unwrapped scalar, so a zero-dimensional array that gave no
    // integer keeps its array form.
    return py::reinterpret_borrow<py::object>(value);
}

// np.int64(7) becomes Python's 7; other values are at most unwrapped, and 7.0 stays a float.
py::object integer_value(py::handle value) {
    const py::object number = scalar_value(value);
    if (!py::isinstance(number, py::module_::import("numpy").attr("integer"))) return number;
    PyObject* index = PyNumber_Index(number.ptr());
    if (index == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(index);
}

// 5 and 5.0 both give the text "5".
std::string whole_text(py::handle value) { return py::str(whole_as_int(value)).cast<std::string>(); }

namespace {

// The result of an operator call of the C API, its error raised.
py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    // The operator returned a new reference, so it is taken over without another increment.
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

// For name "loss_sub_params" and key "dof", a missing entry reads: loss_sub_params has no key
// 'dof'.
py::object param_value(py::handle dictionary, const char* key, const std::string& name) {
    py::str item(key);
    PyObject* value = PyObject_GetItem(dictionary.ptr(), item.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Just a KeyError is reworded; another failure of the lookup is raised as it is. The pending
    // error has to be cleared before repr runs Python code again.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::key_error(name + " has no key " + py::repr(item).cast<std::string>());
}

void refuse_type(const std::string& what, const char* expected, py::handle value) {
    throw py::type_error(what + " must be " + expected + ", not " + Py_TYPE(value.ptr())->tp_name);
}

void refuse_unseen_symbol(py::handle symbol, const char* fitted) {
    throw py::key_error("symbol " + py::repr(symbol).cast<std::string>() + " has no " + fitted +
                        ": the model never saw it in sample, and these were fitted per symbol; a model predicts "
                        "symbols it never saw when trained with is_limits_shared true in both scaler settings and "
                        "is_init_score_shared true in loss_sub_params");
}

// An empty result means that the value is no real number. Text is shut out because float() would
// parse "1.5", while True passes and reads as 1.0.
std::optional<double> real_value(py::handle value) {
    PyObject* v = value.ptr();
    if (PyNumber_Check(v) == 0 || PyComplex_Check(v) != 0 || PyUnicode_Check(v) != 0) return std::nullopt;
    auto as_float = py::reinterpret_steal<py::object>(PyNumber_Float(v));
    if (!as_float) {
        // a number that float() refuses (numpy's timedelta64 and datetime64) is no real number
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    // PyNumber_Float returned a real float object, which this unchecked macro requires.
    return PyFloat_AS_DOUBLE(as_float.ptr());
}

double real_number(py::handle value, const std::string& what, NanRule nan) {
    const std::optional<double> d = real_value(value);
    if (!d) refuse_type(what, "a real number", value);
    // Infinity passes under either rule.
    if (nan == NanRule::Refused && std::isnan(*d)) throw py::value_error(what + " must be a real number, not NaN");
    return *d;
}

// With setting "vlimits", end 0 and ends "limit", a refusal begins "vlimits: the lower limit"; an
// end other than 0 is the upper one.
double pair_end(py::handle item, const char* setting, int end, const char* ends, NanRule nan) {
    return real_number(item, std::string(setting) + ": the " + (end == 0 ? "lower " : "upper ") + ends, nan);
}

py::object true_divide(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// Python's rules hold here: -7 // 2 is -4 and -7 % 2 is 1, where C++ integers give -3 and -1.
py::object floor_divide(py::handle a, py::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object remainder(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }

// 5, 5.0 and np.array(5) all give 5, unless the form is Integer, which refuses 5.0. 2.5 raises
// ValueError, and "5" and True raise TypeError.
std::int64_t whole_number(py::handle given, const std::string& what, WholeForm form) {
    const py::object value = scalar_value(given);
    PyObject* v = value.ptr();
    const std::string refusal = what + " must be a whole number";
    // Runs repr just when a refusal is built, and shows the value as given, before unwrapping.
    auto got = [&] { return ", got " + py::repr(given).cast<std::string>(); };
    if (form == WholeForm::Integer && !is_integer(value)) {
        throw py::type_error(what + " must be an integer" + got());
    }
    // a truth value counts nothing, though the interpreter reads True as 1
    if (is_bool(value)) throw py::type_error(refusal + got());
    // Integers avoid the double branch, because a double cannot hold every integer beyond 2^53,
    // such as 9007199254740993.
    if (PyIndex_Check(v)) {
        const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(v));
        if (!index) {
            // an array that is no integer scalar
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            throw py::type_error(refusal + got());
        }
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        // An overflow sets the flag without an exception, so 2**63 falls through to the int64
        // refusal at the end, as does a whole float like 1e19.
        if (overflow == 0) return n;
    } else if (PyNumber_Check(v) != 0 && PyComplex_Check(v) == 0) {
        const double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!core::common::is_whole(d)) throw py::value_error(refusal + got());
        if (const auto n = core::common::exact_int64(d)) return *n;
    } else {
        throw py::type_error(refusal + got());
    }
    throw py::value_error(refusal + " within int64" + got());
}

py::str text_form(py::handle value) {
    if (py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::str>(value);
    // Gives the text an f-string would show for the value.
    return py::str(builtin("format")(value, ""));
}

// None can mark "not a path" because os.fspath itself returns nothing but str or bytes.
py::object fs_path(py::handle value) {
    PyObject* path = PyOS_FSPath(value.ptr());
    if (path != nullptr) return py::reinterpret_steal<py::object>(path);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

py::str path_text(py::handle value, const std::string& what) {
    py::object path = fs_path(value);
    if (path.is_none()) refuse_type(what, "text, bytes or a path", value);
    if (PyUnicode_Check(path.ptr())) return py::reinterpret_borrow<py::str>(path);
    return py::str(py::module_::import("os").attr("fsdecode")(path));
}

py::str folder_text(py::handle value, const std::string& what, const char* kind) {
    py::str text = path_text(value, what);
    // Tested after conversion, so empty bytes are refused like empty text.
    if (PyUnicode_GetLength(text.ptr()) == 0) {
        throw py::value_error(what + " must name " + kind + " ('.' for the current folder), got ''");
    }
    return text;
}

std::string fs_bytes(py::handle text) {
    return py::cast<std::string>(py::bytes(py::module_::import("os").attr("fsencode")(text)));
}

// On a UTF-8 system a byte that does not decode, such as 0xFF, becomes the surrogate U+DCFF, which
// fs_bytes turns back into the same byte.
py::str fs_text(const std::string& bytes) {
    return py::str(py::module_::import("os").attr("fsdecode")(py::bytes(bytes)));
}

py::str shown_text(const py::str& text) {
    py::object encoding = py::module_::import("sys").attr("getfilesystemencoding")();
    try {
        // An escaped byte is restored and then shown as readable text, so U+DCFF appears as \xff.
        return py::str(text.attr("encode")(encoding, "surrogateescape").attr("decode")(encoding, "backslashreplace"));
    } catch (py::error_already_set& e) {  // a surrogate no file name holds
        pass_unhandled(e);
        return py::str(text.attr("encode")(encoding, "backslashreplace").attr("decode")(encoding));
    }
}

void raise_os_error(int code, const std::string& text, const std::string& path, const std::string& path2) {
    // OSError picks its subclass from the code: ENOENT builds a FileNotFoundError. The None fills
    // the winerror place so that the second path lands in filename2.
    py::object error = path2.empty() ? builtin("OSError")(code, text, fs_text(path))
                                     : builtin("OSError")(code, text, fs_text(path), py::none(), fs_text(path2));
    // Raised under the type actually built, so that subclass is kept.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_file_error(const std::filesystem::filesystem_error& error) {
    // a folder opened as "<folder>/." is named as the folder
    const auto named = [](std::string path) {
        // "/data/." becomes "/data"; the length test keeps "/." from shrinking to an empty name.
        if (path.size() > 2 && path.ends_with("/.")) path.resize(path.size() - 2);
        return path;
    };
    const std::string path = named(error.path1().string()), path2 = named(error.path2().string());
    // The derived errors are tested before the general case because they carry their own wording;
    // raise_os_error throws, so no branch runs on into the next.
    if (const auto* refused = dynamic_cast<const core::files::RefusedEntry*>(&error)) {
        raise_os_error(error.code().value(), refused->text(), path);
    }
    if (dynamic_cast<const core::files::SameFile*>(&error)) {
        raise_os_error(error.code().value(), core::files::SameFile::kText, path, path2);
    }
    raise_os_error(error.code().value(), error.code().message(), path, path2);
}

py::object open_for_reading(py::handle path, const char* mode) {
    const std::string file = fs_bytes(text_form(path));
    core::files::Fd fd = file_call([&] { return core::files::open_for_reading(file); });
    // The file object closes the descriptor by default. Ownership is given up after open succeeds,
    // so if it throws, fd still holds the descriptor.
    py::object opened = builtin("open")(fd.get(), mode);
    fd.release();  // the file object's now
    return opened;
}

void raise_in_context(py::error_already_set& error, const std::string& context) {
    const std::string message = context + ": " + py::str(error.value()).cast<std::string>();
    // A TypeError stays one and other exceptions become ValueError, with the first error kept as
    // the cause.
    py::raise_from(error, error.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

}  // namespace rq::bind
