// How the calculators over the declarative families read a call's parameters and the run
// constants.
#pragma once

#include "bind/common.h"
#include "core/families/daily_run.h"

#include <string>
#include <vector>

namespace rq::bind {

// How a calculator reads a call's numbers. The built-in family refuses merge steps below 1,
// non-whole counts and quantile levels that are no fractions; the look-back members leave a
// zero merge step to the interpreter's division; the expression twins take their numbers as
// given (kept as Python objects by the caller), so here they are only refused when no real
// number, as the built-in family refuses them, and the names and the markets are read.
enum class ParamReading { Checked, LookBack, AsGiven };

// A call's parameters after the map, as the built-in family reads them: the short names
// first (own market, then a required second market), before anything else.
core::families::FamilyCall read_call(py::handle self, const core::families::FamilyDef& family,
                                     const std::vector<py::handle>& params,
                                     ParamReading reading = ParamReading::Checked);

// One parameter list of a plan's `family` (the parameters its description declares, none for
// the time family), checked before any data is read: a count that the family's method would
// refuse raises TypeError "the <family> family takes <n> parameters (<signature>), not <m>:
// <list>", and each parameter is of its kind (a number, a list, a market's text) and range (a
// step count of at least 1, quantile levels that are fractions, book levels that are integers
// from 1) as the family's reading names it.
void check_call_shape(const std::string& family, const std::vector<core::families::ParamDecl>& params, py::handle args);

// ValueError: the window parameter `name` (a signal time, a step count) reads further back than
// int64 seconds count.
[[noreturn]] void refuse_long_window(const std::string& name, py::handle value);

// A plan's merge step of `family` as the plan's merge steps are gathered: a real number
// (TypeError) above 0 (ValueError), both naming the family and the parameter; returned in a
// form the interval check can divide by.
py::object plan_merge_step(py::handle family, py::handle merge_step);

// A parameter as its errors name it: "the rsi family's signal_step".
std::string param_name(const std::string& family, const std::string& param);

// DUMP_TIME_INTERVAL and ROLLING_WINDOW_NAN_LIMIT, read now.
core::families::RunSettings run_settings();

// A parameter value as it enters a feature name: str() of the value.
std::string value_text(py::handle v);
// merge step x interval length as printed in merged keys (a whole length as its integer).
std::string interval_seconds_text(py::handle dump, py::handle merge_step);

}  // namespace rq::bind
