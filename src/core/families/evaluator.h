// Runs a family graph on one grid. A block's wanted outputs are computed chunk by chunk
// of columns, the chunks spread over the threads the process's budget allows
// (core/common/threads.h); each column's arithmetic is the same whatever the chunks and
// the threads. Within a chunk, a table is freed, or handed on to a later result of its
// thread, after its last reader.
#pragma once

#include "core/families/graph.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace rq::core::families {

class Evaluator {
public:
    Evaluator(const Graph& g, const Grid& grid, long merge_step);
    ~Evaluator();
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    // Supplies an input's values, on the calling thread, before the first block that reads it runs.
    void set_input_provider(std::function<Tab(int input)> provider) { provider_ = std::move(provider); }
    // Computes the outputs of one block and hands each to `write`, in order, as the
    // column-major values of rows `first` .. grid.rows - 1. `wanted` (when given) tells
    // which outputs to compute; the others are never evaluated.
    void run_block(int block, std::size_t first,
                   const std::function<void(const Output&, std::unique_ptr<double[]>)>& write,
                   const std::function<bool(const Output&)>& wanted = {});

private:
    struct Chunk;
    class Pool;
    class ChunkRun;
    // Inputs, time grid and factors that the wanted ones of `outputs` read, made ready
    // on the calling thread.
    void prepare(const std::vector<int>& outputs, const std::vector<char>& wanted);
    const rolling::TimeGrid& time_grid();
    void release_read_inputs();

    const Graph& g_;
    const Grid& grid_;
    long merge_step_;
    std::optional<rolling::TimeGrid> time_grid_;
    std::vector<double> factors_;  // elapsed fraction of each row's interval, once an Adjust needs it
    std::vector<Tab> inputs_;
    std::vector<int> input_node_;
    std::size_t threads_ = 1;  // that the chunks are spread over
    std::vector<Chunk> chunks_;
    std::vector<Pool> pools_;  // one per thread
    std::function<Tab(int)> provider_;
};

}  // namespace rq::core::families
