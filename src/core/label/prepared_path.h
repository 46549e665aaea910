// The day's price path as every label step reads it: merged-interval boundaries, row
// validity, the filled log price, the cumulative horizon measure, the runs of invalid
// boundary rows and the cumulative log funding. Tables cover every loaded row.
#pragma once

#include "core/label/return_type.h"
#include "core/label/table.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace rq::core::label {

struct MergedRows {
    std::vector<std::uint8_t> boundary;      // last row of its merged interval
    std::vector<std::int64_t> interval_num;  // merged interval holding the row
};

// n = ts / 1e9 / D in float64; boundary where trunc(n mod m) == 0, interval (n - 1) / m.
MergedRows merged_rows(std::span<const std::int64_t> ts, std::int64_t dump_seconds, std::int64_t merge_step);

struct BasicSeries {
    Flags is_valid;    // the price filled within its merged interval is finite
    Values log_price;  // log of that price, forward- then back-filled down each column
};
BasicSeries basic_series(ConstView price, const std::vector<std::int64_t>& interval_num);

struct HorizonInputs {
    ReturnType type;
    bool is_inner_move;
    bool is_internal_weighted;
    std::span<const std::int64_t> ts;
    const MergedRows* merged;
    ConstView log_price;
    View<const std::uint8_t> is_valid;
    ConstView move;
};
Values cumulative_horizon(const HorizonInputs& in);

// Runs of invalid boundary rows per symbol, as (first, last) row positions.
using Segments = std::vector<std::pair<std::int64_t, std::int64_t>>;
std::vector<Segments> missing_value_segments(ReturnType type, const std::vector<std::uint8_t>& boundary,
                                             View<const std::uint8_t> is_valid);

// Running sum of ln(1 + rate) over the settlement rows (funding time 0).
Values cumulative_funding(ConstView funding_rate, ConstView funding_time);

}  // namespace rq::core::label
