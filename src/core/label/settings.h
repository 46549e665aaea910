// The label settings of one day and the cut price path the target-time steps read.
#pragma once

#include "core/label/prepared_path.h"
#include "core/label/return_type.h"
#include "core/label/table.h"

#include <cstdint>
#include <span>
#include <vector>

namespace rq::core::label {

// `Unknown` carries a value outside the accepted ones to the step that reports it.
enum class Direction { Forward, Backward, Nearest, Unknown };
enum class DurationMethod { Off, Clip, Drop, Unknown };
enum class Selection { Off, Hitting, First, Last, Dominant, Endpoint, Unknown };
enum class CompressionSide { Off, Valid, Invalid, Both, Unknown };
enum class Deduplication { Off, First, Last, Unknown };

struct DurationLimits {
    DurationMethod method = DurationMethod::Off;
    bool by_value = false;  // fixed multiples of the horizon scale, else quantiles
    double value[2] = {0.0, 0.0};
    double quantile[2] = {0.0, 0.0};
    bool shared = false;  // one quantile pair for all symbols
};

struct Settings {
    Direction direction = Direction::Forward;
    double horizon_limits[2] = {1.0, 1.0};  // as normalised for the return type
    DurationLimits duration;
    Selection selection = Selection::Off;
    double significance = 0.0;
    CompressionSide side = CompressionSide::Off;
    Deduplication deduplication = Deduplication::Off;
    std::int64_t dump_seconds = 10;
};

// The prepared path from the day's first row to the last loaded row.
struct PathData {
    ReturnType type = ReturnType::Time;
    std::int64_t merge_step = 1;
    std::int64_t end_time = 0;
    std::span<const std::int64_t> ts;
    bool regular = false;  // rows evenly spaced, so a duration depends on the row offset only
    ConstView horizon_cs, log_price, funding;
    View<const std::uint8_t> is_valid;
    const std::vector<Segments>* segments = nullptr;  // row positions of this cut path

    std::size_t rows() const { return ts.size(); }
    std::size_t cols() const { return horizon_cs.cols; }
    // Rows at or before the day's end.
    std::size_t day_rows() const;
};

}  // namespace rq::core::label
