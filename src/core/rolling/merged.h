// Merged intervals: the non-current table (aggregate of the last completed merged
// interval at each row) and the current table (running aggregate of the interval in
// progress, the completed aggregate at boundary rows), one pass per column.
#pragma once

#include "core/rolling/grid.h"
#include "core/rolling/table.h"

#include <string_view>

namespace rq::core::rolling {

enum class AggType { First, Max, Min, Last, Sum };

// "first", "max", "min", "last"; every other name aggregates as a sum.
AggType parse_agg_type(std::string_view name);

// One column. Either output may be null. When `non_current_in` is given, the boundary
// rows of the current column take its values instead of the computed aggregates.
void merge_column(AggType agg, long merge_step, const TimeGrid& grid, const double* values,
                  const double* non_current_in, double* non_current_out, double* current_out);

// Whole tables into caller buffers of the input's shape; merge_step must be >= 1
// (std::invalid_argument otherwise). `calculate_merged` reads its input in either layout.
void calculate_non_current(AggType agg, long merge_step, const TimeGrid& grid, ConstColumns values, OutColumns out);
void calculate_current(AggType agg, long merge_step, const TimeGrid& grid, ConstColumns values,
                       ConstColumns non_current, OutColumns out);
void calculate_merged(AggType agg, long merge_step, const TimeGrid& grid, InColumns values, OutColumns non_current,
                      OutColumns current);

void check_merge_step_positive(long merge_step);

}  // namespace rq::core::rolling
