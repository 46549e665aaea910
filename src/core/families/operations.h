// The computing operations of the family vocabulary, as a table: each runs on one chunk
// of a call's columns, every table a column-major block of grid.rows x grid.cols values,
// and writes every value of its results; a cell-by-cell operation runs on a run of rows
// of one column at a time.
#pragma once

#include "core/families/graph.h"

#include <cstddef>
#include <span>

namespace rq::core::families {

// What an operation reads besides its argument tables.
struct OpContext {
    const Grid& grid;  // the chunk's shape and the call's row labels
    const Node& node;
    long merge_step;
    const rolling::TimeGrid* time_grid;  // for the windowed operations
    std::span<const double> factors;     // for Adjust: elapsed fraction of each row's interval
};

using OpFn = void (*)(const OpContext&, std::span<const double* const> args, std::span<double* const> outs);

// A run of consecutive rows of one column: the arguments' cells, the rows' interval
// factors (Adjust) and the node's scalar, and where the results go.
struct CellSpan {
    const double* x = nullptr;
    const double* y = nullptr;
    const double* factors = nullptr;
    double scalar = 0.0;
    double* out = nullptr;
    std::size_t n = 0;
};
using CellFn = void (*)(const CellSpan&);

struct OpDef {
    OpFn run = nullptr;
    // Reads each value only where it writes its (one) result: the result may take the
    // buffer of an argument nobody reads afterwards.
    bool in_place = false;
    bool windowed = false;  // reads the time grid
    bool factors = false;   // reads the interval factors
    // Set (instead of `run`) for an operation whose every cell is computed from the same
    // cell of its arguments: the evaluator runs a chain of them a run of rows at a time.
    CellFn cells = nullptr;
};

// The windowed statistic a Stat node asks for, checked.
rolling::StatParams stat_params(const Node& n, long merge_step, double nan_limit);

// The definition of a computing operation; Input and Pick are the evaluator's own.
const OpDef& op_def(Op op);

}  // namespace rq::core::families
