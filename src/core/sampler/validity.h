// Which cells may be sampled, and the thinned label.
#pragma once

#include "core/common/view.h"
#include "core/sampler/event_loop.h"

namespace rq::core::sampler {

// sum += table, cell by cell (all views rows x cols, column-major).
void add_table(common::ConstView table, common::OutView sum);

// A cell is valid when the sum of the feature tables and the label is finite there, so a
// NaN or infinity in any of them (or a sum that overflows) rules it out.
void finite_cells(common::ConstView feature_sum, common::ConstView label, OutMask out);

// The label where sampled, NaN elsewhere.
void keep_sampled(common::ConstView label, ConstMask sampled, common::OutView out);

}  // namespace rq::core::sampler
