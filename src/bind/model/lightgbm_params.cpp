// LightGBM's parameters as the run hands them over, and LightGBM's reading of them.
#include "bind/model/lightgbm_params.h"
#include "bind/frame.h"

#include "core/common/text.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace rq::bind::model {

namespace {

// Where LightGBM ends a parameter's text: it splits the parameters at white space.
constexpr std::string_view kBlanks = " \t\n\r";
// What ends a metric name: a comma, or a blank.
constexpr std::string_view kNameEnds = ", \t\n\r";
constexpr const char* kMetric = "metric";
constexpr const char* kInteraction = "interaction_constraints";
constexpr const char* kRounds = "num_iterations";

bool is_1d_array(py::handle value) {
    return py::isinstance(value, root_global("np").attr("ndarray")) && py::len(value.attr("shape")) == 1;
}

// What LightGBM's Python side writes as a list of items.
bool is_listed(py::handle value) {
    return py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value) || py::isinstance<py::set>(value) ||
           is_1d_array(value);
}

// A tuple or array as the list of its items; anything else as it is.
py::object as_list(py::handle value) {
    if (py::isinstance<py::tuple>(value) || is_1d_array(value)) return builtin("list")(value);
    return py::reinterpret_borrow<py::object>(value);
}

// The metric names of a value, each without blanks: LightGBM would end its reading of the setting at
// the first blank, so that a name after it would be left out in silence. A blank therefore parts
// two names, as a comma does ("l1, rmse" and "l1 rmse" name both).
py::object metric_names(py::handle value) {
    const bool text = py::isinstance<py::str>(value);
    if (!text && !is_listed(value)) return py::reinterpret_borrow<py::object>(value);
    py::list names;
    const std::string written = written_text(value);
    std::size_t start = 0;
    while (start < written.size()) {
        const std::size_t end = std::min(written.find_first_of(kNameEnds, start), written.size());
        if (end > start) names.append(py::str(written.data() + start, end - start));
        start = end + 1;
    }
    // a text of no name is LightGBM's to read: "," names no metric, "" the objective's own
    if (names.empty()) return py::reinterpret_borrow<py::object>(value);
    if (text) return py::str(",").attr("join")(names);
    return names;
}

py::object grouped(py::handle value) {
    if (!is_listed(value) || py::isinstance<py::set>(value)) return py::reinterpret_borrow<py::object>(value);
    py::list groups;
    for (auto group : value) groups.append(as_list(group));
    return groups;
}

}  // namespace

py::list lightgbm_names(const char* main) {
    py::object aliases = root_global("lgb").attr("basic").attr("_ConfigAliases");
    return py::list(aliases.attr("get_sorted")(main));
}

std::optional<Named> lightgbm_value(py::handle params, const char* main) {
    for (auto key : lightgbm_names(main)) {
        if (!params.contains(key)) continue;
        py::object value = params[key];
        if (value.is_none()) continue;
        return Named{py::reinterpret_borrow<py::object>(key), value};
    }
    return std::nullopt;
}

std::string written_text(py::handle value) {
    std::string text;
    if (is_listed(value)) {
        bool first = true;
        for (auto item : value) {
            text += first ? "" : ",";
            first = false;
            if (py::isinstance<py::list>(item)) {
                py::list items;
                for (auto inner : item) items.append(py::str(inner));
                text += "[" + py::str(",").attr("join")(items).cast<std::string>() + "]";
            } else {
                text += py::str(item).cast<std::string>();
            }
        }
    } else {
        text = py::str(value).cast<std::string>();
    }
    return text;
}

std::string lightgbm_text(py::handle value) {
    const std::string text = written_text(value);
    return text.substr(0, text.find_first_of(kBlanks));
}

py::dict lightgbm_params(py::handle training_params) {
    py::dict params = builtin("dict")(training_params);
    const py::list metric = lightgbm_names(kMetric), interaction = lightgbm_names(kInteraction),
                   rounds = lightgbm_names(kRounds);
    for (auto item : builtin("list")(params.attr("items")())) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        if (metric.contains(key)) {
            params[key] = metric_names(value);
        } else if (interaction.contains(key)) {
            params[key] = grouped(value);
        } else if (rounds.contains(key)) {
            params[key] = whole_as_int(value);
        } else if (is_1d_array(value)) {
            params[key] = as_list(value);
        }
    }
    return params;
}

}  // namespace rq::bind::model
