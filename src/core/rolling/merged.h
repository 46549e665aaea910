// Merged intervals: the non-current table (aggregate of the last completed merged
// interval at each row) and the current table (running aggregate of the interval in
// progress, the completed aggregate at boundary rows), one pass per column.
#pragma once

#include "core/rolling/grid.h"
#include "core/common/view.h"

#include <cstddef>
#include <string_view>

namespace rq::core::rolling {

using common::ConstView;
using common::OutView;

enum class AggType { First, Max, Min, Last, Sum };

// "first", "max", "min", "last"; every other name aggregates as a sum.
AggType parse_agg_type(std::string_view name);

// Columns merged side by side at most.
constexpr std::size_t kMergeLanes = 4;

// `n` columns, as merge_column makes each; a null array leaves that table unwritten or,
// for `non_current_in`, computed.
void merge_columns(AggType agg, long merge_step, const TimeGrid& grid, const double* const* values, std::size_t n,
                   const double* const* non_current_in, double* const* non_current_out, double* const* current_out);

// One column. Either output may be null. When `non_current_in` is given, the boundary
// rows of the current column take its values instead of the computed aggregates.
void merge_column(AggType agg, long merge_step, const TimeGrid& grid, const double* values,
                  const double* non_current_in, double* non_current_out, double* current_out);

// Whole tables into caller buffers of the input's shape; merge_step must be >= 1
// (std::invalid_argument otherwise).
void calculate_non_current(AggType agg, long merge_step, const TimeGrid& grid, ConstView values, OutView out);
void calculate_current(AggType agg, long merge_step, const TimeGrid& grid, ConstView values, ConstView non_current,
                       OutView out);
// The merged pair in one pass; `values` in either layout (a row-major table is gathered a
// few columns at a time).
void calculate_merged(AggType agg, long merge_step, const TimeGrid& grid, ConstView values, OutView non_current,
                      OutView current);

void check_merge_step_positive(long merge_step);

}  // namespace rq::core::rolling
