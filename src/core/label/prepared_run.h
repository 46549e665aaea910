// A day's prepared path computed and held in the core, from the loaded price tables to the
// tables cut at the day's first row, in the order the prepared steps run.
#pragma once

#include "core/label/prepared_path.h"
#include "core/label/settings.h"

#include <cstdint>
#include <span>
#include <vector>

namespace rq::core::label {

// Every loaded row, ascending; all tables on the price's rows and symbols.
struct PathInputs {
    ReturnType type = ReturnType::Time;
    bool is_inner_move = false;
    bool is_internal_weighted = false;
    std::int64_t merge_step = 1;  // after the forced step of its return type
    std::int64_t dump_seconds = 0;
    std::int64_t start_time = 0, end_time = 0;
    std::span<const std::int64_t> ts;
    ConstView price, move, funding_rate, funding_time;
};

// True when the return type reads the move table.
bool reads_move(ReturnType type, bool is_inner_move);

struct PreparedPath {
    ReturnType type = ReturnType::Time;
    std::int64_t merge_step = 1, end_time = 0;
    std::size_t first = 0;         // first kept row among the loaded rows
    std::vector<std::int64_t> ts;  // the kept rows
    MergedRows merged;             // over every loaded row
    Flags is_valid;                // the kept rows from here on
    Values log_price, horizon_cs, funding;
    std::vector<Segments> segments;  // row positions among the kept rows

    // The path as the calculator's steps read it; valid while this object lives.
    PathData data() const;
};

PreparedPath prepare_path(const PathInputs& in);

}  // namespace rq::core::label
