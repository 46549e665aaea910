// Boundary of the `label` component: pandas tables to the core's column-major buffers
// and back, and the two classes' definitions.
#pragma once

#include "bind/common.h"
#include "bind/constants.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "bind/shapes.h"
#include "core/label/first_reach.h"
#include "core/label/prepared_run.h"
#include "core/label/settings.h"
#include "core/label/target_time.h"

#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rq::bind::label {

// Keys of return_params_dict that set up the prepared path, in constructor order.
inline constexpr std::array<const char*, 4> kPathSettings = {"return_type", "is_inner_move", "merge_step",
                                                             "is_internal_weighted"};
// What horizon_limits and multi_limits hold, as their messages name it.
inline constexpr const char* kHorizonMultiples = "multiples of the horizon";
// What the label's numbers may be, as a setting of return_params_dict refused is told
// ("half_life in return_params_dict is -60: a number above 0, or None").
inline constexpr const char* kHalfLifeRule = "a number above 0, or None";
inline constexpr const char* kHorizonLimitsRule = "a pair of multiples of the horizon (real numbers other than NaN)";
inline constexpr const char* kSignificanceRule = "a real number other than NaN";
inline constexpr const char* kMergeStepRule = "a whole number of at least 1";
inline constexpr const char* kMultiLimitsRule = "a pair of multiples of the horizon (finite numbers above 0)";
inline constexpr const char* kSubHorizonRule = "a whole number of at least 1 (the number of sub-horizons)";
inline constexpr const char* kDurationLimitsRule =
    "a pair of factors of the horizon (real numbers; a NaN end limits nothing)";
// The settings of ReturnCalculator, in constructor order (keys of return_params_dict too).
inline constexpr std::array<const char*, 17> kCalculatorSettings = {"direction",
                                                                    "horizon_limits",
                                                                    "n_multi",
                                                                    "multi_limits",
                                                                    "half_life",
                                                                    "duration_handling_method",
                                                                    "duration_vlimits",
                                                                    "duration_qlimits",
                                                                    "is_duration_qlimits_shared",
                                                                    "target_time_selection_method",
                                                                    "candidate_significance",
                                                                    "candidate_compression_side",
                                                                    "deduplication_method",
                                                                    "is_funding_adjusting",
                                                                    "is_horizon_adjusting",
                                                                    "is_discrete",
                                                                    "neutralization_method"};

// True for a string equal to `text`.
bool text_is(py::handle v, const char* text);

// The names of the label tables: "ret-" + horizon, and "ret_decay-" + prediction horizon + "," +
// multiplier for a decay copy. A horizon of whole value is written as the integer it is (60.0 as
// 60), so a horizon given as a float names its label and its decay copies alike.
std::string label_name(py::handle horizon);
std::string decay_label_name(py::handle pred_horizon, py::handle multiplier);

// An integer setting or timestamp: the binding's one whole-number reading.
using bind::whole_number;

// n_multi and multi_limits of the calculator, checked: how many sub-horizons, spaced from which
// to which multiple of a horizon.
struct SubHorizonSettings {
    std::int64_t count = 0;
    double first = 0.0, last = 0.0;
    std::vector<std::int64_t> of(double horizon) const;
};
SubHorizonSettings sub_horizon_settings(py::handle n_multi, py::handle multi_limits);

// n_multi as a count of sub-horizons, named as read_setting names `setting`: a whole number of at
// least `fewest`, else refused as one of at least 1 (0 left, where `fewest` is 0, to the
// division it fails in).
std::int64_t sub_horizon_count(py::handle n_multi, const Named& setting, std::int64_t fewest);

// A boolean table's flags, column-major, viewed in place where they already are.
Held<std::uint8_t> held_flags(py::handle frame);
// The same, copied.
core::label::Flags flags_of(py::handle frame);

py::object float_frame(core::label::Values&& values, py::handle index, py::handle columns);
py::object flag_frame(const core::label::Flags& flags, py::handle index, py::handle columns);
py::object int_frame(std::vector<std::int64_t>&& values, std::size_t rows, std::size_t cols, py::handle index,
                     py::handle columns);

// A prepared path that prepare_all computed in the core, with the labels of its tables.
struct CorePrepared {
    core::label::PreparedPath path;
    py::object index, columns;  // the kept rows, the symbols
};
// The core's prepared path of a ReturnPreparedData while none of its tables was read or
// replaced; null otherwise.
std::shared_ptr<const CorePrepared> core_prepared(py::handle prepared);

// A table of `name` on the labels of `owner`: as it stands when it holds them, reordered when it
// holds them in another order; any other labels (or none) are refused with ValueError naming it.
py::object on_labels(py::object table, const char* name, py::handle index, py::handle columns, const char* owner);

// The prepared path of a ReturnPreparedData, cut at the day's first row.
struct Path {
    HeldView horizon_cs, log_price, funding;  // read from the tables, unless the path is the core's own
    Held<std::uint8_t> is_valid;
    std::vector<std::int64_t> ts;
    std::vector<core::label::Segments> segments;
    std::shared_ptr<const CorePrepared> core;  // when the path is the core's own
    core::label::PathData data;
    py::object index, columns;
};
void read_path(py::handle prepared, Path& out);

core::label::ReturnType return_type_of(py::handle prepared);
// The calculator's settings as its steps read them, a number refused named in `where` as
// read_setting names it (by its key alone where `where` is empty).
core::label::Settings read_settings(py::handle calculator, const std::string& where = {});

// The calculator's settings read as its steps read them, before any of them runs: the half-life,
// the horizon limits the return type and direction keep (NaN refused), and read_settings, each
// number refused named in `where` ("return_params_dict"). `settings` holds them as attributes (a
// calculator, or a namespace of return_params_dict's).
void check_calculator_reading(py::handle settings, py::handle return_type, const std::string& where);

// deduplication_method as the target times' deduplication; any other value than "first",
// "last" or a false one is refused naming the setting and the values it takes.
core::label::Deduplication deduplication_of(py::handle value);

// The shapes of return_params_dict's settings (lists of numbers, pairs), refused by name.
void check_label_shapes(py::handle return_params_dict);

// The dataset run's check of the label's shapes and names before its first task.
void check_label_names(py::handle return_params_dict);

// Target tables hold timestamps; the core holds row positions.
core::label::Targets positions_of(py::handle target_time, const Path& path);
py::object target_frame(const core::label::Targets& targets, const Path& path);

// Appends the shortfall entry of each symbol with an issue row.
void record_issues(py::handle data_issues, py::handle pred_horizon, py::handle sub_horizon, py::handle columns,
                   const core::label::Flags& is_issue);

py::object compressor_function(const core::label::Compressor& c);

void define_prepared_data(Body& body);
void define_calculator(Body& body);

}  // namespace rq::bind::label
