#include "bind/constants.h"

#include "bind/frame.h"
#include "core/common/setting_check.h"

#include <algorithm>
#include <utility>

namespace rq::bind {

namespace {

constexpr const char* kDumpName = "DUMP_TIME_INTERVAL";
constexpr const char* kNanLimitName = "ROLLING_WINDOW_NAN_LIMIT";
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

// A bool is a number to the interpreter but no count of seconds.
std::int64_t whole_seconds(py::handle value) {
    if (PyBool_Check(value.ptr()))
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
    return value;
}

std::string dump_text() { return py::str(dump_interval()).cast<std::string>(); }

std::int64_t dump_seconds() { return seconds_in_range(constants().attr(kDumpName)); }

std::int64_t dump_ns() { return dump_seconds() * core::common::kNsPerSecond; }

core::common::DayWindow date_window(py::handle date) {
    const auto midnight = py::cast<std::int64_t>(root_global("pd").attr("Timestamp")(date).attr("value"));
    return core::common::day_window(midnight, dump_ns());
}

double nan_limit() {
    py::object value = constants().attr(kNanLimitName);
    PyObject* v = value.ptr();
    if (PyBool_Check(v) || PyNumber_Check(v) == 0 || PyComplex_Check(v) != 0)
        throw py::value_error(std::string(kNanLimitName) + " must be a number, got " + repr_text(value));
    const double limit = PyFloat_AsDouble(v);
    if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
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
    return builtin("list")(dates);
}

void keep_declared_constants(py::handle cls) {
    for (py::handle name : cls.attr("__dict__")) declared_names().push_back(py::str(name));
}

std::vector<std::string> undeclared_constants() {
    const std::vector<std::string>& declared = declared_names();
    std::vector<std::string> added;
    for (auto [key, value] : py::dict(constants().attr("__dict__"))) {
        if (is_descriptor(value)) continue;
        std::string name = py::str(key);
        if (is_dunder(name) || std::find(declared.begin(), declared.end(), name) != declared.end()) continue;
        added.push_back(std::move(name));
    }
    return added;
}

py::object time_index_name() { return constants().attr("INDEX_NAME"); }

std::string price_source() { return py::str(constants().attr("PRICE_SOURCE")).cast<std::string>(); }

std::string move_source() { return py::str(constants().attr("MOVE_SOURCE")).cast<std::string>(); }

std::string funding_time_source() { return py::str(constants().attr("FUNDING_TIME_SOURCE")).cast<std::string>(); }

}  // namespace rq::bind
