// First-reach rows: the rows at which a symbol's horizon measure takes a value it has
// not had at any earlier row (a missing value counts as one value, 0 and -0 as one).
#pragma once

#include "core/label/table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rq::core::label {

// Flags of the first occurrence of each value down a column.
std::vector<std::uint8_t> first_occurrences(const double* values, std::size_t n);

// Per column, built on first use and kept for every sub-horizon of a horizon.
class FirstReach {
public:
    explicit FirstReach(ConstView measure) : measure_(measure), columns_(measure.cols) {}

    const std::vector<std::uint8_t>& flags(std::size_t col);
    // The latest first-reach row at or before each row.
    const std::vector<Pos>& latest(std::size_t col);
    // The first first-reach row after each row, or the row itself when none follows.
    const std::vector<Pos>& next(std::size_t col);
    // The last first-reach row before each row, or the row itself when none precedes.
    const std::vector<Pos>& previous(std::size_t col);

    // The first-reach rows whose measure is known, with their values; the known values
    // must never decrease down the column.
    struct Candidates {
        std::vector<Pos> rows;
        std::vector<double> values;
    };
    const Candidates& candidates(std::size_t col);

private:
    struct Column {
        std::vector<std::uint8_t> flags;
        std::vector<Pos> latest, next, previous;
        Candidates candidates;
        bool has_candidates = false;
    };
    ConstView measure_;
    std::vector<Column> columns_;
};

}  // namespace rq::core::label
