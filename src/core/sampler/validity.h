// Which cells may be sampled, and the thinned label.
#pragma once

#include "core/common/columns.h"
#include "core/sampler/event_loop.h"

namespace rq::core::sampler {

// sum += table, cell by cell (all views rows x cols, column-major).
void add_table(common::ConstColumns table, common::OutColumns sum);

// A cell is valid when the sum of the feature tables and the label is finite there, so a
// NaN or infinity in any of them (or a sum that overflows) rules it out.
void finite_cells(common::ConstColumns feature_sum, common::ConstColumns label, OutMask out);

// The label where sampled, NaN elsewhere.
void keep_sampled(common::ConstColumns label, ConstMask sampled, common::OutColumns out);

}  // namespace rq::core::sampler
