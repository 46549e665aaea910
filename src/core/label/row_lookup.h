// Timestamps to row positions of an ascending index.
#pragma once

#include "core/label/table.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace rq::core::label {

// A timestamp that is not a row of the index (the host reports it as a missing key).
struct MissingTimestamp : std::out_of_range {
    explicit MissingTimestamp(std::int64_t t) : std::out_of_range(std::to_string(t)), ts(t) {}
    std::int64_t ts;
};

class RowLookup {
public:
    explicit RowLookup(std::span<const std::int64_t> ts);
    Pos operator()(std::int64_t t) const;
    // Rows evenly spaced in time.
    bool regular() const { return step_ > 0; }

private:
    std::span<const std::int64_t> ts_;
    std::int64_t step_ = 0;  // the spacing of a regular index, else 0
};

// The row of each timestamp of a column-major table on the index `ts`, found column by column;
// MissingTimestamp for the first that is not a row.
Targets rows_of(std::span<const std::int64_t> ts, View<const std::int64_t> times);

// The timestamp of each row position of the index `ts`.
std::vector<std::int64_t> timestamps_of(std::span<const Pos> rows, std::span<const std::int64_t> ts);

// Timestamps as rows of a grid that starts at `first` with rows `interval_seconds` apart, a
// timestamp between two rows truncated toward the grid's start. Throws std::out_of_range for
// the first that lies at or past row `rows`.
std::vector<Pos> grid_rows(std::span<const std::int64_t> times, std::int64_t first, double interval_seconds,
                           std::size_t rows);

}  // namespace rq::core::label
