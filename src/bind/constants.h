// The run constants as the calls read them: one checked reader per constant and per form the
// calls need, so that a bad value gets the same error at every call that reads it. Each reads
// the constant afresh, so a value set by the caller counts.
#pragma once

#include "bind/common.h"
#include "core/common/time.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rq::bind {

// DUMP_TIME_INTERVAL, once it is a whole number of seconds (10, or a whole float as 10.0, read as
// the int 10; never a bool) from 1 to a day, as dump_seconds checks it: for the calls that
// compute with the interpreter's own numbers, so a zero gets the range error there too, not a
// division by zero.
py::object dump_interval();

// Its text form as given, as the raw names carry it ("10"; "10.0" for 10.0).
std::string dump_text();

// Its digits as the day files carry them in their folders and columns (10s/, open_10s): only an
// integer (an int or numpy integer) names them, a whole float (10.0) naming series no file holds
// is refused (TypeError naming the setting, the value and what is allowed). Read before a day
// file is looked for.
std::string day_file_interval_text();

// The whole number of seconds per raw row, from 1 to a day (86400): the day grids, the rolling
// grids and the day windows rely on its range.
std::int64_t dump_seconds();

// The same in nanoseconds.
std::int64_t dump_ns();

// The day window (core::common::day_window) of `date`: its midnight as the host's timestamp
// reads it (UTC), with rows of DUMP_TIME_INTERVAL.
core::common::DayWindow date_window(py::handle date);

// ROLLING_WINDOW_NAN_LIMIT: a number in [0, 1), so that every window needs a present value.
double nan_limit();

// The constants below are taken as set, each call converting them as it needs.

// DATES as a list: a list, a tuple or another sequence of dates, anything else refused with
// TypeError; the dataset run checks each date, the date weights index their series by it. A date
// of a text subclass (numpy's str_, as list(np.array([...])) gives) is taken as plain text, which
// the table library's timestamps read.
py::list run_dates();

// Keeps the names of the Constants class as loading made it (its settings, methods and the
// class's own entries): the attributes a step may read.
void keep_declared_constants(py::handle cls);

// The attributes of Constants beside those it declares, in the order they were added: keys the
// caller set that no step reads, such as "DATE" set for DATES. Methods are not counted.
py::list undeclared_constants();

// "'DATE', an attribute no step reads"; "'DATE' and 'DAYS', attributes no step reads".
std::string unread_names_text(const py::list& names);

// Warns (UserWarning) about the keys of `keys` that Constants does not declare, naming them and
// the declared setting each may be a misspelling of: set_constants sets them all the same, as a
// caller may keep attributes of its own there.
void warn_undeclared_keys(py::handle cls, py::handle keys);

// INDEX_NAME, the name of the time index of the tables read.
py::object time_index_name();

// The day's source columns, str() of each: PRICE_SOURCE, MOVE_SOURCE, FUNDING_TIME_SOURCE.
std::string price_source();
std::string move_source();
std::string funding_time_source();

}  // namespace rq::bind
