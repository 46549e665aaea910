// Definitions of the `feature` component, in body order, and the table plumbing they
// share.
#pragma once

#include "bind/common.h"
#include "bind/constants.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "core/rolling/grid.h"
#include "core/common/view.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rq::bind {

void define_merged_interval_feature_calculator(Body& body);
void define_rolling_statistics_calculator(Body& body);
void define_feature_calculator(Body& body);
void define_qev_feature_calculator(Body& body);
void define_look_back_calculator(Body& body);
void define_feature_step(Body& body);
void define_feature_validation(Body& body);
void define_plan_names(Body& body);

// The shapes of feature_params_dict's settings: a mapping of families to lists of parameter
// lists, each list of its family's count and kinds, and a selector whose patterns are a list of
// texts; refused before any feature is computed.
void check_feature_shapes(py::handle feature_params_dict);

// The exchange-markets a plan's families may read, and where they come from, as a refusal names
// them ("feeds in data_params_dict", "the features map").
struct PlanFeeds {
    std::vector<std::string> names;
    std::string where;
};

// The one rule for a plan's names, of the dataset run's check before its first task and of the
// feature step's entry: each family with calls one `calculator` has a method add_<family>_features
// for ("features in feature_params_dict names the family 'rsii', which the library does not
// compute: only support ..."), and, where `feeds` are known, each exchange-market a described
// family's calls read one of them ("the rsi family's exchange_market is 'Binance_Future', which
// names no feed of <where>: only support ..."); with `data_params_dict` (not None), each feed's
// market carrying the series its families read.
void check_plan_names(py::handle features, py::handle calculator, const std::optional<PlanFeeds>& feeds,
                      py::handle data_params_dict);

// Every call of a plan whose look-back from one of `day_starts` (seconds) int64 seconds cannot
// count, refused naming its longest window parameter before any feature is computed; a call
// whose parameters or markets the calculator refuses is left to it.
void check_look_backs_fit(py::handle features, const std::vector<std::int64_t>& day_starts);
// A day's start (nanoseconds) in the seconds the look-back rules count from.
std::int64_t look_back_start(std::int64_t start_ns);

// An incoming table: its values, row labels and grid.
struct InTable {
    py::object frame;
    HeldView values;
    std::vector<std::int64_t> ts;

    core::common::ConstView view() const { return values; }
};
// With column-major values.
InTable read_table(py::handle frame);
// With the values in the layout they have: a row-major table (a statistic's input) is not copied.
InTable read_input(py::handle frame);

// The grid of `t` with DUMP_TIME_INTERVAL read now.
core::rolling::TimeGrid grid_of(const InTable& t);

// A result table written in place by the core (numpy's allocator maps large arrays on
// huge pages), and the DataFrame over it.
struct OutFrame {
    py::array array;
    core::common::OutView table;
};
OutFrame new_output(std::size_t rows, std::size_t cols);
py::object output_frame(const OutFrame& out, const InTable& like);

// ValueError unless `other` has the row and column labels of `t`.
void require_same_labels(const InTable& t, const InTable& other, const char* what);

// When `b` is a zero number, carries out `divide(a, b)` in the interpreter so that the
// interpreter's own ZeroDivisionError (with its text) is raised; returns otherwise. The
// C++ code after it never sees a zero divisor.
using HostDivision = py::object (*)(py::handle, py::handle);
void raise_if_zero_divisor(py::handle a, py::handle b, HostDivision divide);

// The label slice start:stop (either end may be None), and table.loc[bounds].
py::object label_slice(py::handle start, py::handle stop);
py::object cut_rows(py::handle table, const py::object& bounds);

}  // namespace rq::bind
