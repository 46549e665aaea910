// Which cells may be sampled, and the thinned label.
#pragma once

#include "core/common/view.h"
#include "core/sampler/event_loop.h"

#include <cstddef>
#include <span>
#include <vector>

namespace rq::core::sampler {

// sum = the tables added cell by cell in their order, from 0 (all views rows x cols,
// column-major); the columns are spread over the threads the rule allows.
void sum_tables(std::span<const common::ConstView> tables, common::OutView sum);

// A cell is valid when the sum of the feature tables and the label is finite there, so a
// NaN or infinity in any of them (or a sum that overflows) rules it out.
void finite_cells(common::ConstView feature_sum, common::ConstView label, OutMask out);

// The columns valid on some row whose valid rows end first, when another column's go on
// longer: one shared event clock stops every column at their end. In column order.
std::vector<std::size_t> first_ending_columns(ConstMask is_valid);

// The label where sampled, NaN elsewhere.
void keep_sampled(common::ConstView label, ConstMask sampled, common::OutView out);

}  // namespace rq::core::sampler
