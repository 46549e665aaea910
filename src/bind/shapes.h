// The shape of a setting, one rule for every parameter dictionary: a list-typed setting takes
// any ordered collection of its items, a map a mapping, a pair two ends. A text, a set, a number
// or a mapping in place of a list would otherwise be iterated (a text letter by letter) or fail
// as a bare subscript or attribute error, mid-run.
#pragma once

#include "bind/common.h"
#include "core/common/setting_check.h"

#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rq::bind {

// What a list's items must be, where the list's own reader does not check them itself.
enum class Items { Any, Text, Mapping, List, Number, Fraction };

// A setting as its messages name it: "sources in data_params_dict", or its key alone where the
// dictionary is not known to the reader (a step's class, a call given the value alone).
struct Named {
    std::string key;
    std::string where;
    std::string text() const { return where.empty() ? key : key + " in " + where; }
};

// A dict, or any other mapping (collections.abc.Mapping).
bool is_mapping(py::handle value);

// A setting's value as a message shows it: its repr on one line, a repr over several lines (a
// Series, a long array) as the list of its values where it has one ("[0.01, 0.99]"), cut to a
// few dozen characters.
std::string shown_repr(py::handle value);

// A list setting as a list (a list itself, any other ordered collection as a new list of its
// items in order): a list, tuple, one-dimensional array, pandas Index or Series (its values),
// range, or dict keys or values. Anything else (a text, bytes, a set, a mapping, a number, None)
// raises TypeError "<what> must be an ordered collection of <items>: <the collections taken>,
// not <type> <repr>"; an item not of `kind` raises "<what> must be an ordered collection of
// <items>, but holds <type> <repr>" (ValueError for a number out of its range), a number that is
// none as real_number does.
py::list read_list(py::handle value, const Named& setting, const char* items, Items kind = Items::Any);

// A mapping setting: TypeError "<what> must be a mapping of <holds>, not <type> <repr>".
void read_map(py::handle value, const Named& setting, const char* holds);

// A step's settings dictionary, named as its callers give it ("data_params_dict",
// "model_params_dict"): TypeError "<name> must be a mapping of <what it holds>, not <type> <repr>"
// (None, a text, a list) before any of its keys is read.
void read_param_dict(py::handle dictionary, const char* name);

// A pair setting (limits, levels) as the list of its two ends, in order: any ordered collection
// of two, as read_list takes it (a Series by its values, whatever its index), each numpy number
// as the number it holds. Anything else raises TypeError: in its dictionary "<what> is <repr>: a
// pair of <ends> (a list, tuple, one-dimensional array, pandas Index or Series of two)", by its
// key alone "<key> must be a pair of <ends> (...), not <type> <repr>", or "..., but holds <n>:
// <type> <repr>".
py::list read_pair(py::handle value, const Named& setting, const char* ends);

// The truth of a setting read for it: an ordered collection (a list, an array, a pandas Index
// or Series, whose own truth test refuses to answer or answers for its one value) by its length,
// so that an empty one is falsy; any other value by its truth (None, False, 0, '' and numpy's
// false and zero are falsy). A value of no truth of its own (a table) is given, and refused by
// its reader. pd.NA, which has no truth, raises TypeError "<what> must be a value or falsy (None,
// False, 0 or empty), not pd.NA".
bool is_given(py::handle value, const std::string& what = {});

// pandas' missing value, pd.NA.
bool is_na(py::handle value);

// A flag setting (is_inner_move, is_dumping), named `what` where it is refused: its truth as
// is_given reads it; a non-empty array, Index, Series or table is no flag (TypeError "<what> must
// be a flag (True or False), not <type> <repr>"), nor is pd.NA.
bool flag_setting(py::handle value, const std::string& what);

// A name setting: text equal to one of `names`, or, with `falsy`, a value that is not given
// (is_given). Gives whether it is given. Another value raises ValueError "<what> is <repr>:
// <words>", `words` saying what is allowed in the step's own words ("only support any and all").
bool read_name(py::handle value, const Named& setting, std::span<const std::string_view> names, std::string_view words,
               bool falsy = false);
bool read_name(py::handle value, const Named& setting, std::initializer_list<std::string_view> names,
               std::string_view words, bool falsy = false);

// Refuses a name setting's value as read_name does: ValueError "<what> is <repr>: <words>".
[[noreturn]] void refuse_name(py::handle value, const Named& setting, std::string_view words);

// Whether a refused value is of the wrong kind (TypeError: text where a number is read) or of the
// right kind but outside what is allowed (ValueError).
enum class Refusal { Value, Type };

// Refuses a setting's value in the contract's form, "<what> is <repr>: <words>", `words` saying
// what is allowed: TypeError or ValueError as `kind` says.
[[noreturn]] void refuse_setting(py::handle value, const Named& setting, std::string_view words,
                                 Refusal kind = Refusal::Value);

// refuse_setting for the value whose reading raised `error` (a TypeError stays one, any other a
// ValueError), the error kept as its cause.
[[noreturn]] void refuse_read_setting(py::error_already_set& error, py::handle value, const Named& setting,
                                      std::string_view rule);

// Runs `read`, a step's own reading of `value` (real_number, whole_number, a core check), which
// names the setting by its key alone. A setting named with its dictionary (as the checks before
// any work name it) has a TypeError or ValueError of the reading, or a core check's refusal,
// raised again in the contract's form, `rule` saying what is allowed ("recency_limit in
// sampler_params_dict is -1: a finite number above 0"); other errors, a ZeroDivisionError among
// them, pass as they are. Named by its key alone, the reading's own error stands.
template <class Read>
decltype(auto) read_setting(py::handle value, const Named& setting, std::string_view rule, Read&& read) {
    if (setting.where.empty()) return read();
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        refuse_read_setting(e, value, setting, rule);
    } catch (const py::type_error&) {
        refuse_setting(value, setting, rule, Refusal::Type);
    } catch (const py::value_error&) {
        refuse_setting(value, setting, rule);
    } catch (const std::invalid_argument&) {
        refuse_setting(value, setting, rule);
    }
}

// What a pair of limits and a pair of quantile levels hold, as a refusal naming them in their
// dictionary says it.
inline constexpr const char* kLimitPairRule = "a pair of limits (real numbers other than NaN)";
inline constexpr const char* kLevelPairRule =
    "a pair of quantile levels (fractions in [0, 1], 0.99 for the 99th percentile)";

// A number setting within `bound` (the one reading of real_number, then the core's check_setting),
// named as read_setting names it, `bound`'s rule saying what is allowed: "dof must be a finite
// number above 0, got 0" by its key alone, "dof in loss_sub_params is 0: a finite number above 0"
// in its dictionary.
double read_number(py::handle value, const Named& setting, core::common::Bound bound);

// Each of `keys` that `dictionary` must hold, looked up by param_value: KeyError "<name> has no
// key '<key>'" for the first it lacks.
void require_keys(py::handle dictionary, const std::string& name, std::initializer_list<const char*> keys);

// A text setting: TypeError "<what> must be text, not <type> <repr>".
void read_text(py::handle value, const Named& setting);

// How a dictionary's key is shaped; "or falsy" passes over a value that is not given (is_given).
// Flags and names are read by their steps (a truth test, "only support ..."); numbers by
// real_number.
enum class Shape { List, ListOrFalsy, Map, Pair, PairOrFalsy, Text, Number, NumberOrFalsy, Path };

struct SettingShape {
    const char* key;
    Shape shape;
    const char* items = "";  // what a list, map or pair holds; what a number may be ("a real number")
    Items kind = Items::Any;
};

// Every key of `shapes` that `dictionary` holds, checked by its shape and named "<key> in
// <dictionary_name>" (a number as read_setting names it: "<key> in <dictionary_name> is <repr>:
// <what it may be>"); a key the dictionary lacks is left to the step, whose lookup names it.
void check_shapes(py::handle dictionary, const std::string& dictionary_name, std::span<const SettingShape> shapes);

}  // namespace rq::bind
