// The daily run with every call's chunks together. The calling thread looks every table
// up and names every output first, in plan order; then each thread takes a chunk of
// columns through every call, building the merged columns the chunk reads as it goes;
// then the outputs are written in plan order. A failure stops the run where the call by
// call run would have stopped: what comes before it is written, nothing after it.
#include "core/common/threads.h"
#include "core/families/daily_run.h"
#include "core/rolling/chunks.h"
#include "core/rolling/grid.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace rq::core::families {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A merged table pair the run builds chunk by chunk from its 10-second table.
struct ChunkedPair {
    const MergedRecipe* recipe = nullptr;
    Tab source;
    std::size_t source_id = 0;  // pairs of one 10-second table (several merge steps) share its id
    std::shared_ptr<const std::vector<std::int64_t>> ts;  // the grid's row labels
    rolling::TimeGrid grid;
    std::size_t last = 0;  // the place in the compute order of the last unit that reads it
};

// A pair's columns of the chunk in hand, on one thread.
struct PairColumns {
    std::shared_ptr<double[]> done, running;
    std::size_t first_col = 0, cols = 0;
};

// A row-major 10-second table's columns of the chunk in hand, gathered once for all the
// pairs built from it: a gather reads whole cache lines of every row for a few values each.
struct SourceColumns {
    std::shared_ptr<double[]> values;
    std::size_t first_col = 0, cols = 0;
    std::size_t builds = 0;  // pairs built from them so far
};

// What one thread holds of the chunk in hand.
struct ChunkHeld {
    std::vector<PairColumns> pairs;
    std::vector<SourceColumns> sources;

    void give_back(ChunkBuffers& pool) {
        for (PairColumns& p : pairs) release(pool, p);
        for (SourceColumns& s : sources) pool.give(std::move(s.values));
    }
    static void release(ChunkBuffers& pool, PairColumns& p) {
        pool.give(std::move(p.done));
        pool.give(std::move(p.running));
    }
};

// Columns [first_col, first_col + n) of both tables of `pair`, as the whole-table build makes
// them; a row-major source is gathered into `from` unless it holds those columns already, and
// let go after the last of its `pairs_of_source` pairs.
void build_columns(const ChunkedPair& pair, std::size_t first_col, std::size_t n, std::size_t pairs_of_source,
                   ChunkBuffers& pool, PairColumns& out, SourceColumns& from) {
    const std::size_t rows = pair.source.values.rows;
    out = PairColumns{pool.take(), pool.take(), first_col, n};
    common::ConstView in = pair.source.values.block(first_col, n);
    const bool gathered = !in.column_major();
    if (gathered) {
        if (!from.values || from.first_col != first_col || from.cols != n) {
            pool.give(std::move(from.values));
            from = SourceColumns{pool.take(), first_col, n, 0};
            rolling::gather_columns(in, from.values.get());
        }
        in = common::ConstView{from.values.get(), rows, n};
    }
    std::vector<const double*> x(n);
    std::vector<double*> done(n), running(n);
    for (std::size_t l = 0; l < n; ++l) {
        x[l] = in.column(l);
        done[l] = out.done.get() + l * rows;
        running[l] = out.running.get() + l * rows;
    }
    rolling::merge_columns(pair.recipe->agg, pair.recipe->merge_step, pair.grid, x.data(), n, nullptr, done.data(),
                           running.data());
    if (gathered && ++from.builds == pairs_of_source) pool.give(std::move(from.values));
}

// The order a chunk runs its units in: grouped by merge step, as the merged columns a unit
// reads are those of its call's merge step, so that fewer of them are held at once.
std::vector<std::size_t> compute_order(std::size_t count, const std::function<long(std::size_t)>& merge_step) {
    std::vector<std::size_t> order(count);
    for (std::size_t u = 0; u < count; ++u) order[u] = u;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return merge_step(a) < merge_step(b); });
    return order;
}

}  // namespace

// One call for the whole run: the evaluator keeps references to its grid and graph.
struct DailyRun::CallRun {
    std::vector<std::int64_t> ts;
    Grid grid;
    int labels = -1;
    std::unique_ptr<Evaluator> eval;
    std::vector<std::shared_ptr<MapTable>> pending;  // per input: looked up, converted on first read
    std::vector<std::size_t> pair;                   // per input: the chunked pair it reads, or kNone
    std::vector<char> running;                       // per input: that pair's running table
};

// One block of one call, or the time family (without a call run), in plan order.
struct DailyRun::Unit {
    std::size_t call = 0;
    CallRun* run = nullptr;
    Evaluator::BlockRun block;
    std::string ref_short;  // the reference market's short name as the block's names carry it
};

struct DailyRun::Together {
    std::vector<std::unique_ptr<CallRun>> calls;
    std::vector<Unit> units;
    std::vector<ChunkedPair> pairs;
    std::map<std::string, std::size_t> pair_of;    // by completed-table key
    std::map<std::string, std::size_t> source_of;  // pairs' 10-second tables, by map key
    std::vector<std::size_t> pairs_of_source;
    std::map<std::string, std::shared_ptr<MapTable>> tables;  // the map's tables, each converted once
    // the pairs' row labels, by label set
    std::map<int, std::shared_ptr<const std::vector<std::int64_t>>> row_labels;
    std::exception_ptr error;        // the first failure in plan order
    std::size_t error_unit = kNone;  // the unit it stops the run before
};

void DailyRun::run_together() {
    Together t;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        try {
            plan_call(t, i);
        } catch (...) {
            t.error = std::current_exception();
            t.error_unit = t.units.size();
            break;
        }
    }
    compute_chunks(t);
    for (std::size_t u = 0; u < std::min(t.error_unit, t.units.size()); ++u) {
        Unit& unit = t.units[u];
        if (unit.run == nullptr) {
            run_time_family();
            continue;
        }
        const FamilyCall& call = calls_[unit.call].call;
        unit.run->eval->finish_block(unit.block, [&](const Output& o, std::unique_ptr<double[]> values) {
            map_.write(feature_name(call, o, unit.ref_short), std::move(values), unit.block.first, unit.run->labels);
        });
    }
    if (t.error) std::rethrow_exception(t.error);
}

// The call's tables looked up and its blocks started, as run_call does, without computing:
// merged tables on the call's own labels become pairs built chunk by chunk.
void DailyRun::plan_call(Together& t, std::size_t index) {
    const PlannedCall& planned = calls_[index];
    const FamilyCall& call = planned.call;
    if (call.family == nullptr) {
        t.units.push_back(Unit{index, nullptr, {}, {}});
        return;
    }
    const Graph& graph = planned.graph;
    CallRun& cr = *t.calls.emplace_back(std::make_unique<CallRun>());
    cr.pending.resize(graph.inputs.size());
    cr.pair.assign(graph.inputs.size(), kNone);
    cr.running.assign(graph.inputs.size(), 0);

    auto start = [&](int labels) {
        cr.labels = labels;
        cr.ts = map_.row_labels(labels);
        cr.grid.ts = cr.ts;
        cr.grid.rows = cr.ts.size();
        cr.grid.cols = map_.columns(labels);
        cr.grid.dump_time_interval = settings_.dump_time_interval;
        cr.grid.nan_limit = settings_.nan_limit;
        cr.eval = std::make_unique<Evaluator>(graph, cr.grid, call.params.merge_step);
        cr.eval->set_replacements(map_.replacements(labels, call.params.merge_step));
        cr.eval->set_input_provider([&cr](int input) {
            std::shared_ptr<MapTable>& slot = cr.pending[static_cast<std::size_t>(input)];
            if (!slot->values) slot->values = slot->convert();
            Tab values = slot->values;
            slot.reset();
            return values;
        });
    };
    auto pair_of = [&](const MergedRecipe& r, const MapTable& source) {
        auto found = t.pair_of.find(r.done_key);
        if (found != t.pair_of.end()) return found->second;
        rolling::check_merge_step_positive(r.merge_step);
        auto& ts = t.row_labels[source.labels];
        if (!ts) ts = std::make_shared<const std::vector<std::int64_t>>(map_.row_labels(source.labels));
        const rolling::TimeGrid grid = rolling::make_time_grid(ts->data(), ts->size(), settings_.dump_time_interval);
        if (ts->empty()) throw std::out_of_range("the current table needs a first row");
        const Tab values = source.read();
        const auto [id, added] = t.source_of.try_emplace(r.source_key, t.pairs_of_source.size());
        if (added) t.pairs_of_source.push_back(0);
        ++t.pairs_of_source[id->second];
        t.pairs.push_back(ChunkedPair{&r, values, id->second, ts, grid, 0});
        return t.pair_of[r.done_key] = t.pairs.size() - 1;
    };
    auto fetch = [&](std::size_t i) {
        const std::string key = input_key(call, graph.inputs[i]);
        std::shared_ptr<MapTable> table;
        if (auto recipe = recipes_.find(key); recipe != recipes_.end()) {
            const MergedRecipe& r = recipe->second;
            const MapTable source = map_.table(r.source_key);
            if (cr.labels < 0 || map_.same_labels(source.labels, cr.labels)) {
                const std::size_t pair = pair_of(r, source);
                if (cr.labels < 0) start(source.labels);
                cr.eval->supply_by_chunk(static_cast<int>(i));
                cr.pair[i] = pair;
                cr.running[i] = key == r.running_key ? 1 : 0;
                return;
            }
            table = std::make_shared<MapTable>(read(key));
        } else {
            std::shared_ptr<MapTable>& held = t.tables[key];
            if (!held) held = std::make_shared<MapTable>(map_.table(key));
            table = held;
        }
        if (cr.labels < 0) {
            start(table->labels);
        } else if (!map_.same_labels(table->labels, cr.labels)) {
            // another feed's table: aligned by label
            table = std::make_shared<MapTable>(map_.align(*table, cr.labels));
        }
        cr.pending[i] = std::move(table);
    };

    std::string ref_short = call.ref_short;
    for (int block = 0; block < graph.blocks; ++block) {
        if (block == graph.ref_block) {
            if (!call.params.has_ref) continue;
            ref_short = map_.short_name(call.ref_market);
        }
        for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
            if (graph.input_block[i] == block) fetch(i);
        }
        if (!cr.eval) continue;  // a block that reads nothing writes nothing
        std::function<bool(const Output&)> wanted;
        if (selection_.mode != Selection::Mode::All) {
            wanted = [&](const Output& o) { return selection_.wanted(feature_name(call, o, ref_short)); };
        }
        t.units.push_back(Unit{index, &cr, cr.eval->start_block(block, first_kept(cr.ts), wanted), ref_short});
    }
}

void DailyRun::compute_chunks(Together& t) {
    const std::size_t units = std::min(t.error_unit, t.units.size());
    std::size_t threads = 1, chunks = 0, size = 0;
    for (std::size_t u = 0; u < units; ++u) {
        if (const CallRun* cr = t.units[u].run) {
            threads = std::max(threads, cr->eval->threads());
            chunks = std::max(chunks, cr->eval->chunks());
            size = std::max(size, cr->eval->buffer_size());
        }
    }
    const std::vector<std::size_t> order = compute_order(units, [&](std::size_t u) {
        return t.units[u].run == nullptr ? 0L : calls_[t.units[u].call].call.params.merge_step;
    });
    for (std::size_t at = 0; at < order.size(); ++at) {
        if (const CallRun* cr = t.units[order[at]].run) {
            for (std::size_t p : cr->pair) {
                if (p != kNone) t.pairs[p].last = at;
            }
        }
    }
    std::vector<ChunkBuffers> buffers(threads, ChunkBuffers(size));
    std::vector<ChunkHeld> held(threads, ChunkHeld{std::vector<PairColumns>(t.pairs.size()),
                                                   std::vector<SourceColumns>(t.pairs_of_source.size())});
    // Units at or after a failure (in plan order) need not run; every unit before it runs
    // on every chunk, whatever the compute order.
    std::atomic<std::size_t> stop{units};
    std::mutex failure;
    common::run_claimed(chunks, threads, [&](std::size_t worker, std::size_t c) {
        ChunkBuffers& pool = buffers[worker];
        ChunkHeld& have = held[worker];
        for (SourceColumns& from : have.sources) from.builds = 0;
        for (std::size_t at = 0; at < order.size(); ++at) {
            const std::size_t u = order[at];
            const Unit& unit = t.units[u];
            if (u >= stop.load() || unit.run == nullptr || c >= unit.run->eval->chunks()) continue;
            const CallRun& cr = *unit.run;
            const Evaluator::ChunkInput by_chunk = [&](int input, std::size_t first_col, std::size_t n) {
                const auto i = static_cast<std::size_t>(input);
                const ChunkedPair& pair = t.pairs[cr.pair[i]];
                PairColumns& p = have.pairs[cr.pair[i]];
                if (!p.done || p.first_col != first_col || p.cols != n) {
                    ChunkHeld::release(pool, p);
                    build_columns(pair, first_col, n, t.pairs_of_source[pair.source_id], pool, p,
                                  have.sources[pair.source_id]);
                }
                return cr.running[i] ? p.running.get() : p.done.get();
            };
            try {
                cr.eval->run_chunk(unit.block, c, pool, by_chunk);
            } catch (...) {
                const std::lock_guard lock(failure);
                if (u < t.error_unit) {
                    t.error_unit = u;
                    t.error = std::current_exception();
                }
                stop.store(std::min(stop.load(), u));
            }
            for (std::size_t p = 0; p < t.pairs.size(); ++p) {
                if (t.pairs[p].last == at) ChunkHeld::release(pool, have.pairs[p]);
            }
        }
        have.give_back(pool);
    });
}

}  // namespace rq::core::families
