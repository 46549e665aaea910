// A family call's parameters as the calculators over the declarative families read them:
// their types, whole counts, windows, quantile levels and markets, and the text forms they
// take in feature names; the run constants.
#include "bind/shapes.h"
#include "bind/feature/params.h"

#include "bind/calls.h"
#include "bind/feature/feature.h"
#include "core/common/setting_check.h"
#include "core/families/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rq::bind {

namespace fam = rq::core::families;

// A parameter value as it enters a feature name: str() of the value.
std::string value_text(py::handle v) {
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "True" : "False";
    if (PyFloat_Check(v.ptr())) return fam::float_text(PyFloat_AsDouble(v.ptr()));
    return py::str(v).cast<std::string>();
}

// merge step x interval length as printed in merged keys: a whole length as its integer, 60
// for a merge step of 6 or 6.0.
std::string interval_seconds_text(py::handle dump, py::handle merge_step) {
    auto length = py::reinterpret_steal<py::object>(
        PyNumber_Multiply(integer_value(dump).ptr(), integer_value(merge_step).ptr()));
    if (!length) throw py::error_already_set();
    return whole_text(length);
}

fam::RunSettings run_settings() {
    fam::RunSettings settings;
    settings.dump_time_interval = dump_seconds();
    settings.nan_limit = nan_limit();
    return settings;
}

std::string param_name(const std::string& family, const std::string& param) {
    return "the " + family + " family's " + param;
}

namespace {

// Counts and windows beyond this are refused rather than carried into merged keys and window
// arithmetic that would wrap around.
constexpr std::int64_t kLargestCount = 9'000'000'000'000'000'000;

// A whole count of at most kLargestCount in magnitude.
long family_count(py::handle v, const std::string& what) {
    const std::int64_t n = whole_number(v, what);
    if (n > kLargestCount || n < -kLargestCount) {
        throw py::value_error(what + " must be a whole number of at most 9e18 in magnitude, got " +
                              py::repr(v).cast<std::string>());
    }
    return n;
}

// Python's floor division of the window by the merged-interval length. The built-in family
// refuses a zero length; the look-back members divide as the interpreter does.
long window_intervals(py::handle signal_time, py::handle dump, py::handle merge_step, ParamReading reading,
                      const std::string& what) {
    // numpy integers as their values: a narrow one would overflow in the product
    py::object length = py::reinterpret_steal<py::object>(
        PyNumber_Multiply(integer_value(dump).ptr(), integer_value(merge_step).ptr()));
    if (!length) throw py::error_already_set();
    if (reading == ParamReading::Checked && py::cast<double>(length) == 0)
        throw py::value_error("only support a positive merged interval length");
    return family_count(floor_divide(integer_value(signal_time), length), what);
}

// (level text, complementary level, its text) of a quantile level.
struct Level {
    double high;
    std::string high_text;
    double low;
    std::string low_text;
};

Level quantile_level(py::handle v, const std::string& what) {
    const double q = real_number(v, what);
    const std::string text = PyFloat_Check(v.ptr()) ? fam::float_text(q) : value_text(v);
    const auto dot = text.find('.');
    if (dot == std::string::npos)
        throw py::value_error("only support quantile levels written with a decimal point, got " + text);
    // every character after the point counts, an exponent's too: 1.5e-05 gives 5 places
    const int decimals = static_cast<int>(text.size() - dot - 1);
    // round(1 - q, decimals): the decimal complement of the level.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), 1.0 - q, std::chars_format::fixed, decimals);
    double low = 0;
    std::from_chars(buf, res.ptr, low);
    return Level{q, text, low, fam::float_text(low)};
}

// A quantile level as the built-in family reads it: a fraction besides (0.99, not 99), judged
// before its text, so that a percent or a NaN is named as no fraction.
Level checked_level(py::handle v, const std::string& what) {
    core::common::check_quantile_level(real_number(v, what), what);
    return quantile_level(v, what);
}

// A book level of a plan: an integer from 1 (an int, a numpy integer or a whole float, not a
// bool), as the book's series are numbered. A text or a fraction would name a series the reader
// never writes.
void check_book_level(py::handle v, const std::string& name) {
    // an array of levels (a row of a 2-D array) is no one level, though numpy reads one of size 1 as an index
    const bool array =
        py::isinstance(v, py::module_::import("numpy").attr("ndarray")) && py::cast<int>(v.attr("ndim")) > 0;
    const bool integer = !array && is_integer(whole_as_int(v));
    if (integer && whole_number(v, name) >= 1) return;
    const std::string message = name + " must be book levels, integers from 1 (1 the best bid and offer), but hold " +
                                py::repr(v).cast<std::string>();
    if (integer) throw py::value_error(message);
    throw py::type_error(message);
}

std::string param_name(const fam::FamilyDef& family, std::size_t i) {
    return bind::param_name(family.name, family.params[i].name);
}

// A count (merge step, step count): a number, and a whole one; a bool (numpy's too) is none,
// however the interpreter adds it.
long whole_param(py::handle v, const std::string& name) {
    if (is_bool(v)) throw py::type_error(name + " must be a whole number, got " + py::repr(v).cast<std::string>());
    real_number(v, name);
    return family_count(v, name);
}

// A step count of a plan: a whole number of at least one merged interval, as every window it
// sets reads (the family's method refuses a window of none when it builds it).
long checked_step(py::handle v, const std::string& name) {
    const long step = whole_param(v, name);
    core::common::check_setting(static_cast<double>(step), name, core::common::Bound::Positive);
    return step;
}

// A count as a calculator reads it: whole for the built-in family; the expression twins hand
// theirs to the engine as given once it is a number at all (nothing is read then).
std::optional<long> count_param(py::handle v, const std::string& name, bool as_given) {
    if (!as_given) return whole_param(v, name);
    real_number(v, name);
    return std::nullopt;
}

// A market's exchange-market string.
std::string text_param(py::handle v, const std::string& name) {
    if (!PyUnicode_Check(v.ptr())) refuse_type(name, "text", v);
    return py::cast<std::string>(v);
}

// The items of a list parameter: any iterable but text, whose characters would pass for items.
py::iterator list_param(py::handle v, const std::string& name) {
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !py::isinstance<py::iterable>(v))
        refuse_type(name, "a list", v);
    return py::iter(v);
}

fam::FamilyCall parse_call(const fam::FamilyDef& family, const std::vector<py::handle>& args, ParamReading reading) {
    const bool as_given = reading == ParamReading::AsGiven;
    fam::FamilyCall c;
    c.family = &family;
    py::object dump = dump_interval();
    py::handle merge_step, signal_time;
    std::string signal_name;
    for (std::size_t i = 0; i < family.params.size(); ++i) {
        py::handle v = args[i];
        const std::string name = param_name(family, i);
        switch (family.params[i].kind) {
            case fam::ParamKind::MergeStep:
                merge_step = v;
                if (const auto m = count_param(v, name, as_given)) c.params.merge_step = *m;
                c.name_texts.push_back(value_text(v));
                break;
            case fam::ParamKind::SignalTime:
                signal_time = v;
                signal_name = name;
                c.params.signal_time = real_number(v, name);
                c.name_texts.push_back(value_text(v));
                break;
            case fam::ParamKind::Step:
                c.params.steps.push_back(count_param(v, name, as_given).value_or(0));
                c.name_texts.push_back(value_text(v));
                break;
            case fam::ParamKind::Levels:
                for (py::handle item : list_param(v, name)) {
                    const std::string what = "a level of " + name;
                    Level l = reading == ParamReading::Checked ? checked_level(item, what) : quantile_level(item, what);
                    c.params.levels.push_back(l.high);
                    c.params.level_texts.push_back(l.high_text);
                    c.params.levels.push_back(l.low);
                    c.params.level_texts.push_back(l.low_text);
                }
                break;
            case fam::ParamKind::BookLevels:
                // a level enters the names as its text and the series' keys as the integer it holds
                // (5.0 reads bid_l5_pq); the expression twin takes the list as given
                for (py::handle item : as_given ? py::iter(v) : list_param(v, name)) {
                    c.params.book_levels.push_back({value_text(item), whole_text(item), item.equal(py::int_(1))});
                }
                break;
            case fam::ParamKind::Market: c.market = text_param(v, name); break;
            case fam::ParamKind::RefMarket:
                c.params.has_ref = is_given(v);
                // the expression twin looks a reference up only when its block starts
                if (c.params.has_ref && !(as_given && !py::isinstance<py::str>(v))) c.ref_market = text_param(v, name);
                break;
            case fam::ParamKind::PairMarket: c.ref_market = text_param(v, name); break;
        }
    }
    if (merge_step) c.interval_text = interval_seconds_text(dump, merge_step);
    // The expression twin derives its window with the interpreter's own numbers.
    if (signal_time && !as_given)
        c.params.window =
            window_intervals(signal_time, dump, merge_step, reading, signal_name + " in merged intervals");
    const bool host_zero = reading == ParamReading::LookBack && c.params.merge_step == 0;
    if (!as_given && !host_zero && c.params.merge_step < 1) throw py::value_error("only support positive merge steps");
    return c;
}

// Position of the first parameter of `kind`, the parameter count when there is none.
std::size_t param_position(const fam::FamilyDef& family, fam::ParamKind kind) {
    std::size_t pos = 0;
    while (pos < family.params.size() && family.params[pos].kind != kind) ++pos;
    return pos;
}

// The parameters a method takes after its map: all of them, or all but a reference market that
// defaults to none.
std::size_t required_params(const std::vector<fam::ParamDecl>& params) {
    const bool ref_default = !params.empty() && params.back().kind == fam::ParamKind::RefMarket;
    return params.size() - (ref_default ? 1 : 0);
}

// "3 parameters (merge_step, signal_step, exchange_market)", "3 or 4 parameters (..., ref_exchange_market='')".
std::string params_taken(const std::vector<fam::ParamDecl>& params) {
    if (params.empty()) return "no parameter";
    const std::size_t required = required_params(params);
    std::string text = std::to_string(required);
    if (required != params.size()) text += " or " + std::to_string(params.size());
    text += params.size() == 1 ? " parameter (" : " parameters (";
    for (std::size_t k = 0; k < params.size(); ++k) {
        if (k > 0) text += ", ";
        text += params[k].name;
        if (k >= required) text += "=''";
    }
    return text + ")";
}

// A merge step of a plan: a whole number of at least 1 whose merged interval divides the day, as
// the plan's merge steps are gathered.
void check_plan_merge_step(py::handle v, const std::string& name) {
    checked_step(v, name);
    calls::check_merge_step(whole_as_int(v));
}

// The window a plan's signal time sets: at least one merged interval, which every windowed
// statistic reads, and within what a look-back can count. A merge step of the plan's checks.
void check_signal_window(const std::string& family, py::handle merge_step, py::handle signal_time) {
    const std::string name = bind::param_name(family, "signal_time");
    const double seconds = real_number(signal_time, name);
    if (!std::isfinite(seconds)) core::common::check_setting(seconds, name, core::common::Bound::Positive);
    const py::object dump = dump_interval();
    const py::object length = dump * integer_value(whole_as_int(merge_step));
    const double window = real_number(floor_divide(signal_time, length), name);
    if (window > static_cast<double>(kLargestCount)) refuse_long_window(name, signal_time);
    if (window >= 1) return;
    throw py::value_error(name + " must be at least one merged interval (" + whole_text(length) +
                          " seconds: merge_step " + whole_text(merge_step) + " x DUMP_TIME_INTERVAL " +
                          whole_text(dump) + "), got " + py::repr(signal_time).cast<std::string>());
}

// A parameter of its kind, as parse_call reads it.
void check_param_kind(const fam::ParamDecl& param, py::handle v, const std::string& name) {
    switch (param.kind) {
        case fam::ParamKind::MergeStep: check_plan_merge_step(v, name); break;
        case fam::ParamKind::SignalTime: real_number(v, name); break;
        case fam::ParamKind::Step: checked_step(v, name); break;
        case fam::ParamKind::Levels:
            for (py::handle item : list_param(v, name)) checked_level(item, "a level of " + name);
            break;
        case fam::ParamKind::BookLevels:
            for (py::handle item : list_param(v, name)) check_book_level(item, name);
            break;
        case fam::ParamKind::Market:
        case fam::ParamKind::PairMarket: text_param(v, name); break;
        case fam::ParamKind::RefMarket:
            if (is_truthy(v)) text_param(v, name);
            break;
    }
}

}  // namespace

void check_call_shape(const std::string& family, const std::vector<fam::ParamDecl>& params, py::handle args) {
    const std::size_t n = py::len(args);
    if (n < required_params(params) || n > params.size()) {
        throw py::type_error("the " + family + " family takes " + params_taken(params) + ", not " + std::to_string(n) +
                             ": " + py::repr(args).cast<std::string>());
    }
    py::object merge_step, signal_time;
    for (std::size_t k = 0; k < n; ++k) {
        py::object v = args[py::int_(k)];
        check_param_kind(params[k], v, bind::param_name(family, params[k].name));
        if (params[k].kind == fam::ParamKind::MergeStep) merge_step = v;
        if (params[k].kind == fam::ParamKind::SignalTime) signal_time = v;
    }
    if (merge_step && signal_time) check_signal_window(family, merge_step, signal_time);
}

void refuse_long_window(const std::string& name, py::handle value) {
    throw py::value_error(name +
                          " must set a look-back that int64 seconds can count (at most about 292 billion "
                          "years), got " +
                          py::repr(value).cast<std::string>());
}

// A plan's merge step, checked before the interval check of get_merge_steps reads it: that
// check's true division takes ints and floats, so any other real number (a Decimal) goes
// there as its float value.
py::object plan_merge_step(py::handle family, py::handle merge_step) {
    const std::string name = param_name(py::str(family).cast<std::string>(), "merge_step");
    const double m = real_number(merge_step, name);
    core::common::check_setting(m, name, core::common::Bound::Positive);
    if (PyFloat_Check(merge_step.ptr()) != 0 || PyIndex_Check(merge_step.ptr()) != 0)
        return py::reinterpret_borrow<py::object>(merge_step);
    return py::float_(m);
}

// A call's parameters after the map: the short names first (own market, then a required
// second market), before anything else is read. The expression twin hands its markets to the
// lookup as given; the others must be text.
fam::FamilyCall read_call(py::handle self, const fam::FamilyDef& family, const std::vector<py::handle>& params,
                          ParamReading reading) {
    py::object short_name_of = self.attr("get_exchange_market_short_name");
    auto short_name_at = [&](std::size_t pos) {
        if (reading != ParamReading::AsGiven) text_param(params[pos], param_name(family, pos));
        return py::cast<std::string>(short_name_of(params[pos]));
    };
    const std::string short_name = short_name_at(param_position(family, fam::ParamKind::Market));
    std::string pair_short;
    const std::size_t pair_pos = param_position(family, fam::ParamKind::PairMarket);
    if (pair_pos < params.size()) pair_short = short_name_at(pair_pos);
    fam::FamilyCall call = parse_call(family, params, reading);
    call.market_short = short_name;
    call.ref_short = pair_short;
    return call;
}

}  // namespace rq::bind
