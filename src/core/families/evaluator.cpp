#include "core/families/evaluator.h"

#include "core/common/threads.h"
#include "core/families/operations.h"
#include "core/rolling/chunks.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace rq::core::families {

namespace {

// Most columns of one chunk: four tables of a day's rows sit in the caches together, and
// the windowed statistics run four columns side by side.
constexpr std::size_t kChunkColumns = 4;
// Cells below which another thread costs more than it saves.
constexpr std::size_t kCellsPerThread = std::size_t{1} << 16;
// Rows a chain of cell-by-cell operations computes at a time: its intermediate values stay
// in the first-level cache instead of making a pass over the chunk each.
constexpr std::size_t kCellRun = 512;

// What the table library says when a table without rows is asked for its first row.
constexpr const char* kNoFirstRow = "index 0 is out of bounds for axis 0 with size 0";

// A node's value on one chunk: `owned` (writable) when the chunk computed it, else a view
// of an input's columns.
struct Cells {
    std::shared_ptr<double[]> owned;
    const double* data = nullptr;
};

}  // namespace

// The state of one chunk of columns across the blocks of a call.
struct Evaluator::Chunk {
    std::size_t first_col = 0, cols = 0;
    std::vector<std::vector<Cells>> values;  // per node, its parts
    std::vector<int> remaining;              // readers still to come
    std::vector<char> computed;              // evaluated or dropped
};

// One block of the graph on one chunk, on the current thread.
class Evaluator::ChunkRun {
public:
    ChunkRun(const Evaluator& e, Chunk& c, ChunkBuffers& pool, const ChunkInput& by_chunk)
        : e_(e), c_(c), pool_(pool), by_chunk_(by_chunk), grid_(e.grid_) {
        grid_.cols = c.cols;
    }

    // The kept outputs' rows from `block.first` on into `block.out` (one table of kept rows x all
    // columns each).
    void run(const BlockRun& block) {
        statistics_ = &block.statistics;
        const std::vector<int>& outputs = block.outputs;
        const std::size_t first = block.first, rows = grid_.rows, kept = rows - first;
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            const int node = e_.g_.outputs[static_cast<std::size_t>(outputs[k])].node;
            if (!block.keep[k]) {
                drop(node);
                continue;
            }
            double* out = block.out[k].get() + c_.first_col * kept;
            const auto at = static_cast<std::size_t>(node);
            if (by_cells(e_.g_.nodes[at]) && !c_.computed[at] && c_.remaining[at] == 1) {
                // read by the output alone: its kept rows are computed straight into it
                c_.computed[at] = 1;
                run_cells(node, out, kept, first);
            } else {
                const double* v = value(node).data;
                for (std::size_t l = 0; l < c_.cols; ++l)
                    std::copy(v + l * rows + first, v + (l + 1) * rows, out + l * kept);
            }
            consume(node);
        }
    }

private:
    const Cells& value(int node) {
        std::vector<Cells>& slot = c_.values[static_cast<std::size_t>(node)];
        if (!slot.empty()) return slot[0];
        c_.computed[static_cast<std::size_t>(node)] = 1;
        const Node& n = e_.g_.nodes[static_cast<std::size_t>(node)];
        if (n.op == Op::Input) {
            slot = {input(n.input)};
        } else if (n.op == Op::Pick) {
            value(n.args[0]);
            Cells part = c_.values[static_cast<std::size_t>(n.args[0])][static_cast<std::size_t>(n.part)];
            consume(n.args[0]);
            slot = {std::move(part)};
        } else if (by_cells(n)) {
            slot = {compute_cells(node)};
        } else {
            if (n.op == Op::Stat) compute_statistics_before(node);
            slot = compute(n);
        }
        return slot[0];
    }

    // A cell-by-cell operation, unless a driver replaced it.
    bool by_cells(const Node& n) const {
        if (n.op == Op::Input || n.op == Op::Pick) return false;
        return op_def(n.op).cells != nullptr && !(n.op == Op::Adjust && e_.replacements_.adjust);
    }

    // One operation of a chain: its arguments, each a table (`leaf` >= 0, an index into the
    // chain's tables) or the result of an earlier step (`step`).
    struct Step {
        const Node* node = nullptr;
        CellFn cells = nullptr;
        std::array<int, 2> leaf{-1, -1}, step{-1, -1};
    };

    // `node` and the cell-by-cell operations only it reads, one run of rows after another:
    // each cell's operations are those of the node-by-node evaluation. The tables the chain
    // reads are evaluated in the order the node-by-node evaluation would ask for them.
    Cells compute_cells(int node) {
        Cells result;
        run_cells(node, nullptr, grid_.rows, 0, &result);
        return result;
    }

    // The chain's rows `first` .. grid.rows - 1 of each column into `out`, columns
    // `out_rows` apart, or (`out` null) into a chunk buffer that `result` takes: the buffer
    // of a table only the chain reads, else a new one.
    void run_cells(int node, double* out, std::size_t out_rows, std::size_t first, Cells* result = nullptr) {
        std::vector<Step> steps;
        std::vector<int> leaves;
        std::vector<const double*> leaf_data;
        chain(node, steps, leaves, leaf_data);
        if (!out) {
            for (std::size_t k = 0; k < leaves.size() && !result->owned; ++k) {
                if (reusable(leaves[k])) *result = c_.values[static_cast<std::size_t>(leaves[k])][0];
            }
            if (!result->owned) result->owned = pool_.take();
            result->data = result->owned.get();
            out = result->owned.get();
        }
        if (e_.factors_.empty() && steps_read_factors(steps))
            throw std::logic_error("cell operation without its interval factors");
        const std::size_t rows = grid_.rows, last = steps.size() - 1;
        std::vector<double> runs(last * kCellRun);
        for (std::size_t j = 0; j < grid_.cols; ++j) {
            for (std::size_t r0 = first; r0 < rows; r0 += kCellRun) {
                const std::size_t at = j * rows + r0;
                auto arg = [&](const Step& st, int i) -> const double* {
                    const auto k = static_cast<std::size_t>(i);
                    if (st.leaf[k] >= 0) return leaf_data[static_cast<std::size_t>(st.leaf[k])] + at;
                    if (st.step[k] >= 0) return runs.data() + static_cast<std::size_t>(st.step[k]) * kCellRun;
                    return nullptr;
                };
                for (std::size_t k = 0; k <= last; ++k) {
                    const Step& st = steps[k];
                    CellSpan span{arg(st, 0),
                                  arg(st, 1),
                                  e_.factors_.empty() ? nullptr : e_.factors_.data() + r0,
                                  st.node->scalar,
                                  k == last ? out + j * out_rows + (r0 - first) : runs.data() + k * kCellRun,
                                  std::min(kCellRun, rows - r0)};
                    st.cells(span);
                }
            }
        }
        for (const Step& st : steps) {
            for (int a : st.node->args) consume(a);
        }
    }

    static bool steps_read_factors(const std::vector<Step>& steps) {
        for (const Step& st : steps)
            if (op_def(st.node->op).factors) return true;
        return false;
    }

    // Appends the steps of `node` after those of its arguments: an argument that is a
    // cell-by-cell operation read by nobody else joins the chain, any other is evaluated.
    void chain(int node, std::vector<Step>& steps, std::vector<int>& leaves, std::vector<const double*>& leaf_data) {
        const Node& n = e_.g_.nodes[static_cast<std::size_t>(node)];
        Step st;
        st.node = &n;
        st.cells = op_def(n.op).cells;
        for (std::size_t k = 0; k < n.args.size(); ++k) {
            const int a = n.args[k];
            const auto at = static_cast<std::size_t>(a);
            const Node& arg = e_.g_.nodes[at];
            if (by_cells(arg) && !c_.computed[at] && c_.remaining[at] == 1) {
                c_.computed[at] = 1;
                chain(a, steps, leaves, leaf_data);
                st.step[k] = static_cast<int>(steps.size()) - 1;
            } else {
                leaf_data.push_back(value(a).data);
                leaves.push_back(a);
                st.leaf[k] = static_cast<int>(leaves.size()) - 1;
            }
        }
        steps.push_back(st);
    }

    // The statistics declared before `node` that the block still needs, first.
    void compute_statistics_before(int node) {
        for (int s : *statistics_) {
            if (s >= node) break;
            if (!c_.computed[static_cast<std::size_t>(s)]) value(s);
        }
    }

    // The chunk's columns of an input, where they lie when column-major, else gathered.
    Cells input(int i) {
        if (e_.by_chunk_[static_cast<std::size_t>(i)]) return Cells{nullptr, by_chunk_(i, c_.first_col, c_.cols)};
        const Tab& t = e_.inputs_[static_cast<std::size_t>(i)];
        if (!t) throw std::logic_error("family input read before it was supplied");
        const common::ConstView v = t.values.block(c_.first_col, c_.cols);
        // (a table without values still gets a buffer: a null one would read as an absent argument)
        if (v.data != nullptr && v.column_major() &&
            (v.col_step == static_cast<std::ptrdiff_t>(grid_.rows) || c_.cols <= 1))
            return Cells{nullptr, v.data};
        std::shared_ptr<double[]> buf = pool_.take();
        const common::ConstView cols = rolling::gather_columns(v, buf.get());
        // a column-major table with spaced columns is copied column by column
        if (cols.data != buf.get()) {
            for (std::size_t l = 0; l < cols.cols; ++l)
                std::copy(cols.column(l), cols.column(l) + grid_.rows, buf.get() + l * grid_.rows);
        }
        return Cells{buf, buf.get()};
    }

    std::vector<Cells> compute(const Node& n) {
        const OpDef& def = op_def(n.op);
        if (def.windowed && !e_.time_grid_) throw std::logic_error("windowed operation without its time grid");
        std::vector<const double*> args;
        for (int a : n.args) args.push_back(value(a).data);
        if (n.op == Op::Stat && e_.replacements_.statistic) {
            const rolling::StatParams params = stat_params(n, e_.merge_step_, grid_.nan_limit);
            return replaced(n, e_.replacements_.statistic(params, args));
        }
        if (n.op == Op::Adjust && e_.replacements_.adjust) return replaced(n, {e_.replacements_.adjust(args[0])});
        std::vector<Cells> result(static_cast<std::size_t>(n.parts));
        if (def.in_place) {
            for (int a : n.args) {
                if (reusable(a)) {
                    result[0] = c_.values[static_cast<std::size_t>(a)][0];
                    break;
                }
            }
        }
        std::vector<double*> outs;
        for (Cells& r : result) {
            if (!r.owned) r.owned = pool_.take();
            r.data = r.owned.get();
            outs.push_back(r.owned.get());
        }
        const OpContext ctx{grid_, n, e_.merge_step_, e_.time_grid_ ? &*e_.time_grid_ : nullptr, e_.factors_};
        def.run(ctx, args, outs);
        for (int a : n.args) consume(a);
        return result;
    }

    // A replacement's tables (the chunk is the whole table), copied into the chunk's buffers.
    std::vector<Cells> replaced(const Node& n, const std::vector<Tab>& tables) {
        for (int a : n.args) consume(a);
        std::vector<Cells> result;
        for (const Tab& t : tables) {
            Cells r{pool_.take(), nullptr};
            r.data = r.owned.get();
            for (std::size_t l = 0; l < c_.cols; ++l)
                for (std::size_t i = 0; i < grid_.rows; ++i) r.owned[l * grid_.rows + i] = t.values.at(i, l);
            result.push_back(std::move(r));
        }
        return result;
    }

    // A table this chunk made, read by nobody after the node being computed, and held
    // by no other node, can take that node's result in place.
    bool reusable(int node) const {
        const std::vector<Cells>& slot = c_.values[static_cast<std::size_t>(node)];
        return c_.remaining[static_cast<std::size_t>(node)] == 1 && slot.size() == 1 && slot[0].owned &&
               slot[0].owned.use_count() == 1;
    }

    void release(int node) {
        for (Cells& part : c_.values[static_cast<std::size_t>(node)]) pool_.give(std::move(part.owned));
        c_.values[static_cast<std::size_t>(node)].clear();
    }

    void consume(int node) {
        if (--c_.remaining[static_cast<std::size_t>(node)] <= 0) release(node);
    }

    // A reader that will never evaluate: a node nobody needs any more is never computed,
    // and its own arguments lose that reader too.
    void drop(int node) {
        const auto at = static_cast<std::size_t>(node);
        if (--c_.remaining[at] > 0) return;
        if (c_.computed[at]) {
            release(node);
            return;
        }
        c_.computed[at] = 1;
        for (int a : e_.g_.nodes[at].args) drop(a);
    }

    const Evaluator& e_;
    Chunk& c_;
    ChunkBuffers& pool_;
    const ChunkInput& by_chunk_;
    Grid grid_;  // the chunk's columns
    const std::vector<int>* statistics_ = nullptr;
};

Evaluator::Evaluator(const Graph& g, const Grid& grid, long merge_step)
    : g_(g), grid_(grid), merge_step_(merge_step), inputs_(g.inputs.size()), input_node_(g.inputs.size(), -1),
      by_chunk_(g.inputs.size(), 0) {
    readers_.assign(g.nodes.size(), 0);
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        for (int a : g.nodes[i].args) ++readers_[static_cast<std::size_t>(a)];
        if (g.nodes[i].op == Op::Input) input_node_[static_cast<std::size_t>(g.nodes[i].input)] = static_cast<int>(i);
    }
    for (const auto& o : g.outputs) ++readers_[static_cast<std::size_t>(o.node)];
    // A table without columns still runs its formulas once, for their errors.
    threads_ = common::threads_for(grid.size(), kCellsPerThread, std::max<std::size_t>(1, grid.cols));
    lay_out(common::column_chunks(grid.cols, threads_, kChunkColumns));
}

void Evaluator::lay_out(const std::vector<std::size_t>& starts) {
    chunks_.assign(starts.size() - 1, Chunk{});
    std::size_t widest = 0;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
        Chunk& chunk = chunks_[c];
        chunk.first_col = starts[c];
        chunk.cols = starts[c + 1] - starts[c];
        chunk.values.resize(g_.nodes.size());
        chunk.remaining = readers_;
        chunk.computed.assign(g_.nodes.size(), 0);
        widest = std::max(widest, chunk.cols);
    }
    buffer_size_ = grid_.rows * std::max<std::size_t>(1, widest);
}

void Evaluator::set_replacements(Replacements r) {
    replacements_ = std::move(r);
    if (!replacements_.statistic && !replacements_.adjust) return;
    threads_ = 1;
    lay_out({0, grid_.cols});
}

Evaluator::~Evaluator() = default;

std::size_t Evaluator::chunks() const { return chunks_.size(); }

const rolling::TimeGrid& Evaluator::time_grid() {
    if (!time_grid_) {
        time_grid_ = rolling::make_time_grid(grid_.ts.data(), grid_.rows, grid_.dump_time_interval);
    }
    return *time_grid_;
}

std::vector<int> Evaluator::prepare(const std::vector<int>& outputs, const std::vector<char>& wanted) {
    // every chunk has run the same formulas so far: the first tells what is left to compute
    const Chunk& state = chunks_[0];
    std::vector<char> seen(g_.nodes.size(), 0);
    std::vector<int> statistics;
    std::vector<int> stack;
    for (std::size_t k = 0; k < outputs.size(); ++k)
        if (wanted[k]) stack.push_back(g_.outputs[static_cast<std::size_t>(outputs[k])].node);
    while (!stack.empty()) {
        const auto at = static_cast<std::size_t>(stack.back());
        stack.pop_back();
        if (seen[at] || state.computed[at]) continue;
        seen[at] = 1;
        const Node& n = g_.nodes[at];
        if (n.op == Op::Input) {
            if (by_chunk_[static_cast<std::size_t>(n.input)]) continue;
            Tab& in = inputs_[static_cast<std::size_t>(n.input)];
            if (!in) {
                if (!provider_) throw std::logic_error("family input read before it was supplied");
                in = provider_(n.input);
            }
            continue;
        }
        if (n.op == Op::Stat) statistics.push_back(static_cast<int>(at));
        if (n.op != Op::Pick) {
            const OpDef& def = op_def(n.op);
            if (def.windowed) time_grid();
            if (def.factors && factors_.empty() && !replacements_.adjust) {
                // The interval grid is anchored at the first row, which a table without rows does not have.
                if (grid_.rows == 0) throw std::out_of_range(kNoFirstRow);
                std::vector<double> ts(grid_.rows);
                for (std::size_t i = 0; i < grid_.rows; ++i) ts[i] = static_cast<double>(grid_.ts[i]);
                factors_ = rolling::cumulative_factors(ts.data(), grid_.rows, ts[0], merge_step_,
                                                       static_cast<double>(grid_.dump_time_interval));
            }
        }
        for (int a : n.args) stack.push_back(a);
    }
    std::sort(statistics.begin(), statistics.end());
    return statistics;
}

// Inputs whose every reader has run are let go (on the calling thread, which may own them).
void Evaluator::release_read_inputs() {
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        if (inputs_[i] && chunks_[0].remaining[static_cast<std::size_t>(input_node_[i])] <= 0) inputs_[i] = Tab{};
    }
}

Evaluator::BlockRun Evaluator::start_block(int block, std::size_t first,
                                           const std::function<bool(const Output&)>& wanted) {
    if (g_.needs_first_row && grid_.rows == 0) throw std::out_of_range(kNoFirstRow);
    BlockRun run;
    for (std::size_t k = 0; k < g_.outputs.size(); ++k) {
        const Output& o = g_.outputs[k];
        if (o.block != block) continue;
        run.outputs.push_back(static_cast<int>(k));
        run.keep.push_back(!wanted || wanted(o) ? 1 : 0);
    }
    run.statistics = prepare(run.outputs, run.keep);
    run.first = std::min(first, grid_.rows);
    const std::size_t kept = grid_.rows - run.first;
    run.out.resize(run.outputs.size());
    for (std::size_t k = 0; k < run.outputs.size(); ++k)
        if (run.keep[k]) run.out[k] = std::make_unique_for_overwrite<double[]>(kept * grid_.cols);
    return run;
}

void Evaluator::run_chunk(const BlockRun& run, std::size_t chunk, ChunkBuffers& buffers, const ChunkInput& by_chunk) {
    ChunkRun(*this, chunks_[chunk], buffers, by_chunk).run(run);
}

void Evaluator::finish_block(BlockRun& run, const Write& write) {
    release_read_inputs();
    for (std::size_t k = 0; k < run.outputs.size(); ++k) {
        if (run.keep[k]) write(g_.outputs[static_cast<std::size_t>(run.outputs[k])], std::move(run.out[k]));
    }
}

}  // namespace rq::core::families
