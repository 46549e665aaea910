#include "bind/constants.h"

#include "bind/frame.h"
#include "core/common/setting_check.h"

namespace rq::bind {

namespace {

constexpr const char* kDumpName = "DUMP_TIME_INTERVAL";
constexpr const char* kNanLimitName = "ROLLING_WINDOW_NAN_LIMIT";
// A day holds at least one row.
constexpr std::int64_t kFewestDumpSeconds = 1;
constexpr std::int64_t kMostDumpSeconds = core::common::kSecondsPerDay;

std::string repr_text(py::handle value) { return py::repr(value).cast<std::string>(); }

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

py::object time_index_name() { return constants().attr("INDEX_NAME"); }

std::string price_source() { return py::str(constants().attr("PRICE_SOURCE")).cast<std::string>(); }

std::string move_source() { return py::str(constants().attr("MOVE_SOURCE")).cast<std::string>(); }

std::string funding_time_source() { return py::str(constants().attr("FUNDING_TIME_SOURCE")).cast<std::string>(); }

}  // namespace rq::bind
