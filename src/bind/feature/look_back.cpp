// LookBackCalculator: the history each planned feature reads before the day's start, and
// the check of those needs against the whole days loaded. The rules live with the family
// descriptions in the core; this file converts the parameters in and the seconds out.
#include "bind/shapes.h"
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/feature/feature.h"
#include "bind/feature/params.h"
#include "bind/feature/py_calculator.h"
#include "bind/frame.h"
#include "bind/own.h"
#include "bind/unexpected.h"
#include "core/common/time.h"
#include "core/families/graph.h"
#include "core/families/registry.h"
#include "core/families/look_back.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind {

namespace fam = rq::core::families;

namespace {

// PyFloat_Check accepts subclasses too, so a numpy.float64 counts as floating while a
// numpy.float32 does not.
bool is_float(py::handle v) { return PyFloat_Check(v.ptr()) != 0; }

// The window start's two divisions, int(time / D) // merge_step, left to the interpreter
// when a divisor is zero.
void check_window_start_divisors(py::handle time, py::handle dump, py::handle merge_step) {
    // The divisions are tried in the order the expression runs them, so with both divisors zero
    // the error comes from the division by dump.
    raise_if_zero_divisor(time, dump, true_divide);
    // The zero stands in for int(time / D), since the numerator plays no part in whether the
    // divisor is zero.
    raise_if_zero_divisor(py::int_(0), merge_step, floor_divide);
}

// A need as Python arithmetic would give it: floating-point when a number behind it is.
py::object seconds_value(std::int64_t seconds, bool floating) {
    if (floating) return py::float_(static_cast<double>(seconds));
    return py::int_(seconds);
}

// Looks at the interval constant and the merge step, signal time and step parameters. A merge step
// of 6.0 makes the needs of the call Python floats, while a quantile level of 0.9 leaves them
// ints.
bool floating_call(const fam::FamilyDef& family, const std::vector<py::handle>& params, py::handle dump) {
    if (is_float(dump)) return true;
    for (std::size_t i = 0; i < family.params.size() && i < params.size(); ++i) {
        const fam::ParamKind kind = family.params[i].kind;
        const bool numeric =
            kind == fam::ParamKind::MergeStep || kind == fam::ParamKind::SignalTime || kind == fam::ParamKind::Step;
        if (numeric && is_float(params[i])) return true;
    }
    return false;
}

// args holds self, then the map, then the family's parameters, so it needs at least two entries.
// The needs are written into the caller's own map, which is also the return value.
py::object family_look_back(const fam::FamilyDef& family, const std::vector<py::handle>& args) {
    py::handle self = args[0];
    py::object look_back_map = py::reinterpret_borrow<py::object>(args[1]);
    const std::vector<py::handle> params(args.begin() + 2, args.end());
    const std::int64_t start = whole_number(self.attr("start_time"), "start_time");
    // Reading comes before the divisor check, so a bad type or market is reported ahead of a zero
    // division. The LookBack reading lets a merge step of 0 through when the family has no signal
    // time.
    fam::FamilyCall call = read_call(self, family, params, ParamReading::LookBack);
    py::object dump = dump_interval();
    // A zero merge step that passed read_call stops here, before call_look_back gets it as a
    // number.
    if (!family.params.empty() && family.params.front().kind == fam::ParamKind::MergeStep)
        check_window_start_divisors(self.attr("start_time"), dump, params.front());
    const bool floating = floating_call(family, params, dump);
    py::object short_name_of = self.attr("get_exchange_market_short_name");
    fam::call_look_back(
        call, start, whole_number(dump, "DUMP_TIME_INTERVAL"),
        [&](const std::string& em) { return py::cast<std::string>(short_name_of(em)); },
        [&](const std::string& name, std::int64_t seconds) {
            // A plain assignment: a name already in the map takes the new value, and the larger
            // need is not kept.
            look_back_map[py::str(name)] = seconds_value(seconds, floating);
        });
    return look_back_map;
}

py::object calculate_start_time(py::handle time, py::handle merge_step, py::handle signal_step,
                                py::handle is_to_raw_features) {
    py::object dump = dump_interval();
    const bool to_raw = flag_setting(is_to_raw_features, "is_to_raw_features");
    check_window_start_divisors(time, dump, merge_step);
    // One float among the four moves the whole calculation to doubles and gives a Python float.
    // Otherwise it stays in int64, which is exact beyond 2^53, and gives an int.
    if (is_float(time) || is_float(merge_step) || is_float(signal_step) || is_float(dump)) {
        return py::float_(fam::window_start(real_number(time, "time"), real_number(dump, "DUMP_TIME_INTERVAL"),
                                            real_number(merge_step, "merge_step"),
                                            real_number(signal_step, "signal_step"), to_raw));
    }
    return py::int_(fam::window_start(whole_number(time, "time"), whole_number(dump, "DUMP_TIME_INTERVAL"),
                                      whole_number(merge_step, "merge_step"), whole_number(signal_step, "signal_step"),
                                      to_raw));
}

py::object check_look_back(py::handle self, py::object data_issues, py::handle features, py::handle selector,
                           py::handle look_back_days) {
    // The fresh dict keeps the needs of this plan apart from any map filled earlier.
    py::object look_back_map = self.attr("process_features")(py::dict(), features, selector);
    const double days = real_number(look_back_days, "look_back_days");
    // Counts shortfalls, not features: it rises when an entry is written, so the entries of one
    // call are numbered 0, 1, 2 in map order, starting again at 0 on the next call.
    std::int64_t issue_count = 0;
    for (py::handle item : look_back_map.attr("items")()) {
        const std::string name = py::str(item[py::int_(0)]);
        const double seconds = real_number(item[py::int_(1)], "the look-back of " + name);
        const auto message = fam::look_back_shortfall(name, seconds, days);
        if (!message) continue;
        // Reached on a shortfall only, so a plan whose needs are met adds no "all_symbols" key. A
        // list already there is kept and appended to.
        py::object issues = data_issues.attr("setdefault")("all_symbols", py::list());
        py::list entry;
        entry.append(py::make_tuple(1, 0, issue_count++));
        entry.append(py::str(*message));
        issues.attr("append")(entry);
    }
    return data_issues;
}

// A plan call's parameters, a reference market left out given as none.
std::vector<py::handle> call_params(const fam::FamilyDef& family, py::handle args, py::list& held) {
    // The returned handles are borrowed, and held owns the objects behind them, so the caller must
    // keep held alive for as long as it uses the result.
    for (py::handle v : args) held.append(v);
    const std::size_t n = family.params.size();
    // Fills exactly one missing last parameter: three given of four, say. Other lengths are
    // returned unchanged for the caller to compare with the family's count.
    if (held.size() + 1 == n && family.params[n - 1].kind == fam::ParamKind::RefMarket) held.append(py::str(""));
    std::vector<py::handle> params;
    for (py::handle v : held) params.push_back(v);
    return params;
}

// The name and value of a call's longest window parameter (a signal time, a step count).
std::pair<std::string, py::handle> longest_window(const fam::FamilyDef& family, const std::vector<py::handle>& params) {
    std::pair<std::string, py::handle> out;
    // Starting at minus infinity lets a first value of zero or below be taken. With no window
    // parameter the result is an empty name and a null handle.
    double longest = -INFINITY;
    for (std::size_t i = 0; i < family.params.size() && i < params.size(); ++i) {
        const fam::ParamKind kind = family.params[i].kind;
        if (kind != fam::ParamKind::SignalTime && kind != fam::ParamKind::Step) continue;
        const double value = real_number(params[i], family.params[i].name);
        // The strict comparison keeps the first of equal values and passes over a NaN. The comma
        // puts both assignments under the if.
        if (value > longest) out = {param_name(family.name, family.params[i].name), params[i]}, longest = value;
    }
    return out;
}

// One call's look-back from each day start, counted as the look-back check counts it.
void check_call_look_back(const fam::FamilyDef& family, py::handle args, const std::vector<std::int64_t>& starts) {
    // Declared outside the try because the overflow handler below still reads params, whose
    // handles borrow from it.
    py::list held;
    std::vector<py::handle> params;
    fam::FamilyCall call;
    // parameters the calculator refuses, or a market the short names lack: the task names them
    try {
        params = call_params(family, args, held);
        // read_call indexes the parameters by the family's positions, so a wrong count has to
        // leave first.
        if (params.size() != family.params.size()) return;
        call = read_call(calls::current("_feature", "LookBackCalculator"), family, params, ParamReading::LookBack);
    } catch (py::error_already_set& e) {
        // error_already_set is itself a std::exception, so this handler has to stand before the
        // general one.
        pass_unhandled(e);
        return;
    } catch (const std::exception&) {
        return;
    }
    const std::int64_t dump = dump_seconds();
    for (const std::int64_t start : starts) {
        try {
            // The result is dropped; the call is made for the overflow_error it may throw. Other
            // exceptions pass through to the caller.
            family.look_back(fam::LookBack(start, dump, call.params));
        } catch (const std::overflow_error&) {
            const auto [name, value] = longest_window(family, params);
            refuse_long_window(name, value);
        }
    }
}

}  // namespace

std::int64_t look_back_start(std::int64_t start_ns) {
    // int(start_time / 1e9), as the calculator keeps it
    return static_cast<std::int64_t>(static_cast<double>(start_ns) / core::common::kNsPerSecondF);
}

void check_look_backs_fit(py::handle features, const std::vector<std::int64_t>& day_starts) {
    if (!own_function("_feature", "LookBackCalculator")) return;
    // Going through dict() also takes an iterable of pairs, and the loop then runs over a copy.
    for (auto item : py::dict(builtin("dict")(features))) {
        const fam::FamilyDef* family = fam::find_family(py::str(item.first).cast<std::string>());
        if (family == nullptr || family->look_back == nullptr || !py::isinstance<py::iterable>(item.second)) continue;
        for (py::handle args : item.second) check_call_look_back(*family, args, day_starts);
    }
}

void define_look_back_calculator(Body& body) {
    // Looked up once and held by the lambda, so a later change of the base's __init__ is not seen
    // here.
    py::object base_init = root_global("FeatureCalculator").attr("__init__");
    ClassDef cls = body.class_("LookBackCalculator", "FeatureCalculator");
    cls.method("LookBackCalculator.__init__(self, start_time)", [base_init](py::handle self, py::handle start_time) {
        base_init(self, "look_back");
        real_number(start_time, "start_time");  // before the interpreter's division reads it
        // int() cuts toward zero: 1500000000 becomes 1.
        self.attr("start_time") = py::int_(true_divide(start_time, py::float_(core::common::kNsPerSecondF)));
    });
    cls.static_method("LookBackCalculator.calculate_start_time(time, merge_step, signal_step, is_to_raw_features)",
                      calculate_start_time);
    cls.method("LookBackCalculator.add_time_look_back(self, look_back_map)", [](py::handle, py::object look_back_map) {
        // Time features need no history, so each gets 0, replacing any value already under its
        // name.
        for (const std::string& name : fam::time_feature_names()) look_back_map[py::str(name)] = py::int_(0);
        return look_back_map;
    });
    for (const fam::FamilyDef* described : fam::twin_member_families()) {
        const fam::FamilyDef& family = *described;
        family_method(
            cls, "LookBackCalculator", "look_back", "look_back_map", family,
            [&family](const std::vector<py::handle>& a) { return family_look_back(family, a); },
            // the required reference is declared with an empty default here; the
            // short-name lookup refuses the empty text
            true);
    }
    cls.method("LookBackCalculator.check_look_back(self, data_issues, features, selector, look_back_days)",
               check_look_back);
    cls.done();
}

}  // namespace rq::bind
