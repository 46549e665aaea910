// Shared pieces of the `data` component's boundary: Constants reads, issue records,
// guarded steps and the raw day-file reader.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"
#include "bind/interpreter_lock.h"
#include "core/data/derive.h"
#include "core/data/grid.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace rq::bind::data {

// The name of the feed at `position` of data_params_dict's feeds, "feeds[0]", for a key it lacks.
std::string feed_name(std::size_t position);

// A feed's keys, each read by name (param_value).
struct FeedKeys {
    py::object exchange, market, is_trade;
};
FeedKeys feed_keys(py::handle feed, std::size_t position);

// Where a market-data folder holds an exchange's names map: <folder>/meta_info/overall/<exchange>
// followed by "_overall.json".
inline constexpr const char* kNamesMapFolder = "meta_info/overall";
inline constexpr const char* kNamesMapSuffix = "_overall.json";

// The names map's file of the trade exchange, and where a map of it is ("'spot_symbol_map' of
// '<path>'"), for messages.
py::str names_map_path(py::handle data_dir, py::handle exchange);
std::string names_map_place(py::handle mapping, const py::str& path);

// The map `mapping` names in the parsed names map: one it lacks is refused (KeyError) naming the
// maps it holds, and one that is no map of its own (a list) naming the file.
py::object names_map_member(py::handle parsed, py::handle mapping, const py::str& path);

// An entry of the names map is text; any other kind (null, a number, NaN) is refused naming its key.
void check_names_entry(py::handle trade_symbol, py::handle value);

// The records of a turnovers file, each an object whose symbol is text and whose turnover is a
// number (or null); another kind is refused naming the file and the symbol. Gives the symbols
// whose turnover is NaN.
py::list check_turnover_records(py::handle records, const py::str& path);

// The count of symbols a dynamic rule takes: an integer (or a whole float, the integer it holds)
// of at least 0, since a negative count would take all but that many; else refused as "count in
// <where> is <repr>: a whole number of at least 0" (TypeError, ValueError), `where` naming the
// rule's dictionary ("dynamic_symbols of data_params_dict").
std::int64_t dynamic_count(py::handle count, const std::string& where);

// transform_features_map_to_full_features_df, and the private parts of a long table by groups
// of symbols (`_long_part`, `_join_long_parts`), defined on `body` and at the root.
void define_long_table(Body& body, Body& root);

// A "%Y%m%d" text as a datetime, and a duration of `n` days.
py::object parse_date(py::handle date);
py::object day_span(py::handle n);

// `use(file)` on the file at `path` opened with `mode`; the file is closed whatever happens.
py::object with_open_file(py::handle path, const char* mode, const std::function<py::object(py::handle)>& use);

// Appends [sort_key, message] to the list under `key`, creating the list when new.
void append_issue(py::handle issues, py::handle key, py::tuple sort_key, const std::string& message);

// Runs `step`, with or without the interpreter lock; an ordinary failure comes back as
// "<kind name>: <text>". Out of memory and Python exceptions that are not ordinary
// failures (KeyboardInterrupt, SystemExit) pass through.
std::optional<std::string> guarded(const std::function<void()>& step);

// PRICE_SOURCE with the interval suffix ("mclose_10s"): the last part of the column
// that names a feed, as Constants gives it now.
std::string price_column();

// Name lists of a market, as Constants gives them now.
core::data::DeriveNames derive_names(py::handle market, bool is_trade);

// The grid of one "%Y%m%d" day at the current dump interval.
core::data::DayGrid grid_of(py::handle date);

// Everything needed to read one feed's day files, fixed before any reading starts so
// that reading needs the interpreter only to open and decompress a file.
struct FeedFiles {
    std::string data_dir, exchange, market, exchange_lower, market_lower, interval_text, index_name;
    std::vector<std::string> sources;
    std::vector<std::string> raw_names;  // the market's raw columns (suffixed names)
    std::string price_column;            // PRICE_SOURCE with the interval suffix ("mclose_10s")
    bool combined = false;
    bool require_raw_columns = false;  // a day file lacking one of raw_names has it recorded
    // The raw columns whose values a read keeps, where not all: every other one is checked
    // (there, every cell a number) and recorded as always, then let go. The price column is kept.
    std::optional<std::unordered_set<std::string>> kept_raw;

    // exchange + "_" + market + "_" + symbol + ".": what the feed's column names start with
    std::string series_prefix(const std::string& symbol) const { return exchange + "_" + market + "_" + symbol + "."; }
    // The raw names whose columns a read lets go once checked.
    std::vector<std::string> let_go() const;
};
FeedFiles feed_files(py::handle data_dir, py::handle sources, bool is_sources_combined, py::handle exchange,
                     py::handle market);

struct DayPlan {
    py::object date;  // as given
    std::string text;
    core::data::DayGrid grid;
};
std::vector<DayPlan> day_plans(py::handle dates);

// The raw series of one feed and symbol over the planned days, one row per dump interval
// of every day, and the failures met (day position, message). Each source's file is
// judged on its own: one that cannot be read (missing, cut, beyond the day-file limits,
// not CSV, a cell that is no number, another feed's columns, or a raw column lacking
// where they are required) is a failure, and the next source is tried; a day no source
// supplies is the empty day. A day whose prices (the PRICE_SOURCE column) hold a zero,
// negative or infinite value is recorded too, its values kept. Call without holding the
// interpreter lock; it takes the lock only to open and decompress a file.
using ReadIssues = std::vector<std::pair<std::size_t, std::string>>;  // (day position, message)
struct FeedRead {
    std::vector<std::shared_ptr<const core::data::DayTable>> days;  // read in place: a kept day is shared
    std::vector<std::string> names;                                 // the days' join's (core::data::joined_names)
    ReadIssues issues;

    std::vector<const core::data::DayTable*> tables() const;
};
FeedRead read_feed(const FeedFiles& files, const std::string& symbol, const std::vector<DayPlan>& days);

// Lets go of the day files this process keeps parsed for later dates (the private
// `_forget_day_reads`): for a run's end, or a worker left idle.
void forget_day_reads();
// The bytes of the day files kept parsed (the private `_kept_day_bytes`, for the tests).
std::size_t kept_day_bytes();

// The failures of one read, under `symbol` with the day's sort key.
void record_issues(py::handle data_issues, py::handle symbol, const std::vector<DayPlan>& days,
                   const ReadIssues& issues);

// Runs jobs 0..n-1 on a few threads, at most a bounded number ahead of the consumer,
// handing the results out in job order.
class ReadPool {
public:
    using Job = std::function<FeedRead(std::size_t)>;
    ReadPool(std::size_t n, Job job);
    // Stops the threads: destroy it without the interpreter lock, which they may wait for.
    ~ReadPool();
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;
    // Waits for job i (call without the interpreter lock); rethrows its failure.
    FeedRead take(std::size_t i);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The features map of one run date and its data issues (the `data` namespace's entry).
py::tuple read_data_to_features_map(py::handle data_params_dict);

// The daily pipeline's map of a date, holding only the keys its steps read and their sources,
// its records and the keys left out (none when every key is kept): read_data_to_features_map
// for a pipeline that is the library's own (the private `_read_features_map_for_steps`).
py::tuple read_features_map_for_steps(py::handle data_params_dict, py::handle feature_params_dict);

// The daily pipeline's read of a date planned, for its steps to run over the whole map or over
// groups of its symbols one after another (the private `_plan_reads_for_steps`): (read, record,
// data_issues, left_out, symbols). `read()` gives the whole map, its records in data_issues;
// `read(first, stop)` the map of the price table's symbols [first, stop), where `symbols` lists
// them (none when some table holds another symbol, or one twice), its records kept until
// `record()`, once every group is read, puts every read's records in data_issues as `read()`
// would have.
py::tuple plan_reads_for_steps(py::handle data_params_dict, py::handle feature_params_dict);

// The daily pipeline's map of a date that read no symbol: every feed's tables over the loaded
// days' rows, without a column (the private `_features_map_without_symbols`).
py::dict features_map_without_symbols(py::handle data_params_dict);

// The dataset run's check of the symbols before its first task: some symbol to read, and each
// static symbol listed in the names map.
void check_symbol_names(py::handle data_params_dict);

// The shapes of data_params_dict's settings (a list of texts for sources, ...), refused by name
// before anything is read.
void check_data_shapes(py::handle data_params_dict);

// pandas Index over int64 timestamps named `name` (owns the buffer).
py::object time_index(std::vector<std::int64_t>&& ts, py::handle name);

// Core failures raised as the Python errors they name.
void register_translators();

}  // namespace rq::bind::data
