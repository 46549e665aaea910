// LightGBM's parameters as the run hands them to LightGBM, and as LightGBM reads them: its own
// names of a setting, and the text it takes from a value.
#pragma once

#include "bind/common.h"

#include <optional>
#include <string>

namespace rq::bind::model {

// LightGBM's names of the setting `main`, `main` first and its aliases in the order LightGBM
// prefers them, as its library lists them.
py::list lightgbm_names(const char* main);

// The key of `params` LightGBM reads for the setting `main` (the first of its names given, a
// None being left out as LightGBM's Python side leaves it), and its value; none if not given.
struct Named {
    py::object key, value;
};
std::optional<Named> lightgbm_value(py::handle params, const char* main);

// The text LightGBM's Python side writes of a value: a list, tuple, set or one-dimensional array
// with its items joined by commas (a list inside as "[a,b]"), anything else as str() writes it.
std::string written_text(py::handle value);

// What LightGBM reads of that text: up to its first blank, where it ends a parameter.
std::string lightgbm_text(py::handle value);

// The parameters as LightGBM is handed them, a copy: an array or tuple where LightGBM takes a list
// as the list of its items (numpy's scalars kept, so that each writes its own text), and so each
// group of interaction_constraints; the metric names parted at commas and blanks, as a text or a
// list of the names (a blank would end LightGBM's reading of the setting); and a round count given among them
// (num_iterations or an alias) that is a whole float as the integer it holds, which LightGBM's loop counts.
py::dict lightgbm_params(py::handle training_params);

}  // namespace rq::bind::model
