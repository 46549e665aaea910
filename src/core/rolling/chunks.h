// Chunking and threads of the table-level statistics: inputs of either layout are handed
// to the column kernels a few columns at a time, the chunks spread over the threads the
// process's budget allows (core/common/threads.h).
#pragma once

#include "core/common/threads.h"
#include "core/rolling/statistics.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace rq::core::rolling {

// Columns handed to the kernels at a time. A row-major table is gathered this many
// columns at a time, so that each row's values are read together.
constexpr std::size_t kChunk = 4;
// Cells below which another thread costs more than it saves.
constexpr std::size_t kCellsPerThread = std::size_t{1} << 16;

// std::invalid_argument unless `b` has the shape of `a` (df), naming `what`.
void check_same_shape(ConstView a, ConstView b, const char* what);

// The column view of a chunk of an input: the table itself when column-major, else its
// values gathered into `scratch`.
ConstView column_view(ConstView v, std::vector<double>& scratch);
// The same, gathering into `dst` (room for v.rows * v.cols values).
ConstView gather_columns(ConstView v, double* dst);

template <std::size_t N>
std::size_t first_same(const std::array<ConstView, N>& in, std::size_t i) {
    for (std::size_t k = 0; k < i; ++k) {
        if (in[k].data == in[i].data && in[k].row_step == in[i].row_step && in[k].col_step == in[i].col_step) return k;
    }
    return i;
}

// The running tables are read only where the open interval is blended in: elsewhere the
// completed table stands in for them, so that they are not gathered.
inline ConstView running_input(const StatParams& params, ConstView done, ConstView running) {
    return params.interpolate && params.merge_step > 1 ? running : done;
}

// Runs fn(j0, views, state) over the chunks of kChunk columns of the inputs (views[i]
// is chunk j0 of in[i] as columns), on as many threads as the table's size and the
// budget allow. Threads take the next chunk when done with one; `State` is the scratch
// of one thread.
template <class State, std::size_t N, class Fn>
void for_chunks(const std::array<ConstView, N>& in, Fn&& fn) {
    const std::size_t rows = in[0].rows, cols = in[0].cols;
    const std::size_t chunks = (cols + kChunk - 1) / kChunk;
    const std::size_t threads = common::threads_for(rows * cols, kCellsPerThread, chunks);
    std::vector<State> states(threads);
    std::vector<std::array<std::vector<double>, N>> scratch(threads);
    common::run_claimed(chunks, threads, [&](std::size_t worker, std::size_t c) {
        const std::size_t j0 = c * kChunk, n = std::min(kChunk, cols - j0);
        std::array<ConstView, N> views;
        for (std::size_t i = 0; i < N; ++i) {
            // an input passed twice is gathered once
            const std::size_t first = first_same(in, i);
            views[i] = first < i ? views[first] : column_view(in[i].block(j0, n), scratch[worker][i]);
        }
        fn(j0, views, states[worker]);
    });
}

struct NoState {};

// calculate_basic over one chunk of column-major columns.
void basic_chunk(const StatParams& params, const TimeGrid& grid, ConstView df, ConstView cdf, OutView out);

}  // namespace rq::core::rolling
