/*
 * Turns a plan of family calls into map keys, operation graphs and feature names, and supplies the
 * tables the run reads. Calls are collected first and run later: adding a call builds its graph
 * and counts how often each merged table will be read, and those counts decide when a built table
 * is dropped. Recipes must therefore be added before the calls that read their tables. A key
 * without a recipe goes straight to the day's map.
 */
#include "core/families/daily_run.h"

#include "core/families/time_family.h"
#include "core/rolling/grid.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

namespace rq::core::families {

// Patterns match as plain, case-sensitive substrings. With no patterns, Keep keeps nothing and
// Drop keeps everything.
bool Selection::wanted(const std::string& name) const {
    if (mode == Mode::All) return true;
    const bool hit = std::any_of(patterns.begin(), patterns.end(),
                                 [&](const std::string& p) { return name.find(p) != std::string::npos; });
    return mode == Mode::Keep ? hit : !hit;
}

// With market "m", raw "x" and interval text "60", the keys are "m.x" for Price, "m.x_60s" for
// Done and "m.cx_60s" for Running.
std::string input_key(const FamilyCall& call, const InputDecl& in) {
    const std::string& em = in.market == Market::Own ? call.market : call.ref_market;
    switch (in.kind) {
        case InputDecl::Kind::Price: return em + "." + in.raw;
        case InputDecl::Kind::Done: return em + "." + in.raw + "_" + call.interval_text + "s";
        case InputDecl::Kind::Running: return em + ".c" + in.raw + "_" + call.interval_text + "s";
    }
    return {};
}

namespace {

// The graph of a family call, as its description builds it.
Graph graph_of(const FamilyCall& call) {
    Graph graph;
    Builder builder(graph, call.params);
    call.family->build(builder);
    return graph;
}

}  // namespace

// Builds each call's graph afresh just to list its inputs. Keys come in call order and may repeat,
// for example when both tables of a pair share one source.
std::vector<std::string> keys_read(const std::vector<FamilyCall>& calls, const std::vector<MergedRecipe>& recipes) {
    std::map<std::string, std::string> source_of;
    for (const MergedRecipe& r : recipes) {
        source_of[r.done_key] = r.source_key;
        source_of[r.running_key] = r.source_key;
    }
    std::vector<std::string> keys;
    for (const FamilyCall& call : calls) {
        if (call.family == nullptr) {
            keys.emplace_back("price");
            continue;
        }
        for (const auto& in : graph_of(call).inputs) {
            const std::string key = input_key(call, in);
            auto merged = source_of.find(key);
            keys.push_back(merged == source_of.end() ? key : merged->second);
        }
    }
    return keys;
}

DailyRun::DailyRun(DayMap& map, RunSettings settings, Selection selection)
    : map_(map), settings_(settings), selection_(std::move(selection)) {}

void DailyRun::add_recipe(const MergedRecipe& recipe) {
    // Stored under both keys, so a read of either table finds the recipe for the pair.
    recipes_[recipe.done_key] = recipe;
    recipes_[recipe.running_key] = recipe;
}

void DailyRun::add_call(FamilyCall call) {
    PlannedCall planned{std::move(call), Graph{}};
    if (planned.call.family != nullptr) {
        planned.graph = graph_of(planned.call);
        for (const auto& in : planned.graph.inputs) {
            const std::string key = input_key(planned.call, in);
            // Counts one read per declared input. A recipe added later would leave the count at
            // zero, so `read` would drop the table at once and rebuild it next time.
            if (recipes_.count(key)) ++reads_left_[key];
        }
    }
    calls_.push_back(std::move(planned));
}

void DailyRun::run() {
    run_together();
    // A partner table that no input reads is never erased by `read`, so it stays until here.
    built_.clear();
}

// A merged table is built with its partner on the first read of either, and dropped
// from the run after its last counted reader.
MapTable DailyRun::read(const std::string& key) {
    auto recipe = recipes_.find(key);
    if (recipe == recipes_.end()) return map_.table(key);
    auto it = built_.find(key);
    MapTable table;
    if (it != built_.end()) {
        table = it->second;
    } else {
        const MergedRecipe& r = recipe->second;
        const MapTable source = map_.table(r.source_key);
        const std::vector<std::int64_t>& ts = map_.row_labels(source.labels);
        const std::size_t rows = ts.size(), cols = map_.columns(source.labels);
        rolling::check_merge_step_positive(r.merge_step);
        const rolling::TimeGrid grid = rolling::make_time_grid(ts.data(), rows, settings_.dump_time_interval);
        if (rows == 0) throw std::out_of_range("the current table needs a first row");
        const Tab values = source.read();
        // The two pointers are set to the new tables' storage, which calculate_merged then fills.
        double *done = nullptr, *running = nullptr;
        Tab done_table = blank_table(rows, cols, done), running_table = blank_table(rows, cols, running);
        rolling::calculate_merged(r.agg, r.merge_step, grid, values.values, {done, rows, cols}, {running, rows, cols});
        built_[r.done_key] = MapTable{source.labels, std::move(done_table), {}, {}};
        built_[r.running_key] = MapTable{source.labels, std::move(running_table), {}, {}};
        table = built_[key];
    }
    // The returned copy is taken before the entry goes. With two counted readers, the first leaves
    // 1 and the table stays; the second reaches 0 and erases it.
    if (--reads_left_[key] <= 0) built_.erase(key);
    return table;
}

// Row times 100, 110, 120 with a day start of 105 give 1. If every row is earlier the result is
// the row count, so nothing is kept; unsorted rows are all kept, since the binary search needs
// order.
std::size_t DailyRun::first_kept(const std::vector<std::int64_t>& ts) const {
    if (!settings_.trim || !std::is_sorted(ts.begin(), ts.end())) return 0;
    return static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), settings_.day_start) - ts.begin());
}

// Each parameter text is followed by a dash, so texts "5" and "10" with own market "m" end the
// name in "5-10-m".
std::string feature_name(const FamilyCall& call, const Output& o, const std::string& ref_short) {
    std::string name = call.family->name + "|" + o.feature + "|";
    if (o.naming == Naming::WithParams)
        for (const auto& t : call.name_texts) name += t + "-";
    switch (o.markets) {
        case NameMarkets::Own: name += call.market_short; break;
        case NameMarkets::Ref: name += ref_short; break;
        case NameMarkets::OwnRef: name += call.market_short + "-" + ref_short; break;
    }
    return name;
}

// Calendar features of the rows of the map's "price" table.
void DailyRun::run_time_family() {
    const MapTable price = map_.table("price");
    const std::vector<std::int64_t>& ts = map_.row_labels(price.labels);
    const std::size_t rows = ts.size(), cols = map_.columns(price.labels);
    const TimeFeatures t = time_features(ts);
    const std::size_t first = first_kept(ts);
    std::vector<std::int64_t> day_of_week(rows * cols);
    for (std::size_t j = 0; j < cols; ++j)
        std::copy(t.day_of_week.begin(), t.day_of_week.end(), day_of_week.begin() + j * rows);
    // Passed at full length together with `first`, unlike the time-of-day tables below, which are
    // already cut to the kept rows.
    map_.write("time|day_of_week", day_of_week.data(), rows, first, price.labels);
    // the kept rows of one value per row, in every column
    auto spread = [&](const std::vector<double>& v) {
        // Cannot wrap, as `first_kept` never exceeds the row count. With 5 rows, first 2 and 3
        // columns, 9 values are written and column 1 starts at offset 3.
        const std::size_t kept = rows - first;
        auto out = std::make_unique_for_overwrite<double[]>(kept * cols);
        for (std::size_t j = 0; j < cols; ++j)
            std::copy(v.begin() + static_cast<std::ptrdiff_t>(first), v.end(), out.get() + j * kept);
        return out;
    };
    map_.write("time|time_of_day0", spread(t.time_of_day0), first, price.labels);
    map_.write("time|time_of_day1", spread(t.time_of_day1), first, price.labels);
}

}  // namespace rq::core::families
