// Runs a family graph on one grid. A block's wanted outputs are computed chunk by chunk
// of columns, the chunks spread over the threads the process's budget allows
// (core/common/threads.h); each column's arithmetic is the same whatever the chunks and
// the threads. Within a chunk, a table is freed, or handed on to a later result of its
// thread, after its last reader. Windowed statistics are computed in the order the
// description declares them, whatever order the outputs read them in: a driver's
// replacement sees the family's calls in their documented order.
#pragma once

#include "core/families/chunk_buffers.h"
#include "core/families/graph.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace rq::core::families {

// What a driver put in place of the core's windowed statistic (the tables of `args`: x, cx,
// y, cy as the statistic reads them) and of the rescaling of a running sum. Unset: the core's.
struct Replacements {
    std::function<std::vector<Tab>(const rolling::StatParams&, const std::vector<const double*>& args)> statistic;
    std::function<Tab(const double* running)> adjust;
};

class Evaluator {
public:
    Evaluator(const Graph& g, const Grid& grid, long merge_step);
    ~Evaluator();
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    // A driver's replacements are called on the calling thread with whole tables: the call
    // then runs as one chunk of every column.
    void set_replacements(Replacements r);
    // Supplies an input's values, on the calling thread, before the first block that reads it runs.
    void set_input_provider(std::function<Tab(int input)> provider) { provider_ = std::move(provider); }
    // Marks an input whose columns `ChunkInput` supplies chunk by chunk, instead of the provider.
    void supply_by_chunk(int input) { by_chunk_[static_cast<std::size_t>(input)] = 1; }

    using Write = std::function<void(const Output&, std::unique_ptr<double[]>)>;
    // One block in three steps, for a caller that runs the chunks of several calls itself:
    // start_block and finish_block on the calling thread, run_chunk for every chunk (in any
    // order, on any thread, one chunk at a time per buffer set; the blocks of a chunk in
    // order). finish_block hands each output to `write`, in order, as the column-major values
    // of rows `first` .. grid.rows - 1; `wanted` (when given) tells which outputs to compute,
    // and the others are never evaluated.
    struct BlockRun {
        std::size_t first = 0;
        std::vector<int> outputs;
        std::vector<char> keep;
        std::vector<std::unique_ptr<double[]>> out;
        std::vector<int> statistics;  // the statistics the kept outputs read, in declaration order
    };
    // The columns [first_col, first_col + cols) of an input marked by supply_by_chunk, as
    // column-major columns of grid.rows values each, held by the caller until its chunk is done.
    using ChunkInput = std::function<const double*(int input, std::size_t first_col, std::size_t cols)>;
    BlockRun start_block(int block, std::size_t first, const std::function<bool(const Output&)>& wanted = {});
    void run_chunk(const BlockRun& run, std::size_t chunk, ChunkBuffers& buffers, const ChunkInput& by_chunk = {});
    void finish_block(BlockRun& run, const Write& write);

    std::size_t chunks() const;
    // Threads the chunks are laid out for, and values in one chunk's buffer.
    std::size_t threads() const { return threads_; }
    std::size_t buffer_size() const { return buffer_size_; }

private:
    struct Chunk;
    class ChunkRun;
    // Inputs, time grid and factors that the wanted ones of `outputs` read, made ready
    // on the calling thread; returns the statistic nodes they read that are still to compute.
    std::vector<int> prepare(const std::vector<int>& outputs, const std::vector<char>& wanted);
    const rolling::TimeGrid& time_grid();
    void release_read_inputs();
    // Splits the columns into chunks starting at `starts` (and one past the last).
    void lay_out(const std::vector<std::size_t>& starts);

    const Graph& g_;
    const Grid& grid_;
    long merge_step_;
    std::optional<rolling::TimeGrid> time_grid_;
    std::vector<double> factors_;  // elapsed fraction of each row's interval, once an Adjust needs it
    std::vector<Tab> inputs_;
    std::vector<int> input_node_;
    std::size_t threads_ = 1;  // that the chunks are spread over
    std::vector<Chunk> chunks_;
    std::size_t buffer_size_ = 0;
    std::vector<char> by_chunk_;  // per input
    std::function<Tab(int)> provider_;
    Replacements replacements_;
    std::vector<int> readers_;  // per node, at the start of a call
};

}  // namespace rq::core::families
