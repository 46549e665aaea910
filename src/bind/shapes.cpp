#include "bind/shapes.h"
#include "core/common/text.h"

#include <cstddef>
#include <string_view>
#include <utility>

namespace rq::bind {

namespace {

// A value's repr is cut to this many characters in a message: a whole table would bury it.
constexpr std::size_t kShownChars = 60;
constexpr std::size_t kPairSize = 2;

// What a list setting takes, as its messages list it.
constexpr const char* kCollections =
    "a list, tuple, one-dimensional array, pandas Index or Series, range, or dict keys or values";
// What a pair setting takes, as its messages say it.
constexpr const char* kPairs = "a list, tuple, one-dimensional array, pandas Index or Series of two";

// A repr over several lines on one: each run of blanks and line breaks as one space.
std::string one_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (!core::common::is_space(c)) {
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// "<type> <repr>": "str 'main'".
std::string shown(py::handle value) { return std::string(Py_TYPE(value.ptr())->tp_name) + " " + shown_repr(value); }

bool is_array(py::handle value) {
    return py::isinstance(value, py::module_::import("numpy").attr("ndarray")) &&
           py::cast<int>(value.attr("ndim")) == 1;
}

// A numpy bool, integer or float (not a time span, which float() refuses as a number).
bool is_numpy_number(py::handle value) {
    constexpr std::string_view kNumberKinds = "biuf";
    if (!py::isinstance(value, py::module_::import("numpy").attr("generic"))) return false;
    const std::string kind = py::str(value.attr("dtype").attr("kind"));
    return kind.size() == 1 && kNumberKinds.find(kind[0]) != std::string_view::npos;
}

// A numpy array of one dimension or more, a pandas Index, Series or table: a collection whose own
// truth test refuses to answer (empty, or of several values) or answers for its one value. Its
// length is its count of rows.
bool is_array_like(py::handle value) {
    if (py::isinstance(value, py::module_::import("numpy").attr("ndarray")))
        return py::cast<int>(value.attr("ndim")) > 0;
    const py::module_ pd = py::module_::import("pandas");
    return py::isinstance(value, pd.attr("Index")) || py::isinstance(value, pd.attr("Series")) ||
           py::isinstance(value, pd.attr("DataFrame"));
}

bool is_sequence(py::handle value) {
    return PyList_Check(value.ptr()) != 0 || PyTuple_Check(value.ptr()) != 0 || is_array(value);
}

// Any ordered collection a list setting takes, read by iterating it: a sequence (a text or bytes
// apart, which would be read letter by letter), a one-dimensional array, a pandas Index or Series
// (its values, not its index), or a dict's keys or values. A set has no order; a mapping or an
// iterator is no collection of items.
bool is_ordered_collection(py::handle value) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v) != 0 || PyBytes_Check(v) != 0 || PyByteArray_Check(v) != 0 || PyMemoryView_Check(v) != 0)
        return false;
    if (is_sequence(value)) return true;
    const py::module_ abc = py::module_::import("collections.abc");
    // dict keys are a set view as well: looked at before a set is refused
    if (py::isinstance(value, abc.attr("KeysView")) || py::isinstance(value, abc.attr("ValuesView"))) return true;
    if (py::isinstance(value, abc.attr("Sequence"))) return true;
    const py::module_ pd = py::module_::import("pandas");
    return py::isinstance(value, pd.attr("Index")) || py::isinstance(value, pd.attr("Series"));
}

// An item of a list named by its key alone is read as its own reader names it ("pred_horizons
// must be a real number, not str"); in a dictionary, one that is no number is named with the list.
bool item_fits(py::handle item, Items kind, const Named& setting) {
    if ((kind == Items::Number || kind == Items::Fraction) && setting.where.empty()) real_number(item, setting.key);
    switch (kind) {
        case Items::Any: return true;
        case Items::Text: return PyUnicode_Check(item.ptr()) != 0;
        case Items::Mapping: return is_mapping(item);
        case Items::List: return is_sequence(item);
        case Items::Number: return real_value(item).has_value();
        case Items::Fraction: {
            const std::optional<double> p = real_value(item);
            return p && *p >= 0.0 && *p <= 1.0;
        }
    }
    return false;
}

}  // namespace

bool is_mapping(py::handle value) {
    return PyDict_Check(value.ptr()) != 0 ||
           py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
}

std::string shown_repr(py::handle value) {
    std::string text = py::repr(value).cast<std::string>();
    if (text.find('\n') != std::string::npos) {
        text = py::hasattr(value, "tolist") ? py::repr(value.attr("tolist")()).cast<std::string>() : one_line(text);
    }
    if (text.size() > kShownChars) text = text.substr(0, kShownChars - 3) + "...";
    return text;
}

py::list read_list(py::handle value, const Named& setting, const char* items, Items kind) {
    const std::string rule = setting.text() + " must be an ordered collection of " + items;
    if (!is_ordered_collection(value)) throw py::type_error(rule + ": " + kCollections + ", not " + shown(value));
    for (py::handle item : value) {
        if (item_fits(item, kind, setting)) continue;
        const std::string message = rule + ", but holds " + shown(item);
        // a number out of its range is a wrong value, not a wrong type
        if (kind == Items::Fraction && real_value(item)) throw py::value_error(message);
        throw py::type_error(message);
    }
    // a 0-d array is the value it holds, as it is on its own (and hashable as that value)
    py::list values;
    bool holds_scalar_array = false;
    for (py::handle item : value) {
        py::object read = scalar_value(item);
        holds_scalar_array = holds_scalar_array || !read.is(item);
        values.append(read);
    }
    if (holds_scalar_array) return values;
    // a list is kept as the caller's own object, which a record may hold
    if (PyList_Check(value.ptr()) != 0) return py::reinterpret_borrow<py::list>(value);
    return py::list(py::reinterpret_borrow<py::object>(value));
}

void read_map(py::handle value, const Named& setting, const char* holds) {
    if (!is_mapping(value)) {
        throw py::type_error(setting.text() + " must be a mapping of " + holds + ", not " + shown(value));
    }
}

void read_param_dict(py::handle dictionary, const char* name) {
    // What each settings dictionary holds, as its refusal says it.
    static constexpr std::pair<std::string_view, const char*> kHolds[] = {
        {"data_params_dict", "the data input's settings"},    {"feature_params_dict", "the feature step's settings"},
        {"return_params_dict", "the label step's settings"},  {"sampler_params_dict", "the sampler's settings"},
        {"model_params_dict", "the training run's settings"},
    };
    for (const auto& [known, holds] : kHolds) {
        if (known == name) return read_map(dictionary, {name, ""}, holds);
    }
    read_map(dictionary, {name, ""}, "settings");
}

py::list read_pair(py::handle value, const Named& setting, const char* ends) {
    const std::string rule = std::string("a pair of ") + ends + " (" + kPairs + ")";
    auto refuse = [&](const std::string& got) {
        if (!setting.where.empty()) refuse_setting(value, setting, rule, Refusal::Type);
        throw py::type_error(setting.key + " must be " + rule + got);
    };
    if (!is_ordered_collection(value)) refuse(", not " + shown(value));
    const std::size_t n = py::len(value);
    if (n != kPairSize) refuse(", but holds " + std::to_string(n) + ": " + shown(value));
    py::list pair;
    for (py::handle end : value) {
        pair.append(is_numpy_number(end) ? end.attr("item")() : py::reinterpret_borrow<py::object>(end));
    }
    return pair;
}

bool is_na(py::handle value) { return value.ptr() == py::module_::import("pandas").attr("NA").ptr(); }

bool is_given(py::handle value, const std::string& what) {
    // the missing value has no truth: neither given nor left out
    if (is_na(value)) {
        throw py::type_error((what.empty() ? std::string("a setting read for its truth") : what) +
                             " must be a value or falsy (None, False, 0 or empty), not pd.NA");
    }
    if (is_ordered_collection(value) || is_array_like(value)) return py::len(value) > 0;
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth >= 0) return truth == 1;
    // no truth of its own (a table, a two-dimensional array): given, for its reader to name
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return true;
}

bool flag_setting(py::handle value, const std::string& what) {
    if (is_na(value)) throw py::type_error(what + " must be a flag (True or False), not pd.NA");
    const bool given = is_given(value, what);
    if (given && is_array_like(value))
        throw py::type_error(what + " must be a flag (True or False), not " + shown(value));
    return given;
}

bool read_name(py::handle value, const Named& setting, std::span<const std::string_view> names, std::string_view words,
               bool falsy) {
    if (falsy && !is_given(value, setting.text())) return false;
    if (PyUnicode_Check(value.ptr()) != 0) {
        const std::string text = py::str(value).cast<std::string>();
        for (std::string_view name : names) {
            if (text == name) return true;
        }
    }
    refuse_name(value, setting, words);
}

bool read_name(py::handle value, const Named& setting, std::initializer_list<std::string_view> names,
               std::string_view words, bool falsy) {
    return read_name(value, setting, std::span(names.begin(), names.size()), words, falsy);
}

void refuse_name(py::handle value, const Named& setting, std::string_view words) {
    refuse_setting(value, setting, words);
}

namespace {

std::string refusal_text(py::handle value, const Named& setting, std::string_view words) {
    return setting.text() + " is " + shown_repr(value) + ": " + std::string(words);
}

}  // namespace

void refuse_setting(py::handle value, const Named& setting, std::string_view words, Refusal kind) {
    if (kind == Refusal::Type) throw py::type_error(refusal_text(value, setting, words));
    throw py::value_error(refusal_text(value, setting, words));
}

void refuse_read_setting(py::error_already_set& error, py::handle value, const Named& setting, std::string_view rule) {
    const std::string message = refusal_text(value, setting, rule);
    py::raise_from(error, error.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

double read_number(py::handle value, const Named& setting, core::common::Bound bound) {
    return read_setting(value, setting, core::common::bound_rule(bound), [&] {
        const double number = real_number(value, setting.key);
        core::common::check_setting(number, setting.key, bound);
        return number;
    });
}

void require_keys(py::handle dictionary, const std::string& name, std::initializer_list<const char*> keys) {
    for (const char* key : keys) param_value(dictionary, key, name);
}

void read_text(py::handle value, const Named& setting) {
    if (PyUnicode_Check(value.ptr()) == 0) throw py::type_error(setting.text() + " must be text, not " + shown(value));
}

void check_shapes(py::handle dictionary, const std::string& dictionary_name, std::span<const SettingShape> shapes) {
    if (!is_mapping(dictionary)) return;  // the step's own lookup names it
    for (const SettingShape& s : shapes) {
        if (!dictionary.contains(s.key)) continue;
        py::object value = dictionary[py::str(s.key)];
        const Named setting{s.key, dictionary_name};
        switch (s.shape) {
            case Shape::ListOrFalsy:
                if (!is_given(value, setting.text())) break;
                [[fallthrough]];
            case Shape::List: read_list(value, setting, s.items, s.kind); break;
            case Shape::Map: read_map(value, setting, s.items); break;
            case Shape::PairOrFalsy:
                if (!is_given(value, setting.text())) break;
                [[fallthrough]];
            case Shape::Pair: read_pair(value, setting, s.items); break;
            case Shape::Text: read_text(value, setting); break;
            case Shape::NumberOrFalsy:
                if (!is_given(value, setting.text())) break;
                [[fallthrough]];
            case Shape::Number:
                read_setting(value, setting, *s.items != '\0' ? s.items : "a real number",
                             [&] { real_number(value, s.key); });
                break;
            case Shape::Path: path_text(value, s.key); break;
        }
    }
}

}  // namespace rq::bind
