// The daily run of a feature plan: the day's tables in, the selected features of the day
// out. Merged-interval tables are built only where some family of the plan reads them,
// column chunk by column chunk inside the run (whole, in one pass, when a table must be
// aligned to another feed's labels). The run holds no state beyond itself: every input
// arrives through the DayMap it is given.
#pragma once

#include "core/families/evaluator.h"
#include "core/families/graph.h"
#include "core/rolling/merged.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rq::core::families {

// A table of the day's map: the id of its labels (row labels and columns; equal labels
// share an id) and its values over those labels, in the layout they have, read on first use.
struct MapTable {
    int labels = -1;
    Tab values;                          // set once converted
    std::function<Tab()> convert;        // converts the values when they are not set yet
    std::shared_ptr<const void> source;  // the map's own handle on the table, if any

    Tab read() const { return values ? values : convert(); }
};

// The map as the run reads and writes it.
class DayMap {
public:
    virtual ~DayMap() = default;
    // The table under `key`; throws when the map has none.
    virtual MapTable table(const std::string& key) = 0;
    // `t` realigned on the labels `to`: rows and columns it lacks are NaN.
    virtual MapTable align(const MapTable& t, int to) = 0;
    virtual bool same_labels(int a, int b) = 0;
    virtual const std::vector<std::int64_t>& row_labels(int labels) = 0;
    virtual std::size_t columns(int labels) = 0;
    // Short form of an exchange-market name, as feature names carry it.
    virtual std::string short_name(const std::string& exchange_market) = 0;
    // A feature's rows from `first` on, on the labels `labels`: column-major, the map takes them.
    virtual void write(const std::string& name, std::unique_ptr<double[]> values, std::size_t first, int labels) = 0;
    virtual void write(const std::string& name, const std::int64_t* values, std::size_t rows, std::size_t first,
                       int labels) = 0;
    // A driver's replacements of the statistic and the rescaling over tables of `labels`;
    // unset members leave the core's own.
    virtual Replacements replacements(int /*labels*/, long /*merge_step*/) { return {}; }
};

// One merged-interval table pair and the 10-second table it is built from.
struct MergedRecipe {
    std::string source_key;
    rolling::AggType agg = rolling::AggType::Sum;
    long merge_step = 1;
    std::string done_key, running_key;
};

// One parameter list of one family of the plan.
struct FamilyCall {
    const FamilyDef* family = nullptr;  // null: the time family
    CallParams params;
    std::vector<std::string> name_texts;  // numeric parameters in signature order
    std::string market, ref_market;       // full exchange-market names
    std::string market_short;             // short form of `market`
    std::string ref_short;                // short form of `ref_market` when it is known up front
    std::string interval_text;            // merged interval length as the merged keys print it
};

// Which features the plan's selector keeps; features it drops are never computed.
struct Selection {
    enum class Mode { All, Keep, Drop } mode = Mode::All;
    std::vector<std::string> patterns;

    bool wanted(const std::string& name) const;
};

struct RunSettings {
    long dump_time_interval = common::kDefaultDumpTimeInterval;
    double nan_limit = common::kDefaultNanLimit;
    // Written features keep their rows from this time on (when their rows are in time
    // order); unset keeps every row.
    bool trim = false;
    std::int64_t day_start = 0;
};

class DailyRun {
public:
    DailyRun(DayMap& map, RunSettings settings, Selection selection = {});

    // Merged tables the run builds instead of reading them from the map.
    void add_recipe(const MergedRecipe& recipe);
    // Calls run in the order they are added.
    void add_call(FamilyCall call);
    void run();

private:
    struct PlannedCall {
        FamilyCall call;
        Graph graph;
    };

    struct CallRun;   // one call's state across the run
    struct Unit;      // one block of one call, in plan order
    struct Together;  // the run's calls, units and chunk-built merged pairs

    // A map table, or a merged pair built whole on its first read.
    MapTable read(const std::string& key);
    // Every call's chunks together: each thread takes a chunk of columns through every call
    // of the plan, building the merged columns the chunk reads as it goes. One wait for the
    // slowest thread per run instead of one per call, and the merged tables never exist whole.
    // A call with a driver's replacement is one chunk of every column, run on the calling thread.
    void run_together();
    // Looks up the tables of call `index` and starts its blocks, on the calling thread.
    void plan_call(Together& t, std::size_t index);
    // The one parallel section: every planned unit on every chunk.
    void compute_chunks(Together& t);
    void run_time_family();
    // First row a written feature keeps.
    std::size_t first_kept(const std::vector<std::int64_t>& ts) const;

    DayMap& map_;
    RunSettings settings_;
    Selection selection_;
    std::vector<PlannedCall> calls_;
    std::map<std::string, MergedRecipe> recipes_;  // by merged key
    std::map<std::string, int> reads_left_;
    std::map<std::string, MapTable> built_;
};

// The name under which a call writes `o`, with the reference market's short name `ref_short`.
std::string feature_name(const FamilyCall& call, const Output& o, const std::string& ref_short);

// Map key of an input of a family call.
std::string input_key(const FamilyCall& call, const InputDecl& in);

// Every map key a run of `calls` with the merged tables of `recipes` may read: each input's
// key, a merged one as the 10-second table it is built from, and the time family's "price".
std::vector<std::string> keys_read(const std::vector<FamilyCall>& calls, const std::vector<MergedRecipe>& recipes);

}  // namespace rq::core::families
