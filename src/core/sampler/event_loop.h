// The event loop: which rows of a day's price table are sampled.
#pragma once

#include "core/common/view.h"
#include "core/sampler/trigger.h"

#include <cstddef>
#include <cstdint>

namespace rq::core::sampler {

struct Thresholds {
    TriggerMode mode = TriggerMode::Any;
    double min_time = 0.0;  // seconds
    double min_move = 0.0;  // basis points
};

// Boolean cells of a rows x cols table, column-major.
using ConstMask = common::View<const bool>;
using OutMask = common::View<bool>;

// Samples a row of a column when it is valid and the distance from the column's last
// sampled row (at first the table's first row) meets the thresholds. `ts` are the rows'
// int64-nanosecond stamps, ascending.
//
// Shared mode runs one clock on the symbols' mean move, over rows where every live symbol
// is valid; a symbol invalid on every row (no data that day) is not live, so it neither
// blocks the others nor gets sampled rows itself. The live symbols share the sampled rows.
void sample_valid(const std::int64_t* ts, common::ConstView price, ConstMask is_valid, bool is_move_shared,
                  const Thresholds& thresholds, OutMask out);

}  // namespace rq::core::sampler
