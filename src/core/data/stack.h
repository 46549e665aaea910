// Long table of (timestamp, symbol) rows from time x symbol tables.
#pragma once

#include "core/common/view.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rq::core::data {

// One time x symbol table: its values (column-major), its rows' timestamps and, per column,
// the symbol's rank in the sorted list of all symbols.
struct StackTable {
    std::span<const std::int64_t> ts;
    std::span<const std::int32_t> symbol;
    common::ConstView values;
};

struct LongTable {
    std::vector<std::int64_t> times;        // sorted distinct timestamps of all tables
    std::vector<std::int64_t> time_code;    // per kept row: position in `times`
    std::vector<std::int32_t> symbol_code;  // per kept row: symbol rank
    // kept rows x tables, column-major: each table's column is filled by the thread that
    // scatters it, so that the pages are first touched there rather than all on one thread
    std::unique_ptr<double[]> values;
    std::size_t rows = 0, cols = 0;
};

// Keeps the pairs where at least one of the tables listed in `keep_if_any` holds a
// value, in ascending (timestamp, symbol) order; every table gives one column, absent
// where it lacks the pair. The tables' columns are filled on the threads the rule allows.
LongTable stack_tables(std::span<const StackTable> tables, std::span<const std::size_t> keep_if_any,
                       std::size_t n_symbols);

// One long table of some of the symbols: `rank[s]` is the rank of its symbol s among all the
// parts' symbols, ascending with s.
struct LongPart {
    LongTable table;
    std::vector<std::int32_t> rank;
};

// The long table that stack_tables would give over the parts' tables side by side, from parts
// of the same columns and disjoint symbols: their rows in (timestamp, symbol) order, `times`
// the union of theirs. The parts are let go when the join returns.
LongTable join_parts(std::vector<LongPart> parts);

}  // namespace rq::core::data
