#include "bind/constants.h"

#include "bind/frame.h"
#include "core/common/setting_check.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace rq::bind {

namespace {

constexpr const char* kDumpName = "DUMP_TIME_INTERVAL";
constexpr const char* kNanLimitName = "ROLLING_WINDOW_NAN_LIMIT";
// How alike (difflib's ratio) a key no step reads and a setting are for the key to be named a
// misspelling of it: one letter more, less or changed in a name of five letters or more.
constexpr double kMisspellingCutoff = 0.8;
// A day holds at least one row.
constexpr std::int64_t kFewestDumpSeconds = 1;
constexpr std::int64_t kMostDumpSeconds = core::common::kSecondsPerDay;

std::string repr_text(py::handle value) { return py::repr(value).cast<std::string>(); }

// The names Constants held when loading made it; set once, at load.
std::vector<std::string>& declared_names() {
    static std::vector<std::string> names;
    return names;
}

// "__module__", "__doc__": the class's own entries, which a replacement class makes anew.
bool is_dunder(const std::string& name) { return name.size() > 4 && name.starts_with("__") && name.ends_with("__"); }

// A method or property (a descriptor) is no setting a caller set.
bool is_descriptor(py::handle value) { return Py_TYPE(value.ptr())->tp_descr_get != nullptr; }

bool is_declared(const std::string& name) {
    const std::vector<std::string>& declared = declared_names();
    return std::find(declared.begin(), declared.end(), name) != declared.end();
}

// A key as set, as UTF-8; none for a text that is not (a lone surrogate), which names no
// declared attribute.
std::optional<std::string> key_text(py::handle key) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(size));
}

bool is_declared(py::handle key) {
    const std::optional<std::string> text = key_text(key);
    return text && is_declared(*text);
}

// The settings loading declared (no method, nor the class's own entries), which a key no step
// reads may be a misspelling of.
py::list declared_settings(py::handle cls) {
    py::dict entries(cls.attr("__dict__"));
    py::list out;
    for (const std::string& name : declared_names()) {
        py::str key(name);
        if (is_dunder(name) || !entries.contains(key) || is_descriptor(entries[key])) continue;
        out.append(key);
    }
    return out;
}

// A bool (numpy's too) is a number to the interpreter but no count of seconds.
std::int64_t whole_seconds(py::handle value) {
    if (is_bool(value))
        throw py::type_error(std::string(kDumpName) + " must be a whole number, got " + repr_text(value));
    return whole_number(value, kDumpName);
}

// The one check of the interval's range, for every form.
std::int64_t seconds_in_range(py::handle value) {
    const std::int64_t seconds = whole_seconds(value);
    if (seconds < kFewestDumpSeconds || seconds > kMostDumpSeconds) {
        throw py::value_error(std::string(kDumpName) + " must be between " + std::to_string(kFewestDumpSeconds) +
                              " and " + std::to_string(kMostDumpSeconds) + " seconds, got " + repr_text(value));
    }
    return seconds;
}

}  // namespace

py::object dump_interval() {
    py::object value = constants().attr(kDumpName);
    seconds_in_range(value);
    // a numpy integer as its value: a narrow one would bound every product of the interval
    return integer_value(whole_as_int(value));
}

std::string dump_text() {
    py::object value = constants().attr(kDumpName);
    seconds_in_range(value);
    return py::str(value).cast<std::string>();
}

std::string day_file_interval_text() {
    std::string text = dump_text();
    py::object value = constants().attr(kDumpName);
    if (!is_integer(value)) {
        throw py::type_error(std::string(kDumpName) +
                             " must be an integer (an int or numpy integer) to read the day files, whose folders and "
                             "columns carry its digits (10s/, open_10s), got " +
                             repr_text(value));
    }
    return text;
}

std::int64_t dump_seconds() { return seconds_in_range(constants().attr(kDumpName)); }

std::int64_t dump_ns() { return dump_seconds() * core::common::kNsPerSecond; }

core::common::DayWindow date_window(py::handle date) {
    const auto midnight = py::cast<std::int64_t>(root_global("pd").attr("Timestamp")(date).attr("value"));
    return core::common::day_window(midnight, dump_ns());
}

double nan_limit() {
    py::object value = constants().attr(kNanLimitName);
    // a share of a window: a bool is no number, as text, None or a complex number are none
    if (is_bool(value)) refuse_type(kNanLimitName, "a real number", value);
    const double limit = real_number(value, kNanLimitName);
    core::common::check_setting(limit, kNanLimitName, core::common::Bound::Fraction);
    return limit;
}

py::list run_dates() {
    py::object dates = constants().attr("DATES");
    PyObject* d = dates.ptr();
    // A text would pass for the list of its characters, and a set or an iterator has no order
    // for the date weights or is spent by its first reading.
    if (PyUnicode_Check(d) != 0 || PyBytes_Check(d) != 0 || PyByteArray_Check(d) != 0 || PySequence_Check(d) == 0)
        refuse_type("DATES", "a list of dates written as %Y%m%d", dates);
    py::list listed = builtin("list")(dates);
    for (std::size_t k = 0; k < listed.size(); ++k) {
        PyObject* date = listed[k].ptr();
        if (PyUnicode_Check(date) == 0 || PyUnicode_CheckExact(date) != 0) continue;
        PyObject* plain = PyUnicode_FromObject(date);
        if (plain == nullptr) throw py::error_already_set();
        listed[k] = py::reinterpret_steal<py::object>(plain);
    }
    return listed;
}

void keep_declared_constants(py::handle cls) {
    for (py::handle name : cls.attr("__dict__")) declared_names().push_back(py::str(name));
}

py::list undeclared_constants() {
    py::list added;
    for (auto [key, value] : py::dict(constants().attr("__dict__"))) {
        if (is_descriptor(value)) continue;
        const std::optional<std::string> text = key_text(key);
        if (text && (is_dunder(*text) || is_declared(*text))) continue;
        added.append(key);
    }
    return added;
}

std::string unread_names_text(const py::list& names) {
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += k + 1 == names.size() ? " and " : ", ";
        out += repr_text(names[k]);
    }
    return out + (names.size() == 1 ? ", an attribute no step reads" : ", attributes no step reads");
}

void warn_undeclared_keys(py::handle cls, py::handle keys) {
    py::list added;
    for (py::handle key : keys) {
        // a key that is no text was refused by the class itself
        if (PyUnicode_Check(key.ptr()) != 0 && !is_declared(key)) added.append(key);
    }
    if (added.empty()) return;
    std::string message = "Constants now holds " + unread_names_text(added);
    const py::list settings = declared_settings(cls);
    py::object close_matches = py::module_::import("difflib").attr("get_close_matches");
    for (py::handle name : added) {
        // the settings are upper case: "dates" is as close to DATES as "DATES" is
        py::list matches =
            close_matches(name.attr("upper")(), settings, py::arg("n") = 1, py::arg("cutoff") = kMisspellingCutoff);
        if (matches.empty()) continue;
        message +=
            "; " + repr_text(name) + " may be a misspelling of " + repr_text(matches[0]) + ", which keeps its value";
    }
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

py::object time_index_name() { return constants().attr("INDEX_NAME"); }

std::string price_source() { return py::str(constants().attr("PRICE_SOURCE")).cast<std::string>(); }

std::string move_source() { return py::str(constants().attr("MOVE_SOURCE")).cast<std::string>(); }

std::string funding_time_source() { return py::str(constants().attr("FUNDING_TIME_SOURCE")).cast<std::string>(); }

}  // namespace rq::bind
