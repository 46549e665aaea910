// read_data_to_features_map: every (feed, trade symbol) resolved first, then read and
// derived on a few threads straight into the columns of the map's tables.
#include "bind/calls.h"
#include "bind/constants.h"
#include "bind/data/data.h"
#include "bind/interop.h"
#include "bind/own.h"
#include "bind/run_days.h"
#include "bind/shapes.h"
#include "core/common/setting_check.h"
#include "core/data/failure.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace rq::bind::data {

namespace core = rq::core::data;

std::string feed_name(std::size_t position) { return "feeds[" + std::to_string(position) + "]"; }

FeedKeys feed_keys(py::handle feed, std::size_t position) {
    const std::string name = feed_name(position);
    return {param_value(feed, "exchange", name), param_value(feed, "market", name),
            param_value(feed, "is_trade", name)};
}

namespace {

constexpr const char* kDataParams = "data_params_dict";

// The shapes of data_params_dict's keys; the day counts are run_days.h's, the rest names and
// flags read by the steps.
constexpr std::array<SettingShape, 6> kDataShapes = {{
    {"data_dir", Shape::Path},
    {"static_symbols", Shape::List, "trade symbols (texts)", Items::Text},
    {"dynamic_symbols", Shape::Map, "rule and count"},
    {"sources", Shape::List, "source folder names (texts)", Items::Text},
    {"mapping", Shape::Text},
    {"feeds", Shape::List, "feeds (mappings of exchange, market and is_trade)", Items::Mapping},
}};

}  // namespace

void check_data_shapes(py::handle data_params_dict) {
    read_param_dict(data_params_dict, kDataParams);
    check_shapes(data_params_dict, kDataParams, kDataShapes);
    // the day counts as the dataset run reads them, whoever calls the reader
    for (const char* key : {"look_back_days", "look_ahead_days"}) {
        if (data_params_dict.contains(key)) day_count(data_params_dict[key], key);
    }
    if (!data_params_dict.contains("dynamic_symbols")) return;
    // with a rule, the count of symbols it adds is a count of rows to take
    py::object dynamic = data_params_dict["dynamic_symbols"];
    if (dynamic.contains("rule") && dynamic.contains("count") &&
        is_given(dynamic["rule"], "rule in dynamic_symbols of data_params_dict"))
        dynamic_count(dynamic["count"], "dynamic_symbols of data_params_dict");
}

std::int64_t dynamic_count(py::handle count, const std::string& where) {
    // a whole float is the count it holds; a fraction or a text is no count of rows
    return read_setting(count, {"count", where}, "a whole number of at least 0", [&] {
        const std::int64_t n = whole_number(whole_as_int(count), "count", WholeForm::Integer);
        rq::core::common::check_setting(static_cast<double>(n), "count", rq::core::common::Bound::NonNegative);
        return n;
    });
}

namespace {

// The keys of data_params_dict, read in this order.
struct DataParams {
    py::object data_dir, look_back_days, look_ahead_days, static_symbols, dynamic_rule, symbol_mode, feeds, sources;
    bool combined = false;
    py::object mapping, date;
};

DataParams read_params(py::handle d) {
    check_data_shapes(d);
    day_file_interval_text();  // before any file is looked for
    DataParams p;
    p.data_dir = param_value(d, "data_dir", kDataParams);
    p.look_back_days = param_value(d, "look_back_days", kDataParams);
    p.look_ahead_days = param_value(d, "look_ahead_days", kDataParams);
    p.static_symbols = param_value(d, "static_symbols", kDataParams);
    p.dynamic_rule = param_value(d, "dynamic_symbols", kDataParams);
    p.symbol_mode = param_value(d, "symbol_mode", kDataParams);
    p.feeds = param_value(d, "feeds", kDataParams);
    p.sources = param_value(d, "sources", kDataParams);
    p.combined =
        flag_setting(param_value(d, "is_sources_combined", kDataParams), "is_sources_combined in data_params_dict");
    p.mapping = param_value(d, "mapping", kDataParams);
    p.date = param_value(d, "date", kDataParams);
    // a date of another form, or one whose days reach out of the nanosecond years, is named before
    // any symbol is resolved, as the dataset run names a date of DATES
    constexpr const char* kHeld = "date in data_params_dict is";
    if (PyUnicode_Check(p.date.ptr()) != 0) {
        check_run_date(p.date, kHeld);
        check_days_reached(
            p.date, {day_count(p.look_back_days, "look_back_days"), day_count(p.look_ahead_days, "look_ahead_days")},
            kHeld);
    }
    parse_date(p.date);  // names a date that is no text
    return p;
}

// Every calendar day from the run date minus the look-back days to the run date plus
// the look-ahead days, as "%Y%m%d" texts.
py::list loaded_dates(const DataParams& p) {
    py::object run_date = parse_date(p.date);
    py::object day = run_date.attr("__sub__")(day_span(p.look_back_days));
    py::object last = run_date.attr("__add__")(day_span(p.look_ahead_days));
    py::list dates;
    for (; is_truthy(day.attr("__le__")(last)); day = day.attr("__add__")(day_span(py::int_(1)))) {
        dates.append(day.attr("strftime")("%Y%m%d"));
    }
    return dates;
}

// One (feed, trade symbol) step of the assembly, planned before reading starts.
struct SymbolStep {
    std::size_t feed;
    std::size_t trade_symbol;
    py::object symbol;  // the symbol read, or none
    double multiplier = 1;
    py::dict symbol_issues;  // what resolving the symbol recorded, replayed in order
    std::size_t task = 0;    // read number, when a symbol is read
    std::size_t column = 0;  // position among the feed's reads
};

// What one feed contributes: its files, name lists and keys (in result order), and, where the
// daily pipeline reads only some of them, what its derivation computes over every row and over
// the rows up to the run day's end.
struct FeedPlan {
    FeedFiles files;
    bool is_trade = false;
    core::DeriveNames names;
    std::vector<std::string> keys;
    std::optional<core::DeriveSelection> selection, to_day_end;
    std::vector<std::size_t> table;      // per key: its table
    std::vector<std::size_t> first_col;  // per key: the table column of the feed's first read
    std::size_t reads = 0;
};

// One time x symbol table of the map, planned: the reads write its columns.
struct KeyTable {
    std::string key;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<std::size_t> symbols;  // per column: its position in the trade-symbol list
};

// The whole read, planned.
struct Assembly {
    std::vector<FeedPlan> plans;
    std::vector<SymbolStep> steps;
    std::vector<std::size_t> task_step;     // per read: its step
    std::vector<std::string> read_symbols;  // per read: the symbol read
    std::vector<KeyTable> tables;
    std::vector<DayPlan> days;
    std::vector<std::int64_t> times;      // rows of every table but those cut at the day's end
    std::unordered_set<std::string> cut;  // tables holding only the rows up to the run day's end
    std::size_t day_end_rows = 0;
};

void replay_issues(py::handle data_issues, py::dict recorded) {
    for (auto item : recorded) {
        for (py::handle entry : item.second) {
            py::list e(py::reinterpret_borrow<py::object>(entry));
            append_issue(data_issues, item.first, e[0].cast<py::tuple>(), py::str(e[1]));
        }
    }
}

// The keys a feed's series come under, in order (they depend on names only).
std::vector<std::string> planned_keys(const FeedFiles& files, const core::DeriveNames& names, bool is_trade) {
    static double scratch = 0.0;
    const std::vector<core::DerivedKey> derived = core::derive_series(
        {files.exchange, files.market, "_"}, names, is_trade, 1.0, {},
        [](const std::string&) { return std::optional(core::ColumnRuns{}); },
        [](const std::string&) { return &scratch; });
    std::vector<std::string> keys;
    for (const auto& d : derived) keys.push_back(d.key);
    return keys;
}

// A feed's files, before any of its symbols is resolved.
FeedPlan feed_plan(const DataParams& p, py::handle exchange, py::handle market, py::handle is_trade) {
    FeedPlan plan;
    plan.is_trade = flag_setting(is_trade, "is_trade");
    plan.files = feed_files(p.data_dir, p.sources, p.combined, exchange, market);
    plan.files.require_raw_columns = true;  // the derivation needs every one of them
    return plan;
}

// The keys a feed's series come under, by its market's names.
void plan_keys(FeedPlan& plan, py::handle market) {
    plan.names = derive_names(market, plan.is_trade);
    plan.keys = planned_keys(plan.files, plan.names, plan.is_trade);
}

// The names map of the date and where it is, for the records; `map` is none when it could not
// be read, which the date records once and reads no symbol.
struct NamesMap {
    py::object map = py::none();
    std::string place;
};

// A trade symbol resolved on one feed by get_symbol. With the library's own get_symbol, a symbol
// the map lacks or an entry of the wrong kind costs that symbol on this date only: it is
// recorded under the symbol, naming the map's file and the key, and the symbol is not read.
std::optional<py::tuple> resolve_symbol(py::handle trade_symbol, py::handle is_trade, const NamesMap& names,
                                        py::handle data_issues) {
    if (!own_function("_data", "get_symbol")) return calls::get_symbol(trade_symbol, is_trade, names.map, data_issues);
    std::optional<py::tuple> resolved;
    std::optional<std::string> failure =
        guarded([&] { resolved = calls::get_symbol(trade_symbol, is_trade, names.map, data_issues); });
    if (!failure) return resolved;
    if (py::isinstance<py::dict>(names.map) && !names.map.contains(trade_symbol)) {
        failure = "KeyError: " + py::repr(trade_symbol).cast<std::string>() + " is not in the names map";
    }
    append_issue(data_issues, trade_symbol, py::make_tuple(0, 1, 0),
                 *failure + " (" + names.place + "): it is not read on this date");
    return std::nullopt;
}

// Resolves every (feed, trade symbol); what resolving records is replayed later in the
// same order, interleaved with the reads' records as one pass would make them.
void plan_reads(const DataParams& p, py::list trade_symbols, const NamesMap& names, Assembly& a) {
    py::list feed_list(p.feeds);
    for (std::size_t f = 0; f < feed_list.size(); ++f) {
        py::handle feed = feed_list[f];
        const FeedKeys keys = feed_keys(feed, f);
        py::object feed_exchange = keys.exchange, feed_market = keys.market, is_trade = keys.is_trade;
        FeedPlan plan = feed_plan(p, feed_exchange, feed_market, is_trade);
        for (std::size_t t = 0; t < trade_symbols.size(); ++t) {
            SymbolStep step{f, t, py::none(), 1.0, py::dict(), 0, 0};
            std::optional<py::tuple> resolved = resolve_symbol(trade_symbols[t], is_trade, names, step.symbol_issues);
            if (resolved && !(*resolved)[0].is_none() && is_truthy((*resolved)[0])) {
                step.symbol = (*resolved)[0];
                step.multiplier = (*resolved)[1].cast<double>();
                step.task = a.task_step.size();
                step.column = plan.reads++;
                a.task_step.push_back(a.steps.size());
                a.read_symbols.push_back(py::str(step.symbol));
            }
            a.steps.push_back(std::move(step));
        }
        // a feed that reads no symbol gives no table
        if (plan.reads) plan_keys(plan, feed_market);
        a.plans.push_back(std::move(plan));
    }
}

// Every key of the map the reads would make, in the order they are first produced.
py::list map_keys(const Assembly& a) {
    py::list keys;
    py::set seen;
    for (const auto& plan : a.plans) {
        for (const auto& key : plan.keys) {
            py::str k(key);
            if (seen.contains(k)) continue;
            seen.add(k);
            keys.append(k);
        }
    }
    return keys;
}

std::unordered_set<std::string> key_set(py::handle keys) {
    std::unordered_set<std::string> out;
    for (py::handle key : keys) out.insert(py::cast<std::string>(key));
    return out;
}

// How many of the loaded rows lie up to `day_end`, when they are in time order; else all of them.
std::size_t rows_through(const std::vector<DayPlan>& days, std::int64_t day_end) {
    std::vector<std::int64_t> times;
    for (const auto& day : days) {
        for (std::size_t r = 0; r < day.grid.rows; ++r) times.push_back(day.grid.ts(r));
    }
    if (std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) != times.end()) return times.size();
    return static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), day_end) - times.begin());
}

// Only the keys the daily pipeline's steps read, and their sources, are derived and kept,
// when its feature step can tell which (`_feature_step_reads`); those it reads only up to the
// run day's end keep only those rows. Gives the keys left out, or none when every key is kept.
py::object keep_only_read(Assembly& a, py::handle feature_params_dict) {
    const py::list keys = map_keys(a);
    py::object reads = calls::feature_step_reads(feature_params_dict, keys);
    if (reads.is_none()) return py::none();
    py::tuple parts(reads);
    const std::unordered_set<std::string> whole = key_set(parts[0]), to_day_end = key_set(parts[1]);
    a.day_end_rows = rows_through(a.days, parts[2].cast<std::int64_t>());
    std::unordered_set<std::string> kept;
    for (auto& plan : a.plans) {
        if (plan.keys.empty()) continue;
        const core::FeedName feed{plan.files.exchange, plan.files.market, "_"};
        plan.selection = core::select_derivation(feed, plan.names, plan.is_trade,
                                                 [&](const std::string& k) { return whole.contains(k); });
        plan.to_day_end = core::select_derivation(feed, plan.names, plan.is_trade, [&](const std::string& k) {
            return !whole.contains(k) && to_day_end.contains(k);
        });
        std::erase_if(plan.keys, [&](const std::string& k) {
            return !plan.selection->kept.contains(k) && !plan.to_day_end->kept.contains(k);
        });
        kept.insert(plan.keys.begin(), plan.keys.end());
        a.cut.insert(plan.to_day_end->kept.begin(), plan.to_day_end->kept.end());
        plan.files.kept_raw = plan.selection->inputs;
        plan.files.kept_raw->insert(plan.to_day_end->inputs.begin(), plan.to_day_end->inputs.end());
    }
    py::list left_out;
    for (py::handle key : keys) {
        if (!kept.contains(py::cast<std::string>(key))) left_out.append(key);
    }
    return left_out;
}

// Tables and their columns, in the order the keys are first produced; their values are
// left for the reads to write, column by column.
void plan_tables(Assembly& a) {
    std::unordered_map<std::string, std::size_t> table_of;
    for (auto& plan : a.plans) {
        for (const auto& key : plan.keys) {
            auto [it, is_new] = table_of.emplace(key, a.tables.size());
            if (is_new) a.tables.push_back(KeyTable{key, 0, 0, {}});
            KeyTable& t = a.tables[it->second];
            plan.table.push_back(it->second);
            plan.first_col.push_back(t.cols);
            t.cols += plan.reads;
        }
    }
    for (const auto& step : a.steps) {
        if (step.symbol.is_none()) continue;
        for (std::size_t table : a.plans[step.feed].table) a.tables[table].symbols.push_back(step.trade_symbol);
    }
    for (const auto& day : a.days) {
        for (std::size_t r = 0; r < day.grid.rows; ++r) a.times.push_back(day.grid.ts(r));
    }
    for (auto& t : a.tables) t.rows = a.cut.contains(t.key) ? a.day_end_rows : a.times.size();
}

constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

// The columns one pass of reads writes: of each planned table, those of some trade symbols,
// in the table's order.
struct MapPart {
    struct Table {
        std::vector<std::size_t> at;       // per planned column: its column here, or kNoColumn
        std::vector<std::size_t> symbols;  // per column here: its position in the trade-symbol list
        std::unique_ptr<double[]> values;
    };
    std::vector<Table> tables;
};

// The part of the map of the trade symbols `member` marks (by position in the trade-symbol list).
MapPart map_part(const Assembly& a, const std::vector<bool>& member) {
    MapPart part;
    for (const auto& t : a.tables) {
        MapPart::Table& p = part.tables.emplace_back();
        p.at.assign(t.cols, kNoColumn);
        for (std::size_t c = 0; c < t.cols; ++c) {
            if (!member[t.symbols[c]]) continue;
            p.at[c] = p.symbols.size();
            p.symbols.push_back(t.symbols[c]);
        }
        p.values.reset(new double[t.rows * p.symbols.size()]);
    }
    return part;
}

// One read: the feed's day files of the symbol, derived straight into its own columns of `part`.
FeedRead read_and_derive(const Assembly& a, const MapPart& part, std::size_t task, const std::string& price_key) {
    const SymbolStep& step = a.steps[a.task_step[task]];
    const FeedPlan& plan = a.plans[step.feed];
    const std::string& symbol = a.read_symbols[task];
    FeedRead read = read_feed(plan.files, symbol, a.days);
    const core::FeedName feed = core::identify_feed(read.names, price_key);
    if (feed.exchange != plan.files.exchange || feed.market != plan.files.market) {
        throw core::DataFailure("ValueError", "day files of " + symbol + " name the market " + feed.exchange + "_" +
                                                  feed.market + " instead of " + plan.files.exchange + "_" +
                                                  plan.files.market);
    }
    const std::unordered_set<std::string> read_names(read.names.begin(), read.names.end());
    const std::vector<const core::DayTable*> days = read.tables();
    // a raw column the read checked and let go is there, though no step copies it
    std::unordered_set<std::string> let_go;
    for (const auto& r : plan.files.let_go()) let_go.insert(plan.files.series_prefix(symbol) + r);
    std::unordered_map<std::string, double*> column_of;
    for (std::size_t k = 0; k < plan.keys.size(); ++k) {
        const MapPart::Table& p = part.tables[plan.table[k]];
        const std::size_t at = p.at[plan.first_col[k] + step.column];
        if (at != kNoColumn) column_of.emplace(plan.keys[k], p.values.get() + a.tables[plan.table[k]].rows * at);
    }
    // each day's columns are copied from where the read left them, joined by the copy itself
    const core::InputLookup input = [&](const std::string& key) -> std::optional<core::ColumnRuns> {
        if (read_names.contains(key)) return core::joined_column(days, key);
        if (let_go.contains(key)) return core::ColumnRuns{};
        return std::nullopt;
    };
    const core::DeriveSink sink = [&](const std::string& key) { return column_of.at(key); };
    const std::span<const std::int64_t> times(a.times);
    // every derived series depends on its own row and those before it alone: the rows up to
    // the day's end are theirs whether or not the later rows are derived
    core::derive_series(feed, plan.names, plan.is_trade, step.multiplier, times, input, sink,
                        plan.selection ? &*plan.selection : nullptr);
    if (plan.to_day_end && !plan.to_day_end->kept.empty()) {
        core::derive_series(feed, plan.names, plan.is_trade, step.multiplier, times.first(a.day_end_rows), input, sink,
                            &*plan.to_day_end);
    }
    read.days = {};
    return read;
}

// Runs the reads `tasks` ahead on the pool into `part`, while `take` takes their results in
// order (the i-th is tasks[i]'s). The pool lives without the interpreter's lock, which its
// readers may wait for.
void run_reads(const Assembly& a, const MapPart& part, const std::vector<std::size_t>& tasks,
               const std::function<void(ReadPool&)>& take) {
    const std::string price_key = price_column();
    without_lock([&] {
        ReadPool pool(tasks.size(), [&](std::size_t i) { return read_and_derive(a, part, tasks[i], price_key); });
        take(pool);
    });
}

// The map's time index, and its rows up to the run day's end.
struct DayIndex {
    py::object whole, to_day_end;
};

DayIndex day_index(const Assembly& a) {
    py::object index = time_index(std::vector<std::int64_t>(a.times), time_index_name());
    return {index, index[py::slice(0, static_cast<py::ssize_t>(a.day_end_rows), 1)]};
}

py::dict build_features_map(const Assembly& a, MapPart& part, const py::list& trade_symbols, const DayIndex& index) {
    py::dict features_map;
    py::object pd = root_global("pd");
    for (std::size_t i = 0; i < a.tables.size(); ++i) {
        const KeyTable& t = a.tables[i];
        MapPart::Table& p = part.tables[i];
        py::list symbols;
        for (std::size_t s : p.symbols) symbols.append(trade_symbols[s]);
        py::object columns = pd.attr("Index")(symbols, py::arg("name") = "symbol");
        features_map[py::str(t.key)] =
            make_dataframe(std::move(p.values), t.rows, p.symbols.size(),
                           t.rows == a.times.size() ? index.whole : index.to_day_end, columns);
    }
    return features_map;
}

// A driver replaced the day reader or the derivation: every (feed, trade symbol) goes
// through the namespace's functions, one after the other, and the series are joined
// column-wise without sorting.
bool reads_replaced() {
    return !own_function("_data", "read_raw_features") || !own_function("_data", "process_raw_features");
}

py::tuple assemble_through_namespace(const DataParams& p, py::list trade_symbols, const NamesMap& names,
                                     const py::list& dates, py::object data_issues) {
    py::dict collection;
    std::size_t position = 0;
    for (py::handle feed : p.feeds) {
        const FeedKeys keys = feed_keys(feed, position++);
        py::object exchange = keys.exchange, market = keys.market, is_trade = keys.is_trade;
        for (py::handle trade_symbol : trade_symbols) {
            std::optional<py::tuple> resolved = resolve_symbol(trade_symbol, is_trade, names, data_issues);
            if (!resolved) continue;
            data_issues = (*resolved)[2];
            if ((*resolved)[0].is_none() || !is_truthy((*resolved)[0])) continue;
            py::tuple raw = calls::read_raw_features(p.data_dir, p.sources, py::bool_(p.combined), exchange, market,
                                                     (*resolved)[0], dates, data_issues);
            data_issues = raw[1];
            py::object derived = calls::process_raw_features(raw[0], is_trade, (*resolved)[1]);
            for (py::handle item : derived.attr("items")()) {
                py::object key = item[py::int_(0)];
                if (!collection.contains(key)) collection[key] = py::list();
                collection[key].cast<py::list>().append(item[py::int_(1)].attr("rename")(trade_symbol));
            }
        }
    }
    py::dict features_map;
    py::object concat = root_global("pd").attr("concat");
    for (auto item : collection) {
        py::object table = concat(item.second, py::arg("axis") = 1, py::arg("sort") = false);
        table.attr("columns").attr("name") = "symbol";
        features_map[item.first] = table;
    }
    return py::make_tuple(features_map, data_issues);
}

// A date's read, planned before any file is read (its symbols resolved, its tables laid out):
// run whole, or by groups of the price table's symbols, each read's records then kept until
// every group is read and recorded as a whole read records them.
struct PlannedRead {
    Assembly a;
    py::list trade_symbols;
    py::object data_issues;
    py::object left_out = py::none();
    std::optional<py::object> replaced;  // the whole map, where a driver's functions read it
    std::optional<DayIndex> index;
    std::vector<std::optional<ReadIssues>> records;  // per read, once a group read it
};

// With `feature_params_dict` (the daily pipeline's), only what its steps read is planned, and
// `left_out` names the keys left out (none when all are kept).
std::shared_ptr<PlannedRead> plan_read(py::handle data_params_dict, std::optional<py::handle> feature_params_dict) {
    auto r = std::make_shared<PlannedRead>();
    const DataParams p = read_params(data_params_dict);
    py::tuple trade_em = calls::get_trade_exchange_market(p.feeds);
    py::object exchange = trade_em[0], market = trade_em[1];
    NamesMap names;
    std::optional<std::string> unread = guarded([&] {
        names.map = calls::read_symbol_names_map(p.data_dir, exchange, p.mapping);
        names.place = names_map_place(p.mapping, names_map_path(p.data_dir, exchange));
    });
    py::tuple dynamic = calls::get_dynamic_symbols(p.dynamic_rule, p.data_dir, p.date, exchange, market);
    r->data_issues = dynamic[1];
    r->trade_symbols = calls::get_trade_symbols(p.static_symbols, dynamic[0], p.symbol_mode);
    if (unread) {
        // the map serves every symbol of the date: without it none is read
        const std::string path = names_map_path(p.data_dir, exchange).cast<std::string>();
        const std::string named = unread->find(path) == std::string::npos ? " (the names map '" + path + "')" : "";
        append_issue(r->data_issues, py::str("all_symbols"), py::make_tuple(0, 0, 0),
                     *unread + named + ": no symbol is read on this date");
        r->trade_symbols = py::list();
    }

    const py::list dates = loaded_dates(p);
    if (reads_replaced()) {
        py::tuple whole = assemble_through_namespace(p, r->trade_symbols, names, dates, r->data_issues);
        r->replaced = whole[0];
        r->data_issues = whole[1];
        return r;
    }
    Assembly& a = r->a;
    plan_reads(p, r->trade_symbols, names, a);
    a.days = day_plans(dates);
    if (feature_params_dict) r->left_out = keep_only_read(a, *feature_params_dict);
    plan_tables(a);
    r->records.resize(a.task_step.size());
    return r;
}

const DayIndex& index_of(PlannedRead& r) {
    if (!r.index) r.index = day_index(r.a);
    return *r.index;
}

// The whole map, every read's records in data_issues in the order of the steps.
py::object read_whole(PlannedRead& r) {
    if (r.replaced) return std::exchange(*r.replaced, py::none());
    const Assembly& a = r.a;
    MapPart part = map_part(a, std::vector<bool>(r.trade_symbols.size(), true));
    std::vector<std::size_t> every(a.task_step.size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    run_reads(a, part, every, [&](ReadPool& pool) {
        for (const auto& step : a.steps) {
            const bool read_here = with_lock([&] {
                replay_issues(r.data_issues, step.symbol_issues);
                return !step.symbol.is_none();
            });
            if (!read_here) continue;
            const FeedRead read = pool.take(step.task);
            with_lock([&] { record_issues(r.data_issues, step.symbol, a.days, read.issues); });
        }
    });
    return build_features_map(a, part, r.trade_symbols, index_of(r));
}

// Runs the reads `tasks` into `part`, keeping each one's records.
void read_kept(PlannedRead& r, const MapPart& part, const std::vector<std::size_t>& tasks) {
    run_reads(r.a, part, tasks, [&](ReadPool& pool) {
        for (std::size_t i = 0; i < tasks.size(); ++i) r.records[tasks[i]] = std::move(pool.take(i).issues);
    });
}

// The table of the price series, where the plan has one.
const KeyTable* price_table(const Assembly& a) {
    const auto price =
        std::find_if(a.tables.begin(), a.tables.end(), [](const KeyTable& t) { return t.key == "price"; });
    return price == a.tables.end() ? nullptr : &*price;
}

// The map of the price table's symbols [first, stop), which price_symbols allows.
py::dict read_group(PlannedRead& r, std::size_t first, std::size_t stop) {
    const Assembly& a = r.a;
    const KeyTable* price = price_table(a);
    if (price == nullptr || first > stop || stop > price->cols)
        throw py::value_error("no group of the price table's symbols from " + std::to_string(first) + " to " +
                              std::to_string(stop));
    std::vector<bool> member(r.trade_symbols.size(), false);
    for (std::size_t c = first; c < stop; ++c) member[price->symbols[c]] = true;
    std::vector<std::size_t> tasks;
    for (std::size_t t = 0; t < a.task_step.size(); ++t) {
        if (member[a.steps[a.task_step[t]].trade_symbol]) tasks.push_back(t);
    }
    MapPart part = map_part(a, member);
    read_kept(r, part, tasks);
    return build_features_map(a, part, r.trade_symbols, index_of(r));
}

// Once every group is read: every read's records in data_issues as a whole read records them. The
// reads of no group's symbol (of a feed none of whose series the steps read) are read here.
void record_group_reads(PlannedRead& r) {
    std::vector<std::size_t> unread;
    for (std::size_t t = 0; t < r.records.size(); ++t) {
        if (!r.records[t]) unread.push_back(t);
    }
    if (!unread.empty()) read_kept(r, map_part(r.a, std::vector<bool>(r.trade_symbols.size(), false)), unread);
    for (const auto& step : r.a.steps) {
        replay_issues(r.data_issues, step.symbol_issues);
        if (!step.symbol.is_none()) record_issues(r.data_issues, step.symbol, r.a.days, *r.records[step.task]);
    }
}

bool unique_labels(const py::list& labels) {
    return is_truthy(root_global("pd").attr("Index")(labels).attr("is_unique"));
}

// The price table's symbols, when every table's columns are some of them, each once, so that
// groups of them share out every table's columns; none otherwise.
py::object price_symbols(const PlannedRead& r) {
    if (r.replaced) return py::none();
    const KeyTable* price = price_table(r.a);
    if (price == nullptr) return py::none();
    const std::unordered_set<std::size_t> in_price(price->symbols.begin(), price->symbols.end());
    const auto labels = [&](const KeyTable& t) {
        py::list out;
        for (std::size_t s : t.symbols) out.append(r.trade_symbols[s]);
        return out;
    };
    for (const auto& t : r.a.tables) {
        if (!std::all_of(t.symbols.begin(), t.symbols.end(), [&](std::size_t s) { return in_price.contains(s); }) ||
            !unique_labels(labels(t)))
            return py::none();
    }
    return labels(*price);
}

}  // namespace

py::tuple read_data_to_features_map(py::handle data_params_dict) {
    const std::shared_ptr<PlannedRead> r = plan_read(data_params_dict, std::nullopt);
    py::object map = read_whole(*r);
    return py::make_tuple(map, r->data_issues);
}

py::tuple read_features_map_for_steps(py::handle data_params_dict, py::handle feature_params_dict) {
    const std::shared_ptr<PlannedRead> r = plan_read(data_params_dict, feature_params_dict);
    py::object map = read_whole(*r);
    return py::make_tuple(map, r->data_issues, r->left_out);
}

py::tuple plan_reads_for_steps(py::handle data_params_dict, py::handle feature_params_dict) {
    const std::shared_ptr<PlannedRead> r = plan_read(data_params_dict, feature_params_dict);
    py::cpp_function read(
        [r](py::object first, py::object stop) -> py::object {
            if (first.is_none()) return read_whole(*r);
            return read_group(*r, first.cast<std::size_t>(), stop.cast<std::size_t>());
        },
        py::arg("first") = py::none(), py::arg("stop") = py::none());
    py::cpp_function record([r] { record_group_reads(*r); });
    return py::make_tuple(read, record, r->data_issues, r->left_out, price_symbols(*r));
}

// Every feed's keys planned as a read plans them, each table with the loaded days' rows and no column.
py::dict features_map_without_symbols(py::handle data_params_dict) {
    const DataParams p = read_params(data_params_dict);
    Assembly a;
    std::size_t position = 0;
    for (py::handle feed : p.feeds) {
        const FeedKeys keys = feed_keys(feed, position++);
        FeedPlan plan = feed_plan(p, keys.exchange, keys.market, keys.is_trade);
        plan_keys(plan, keys.market);
        a.plans.push_back(std::move(plan));
    }
    a.days = day_plans(loaded_dates(p));
    plan_tables(a);
    MapPart part = map_part(a, {});
    return build_features_map(a, part, py::list(), day_index(a));
}

}  // namespace rq::bind::data
