// Body of the `data` component: its imports, namespace bindings and definitions, and the
// flow of each call; conversion lives in convert.cpp.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/constants.h"
#include "bind/data/convert.h"
#include "bind/data/data.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "bind/shapes.h"
#include "bind/unexpected.h"
#include "core/common/numeric.h"

#include <pybind11/stl.h>

#include <unordered_map>

namespace rq::bind {

namespace {

using namespace rq::bind::data;
namespace core = rq::core::data;

// Reads the flag of every feed, even after a trade feed is found, so a bad is_trade in a later
// feed still raises. `position` counts all feeds while `trade_position` keeps the trade feed's
// place: with a reference feed first and the trade feed second it is 1, and errors about a lacking
// exchange or market then name that feed.
py::tuple get_trade_exchange_market(py::handle feeds) {
    py::list trade;
    std::size_t position = 0, trade_position = 0;
    for (py::handle feed : feeds) {
        if (flag_setting(param_value(feed, "is_trade", feed_name(position)), "is_trade of " + feed_name(position))) {
            trade.append(feed);
            trade_position = position;
        }
        ++position;
    }
    // Refuses no trade feed as well as several; only past this check do trade[0] and
    // trade_position speak of the same single feed.
    if (trade.size() != 1) throw std::invalid_argument("only support one trade feed");
    const std::string name = feed_name(trade_position);
    return py::make_tuple(param_value(trade[0], "exchange", name), param_value(trade[0], "market", name));
}

py::object read_symbol_names_map(py::object data_dir, py::object exchange, py::object mapping) {
    const py::str path = names_map_path(data_dir, exchange);
    return names_map_member(open_json(path), mapping, path);
}

// For data_dir "d", day "20240102" and exchange "ex" this gives
// d/meta_info/20240102/ex_20240102.json. folder_text refuses an empty data_dir, which would
// otherwise turn the path into /meta_info/... in the root folder.
py::str turnovers_path(py::handle data_dir, py::handle day, py::handle exchange) {
    return py::str(folder_text(data_dir, "data_dir") + py::str("/meta_info/") + py::str(day) + py::str("/") +
                   py::str(exchange) + py::str("_") + py::str(day) + py::str(".json"));
}

// Subtracts on the parsed date, not on its digits, so month and year ends roll over: 20240301
// gives "20240229". The ranking for a date thus rests on the turnovers file of the day before.
py::str turnovers_day(py::handle date) {
    return parse_date(date).attr("__sub__")(day_span(py::int_(1))).attr("strftime")("%Y%m%d");
}

// Returns the pair (table indexed by symbol, issues). A failure that `guarded` turns into text
// does not raise: the table is then None and the text becomes an issue, so a caller must test for
// None before ranking.
py::tuple read_meta_info(py::object data_dir, py::object date, py::object exchange, py::object market) {
    py::object meta_info = py::none();
    std::vector<std::string> unranked;
    // The steps hand their results out through the captured variables. The path, the JSON keys and
    // the records are all read inside, so that a lacking file or market is met here rather than in
    // the caller.
    std::optional<std::string> failure = guarded([&] {
        const py::str path = turnovers_path(data_dir, turnovers_day(date), exchange);
        py::object records = open_json(path)["symbols_info"][market];
        for (py::handle symbol : check_turnover_records(records, path)) {
            // ranked last, as a symbol without a turnover is, but a NaN is no turnover the file meant
            unranked.push_back("InvalidTurnoverWarning: the turnovers file '" + path.cast<std::string>() + "' gives " +
                               py::repr(symbol).cast<std::string>() + " the turnover NaN: it is ranked last");
        }
        // Assigned last, once every step before has passed. The symbols become the index because
        // get_dynamic_symbols takes its answer from the index of the sorted table.
        meta_info = root_global("pd").attr("DataFrame")(records).attr("set_index")("symbol");
    });
    py::dict issues;
    // On failure the NaN warnings already gathered are left out: they say a symbol is ranked last,
    // and without a table nothing is ranked.
    if (failure) {
        meta_info = py::none();
        // Filed under the setting's name instead of a symbol's, since the file concerns the whole
        // ranking.
        append_issue(issues, py::str("dynamic_symbols"), py::make_tuple(0, 0, 0), *failure);
    } else {
        for (const auto& message : unranked)
            append_issue(issues, py::str("dynamic_symbols"), py::make_tuple(0, 0, 0), message);
    }
    return py::make_tuple(meta_info, issues);
}

// Returns the pair (symbols by falling turnover, issues). Both keys are read before the rule is
// looked at, so a dictionary without "count" raises KeyError even where no rule is given.
py::tuple get_dynamic_symbols(py::handle dynamic_symbols, py::object data_dir, py::object date, py::object exchange,
                              py::object market) {
    py::object rule = param_value(dynamic_symbols, "rule", "dynamic_symbols");
    py::object count = param_value(dynamic_symbols, "count", "dynamic_symbols");
    // Without a rule no turnovers file is opened, and the issues stay empty.
    if (!is_given(rule, "rule in dynamic_symbols")) return py::make_tuple(py::list(), py::dict());
    py::tuple read = calls::read_meta_info(data_dir, date, exchange, market);
    py::object meta_info = read[0], issues = read[1];
    // The read failed and its issue says why: the empty list lets the caller go on with the static
    // symbols. This comes before the rule's name is checked, so an unknown rule raises only once a
    // table was read.
    if (meta_info.is_none()) return py::make_tuple(py::list(), issues);
    if (!rule.equal(py::str("top_turnover"))) throw std::invalid_argument("only support top_turnover");
    // pandas sorts NaN last in either direction, which the NaN warning of read_meta_info relies
    // on. With turnovers A 5, B NaN, C 9 and a count of 2 the result is C, A; a count above the
    // number of rows gives them all.
    py::object top = meta_info.attr("sort_values")("turnover", py::arg("ascending") = false)
                         .attr("head")(dynamic_count(count, "dynamic_symbols"));
    return py::make_tuple(py::list(top.attr("index")), issues);
}

// With static A, B and dynamic B, C, "any" gives A, B, C and "all" gives B; an empty dynamic list
// therefore empties "all". Sets drop duplicates but have no dependable order, so the result is
// sorted to be the same in every run.
py::list get_trade_symbols(py::handle static_symbols, py::handle dynamic_symbols, py::object symbol_mode) {
    py::set a(py::reinterpret_borrow<py::object>(static_symbols)),
        b(py::reinterpret_borrow<py::object>(dynamic_symbols));
    py::object joined;
    if (symbol_mode.equal(py::str("any"))) {
        joined = a.attr("union")(b);
    } else if (symbol_mode.equal(py::str("all"))) {
        joined = a.attr("intersection")(b);
    } else {
        throw std::invalid_argument("only support any and all");
    }
    return builtin("sorted")(joined);
}

// A day file names its columns exchange_market_symbol.column, so a symbol holding "_" or "."
// would be cut in the wrong place there. Such a symbol is recorded under the trade symbol, as
// a delisting is, and not read. `which` is "Trade" or "Ref".
bool is_readable_symbol(py::handle symbol, const char* which, py::handle trade_symbol, py::handle data_issues) {
    // The message names the first separator met: for "A.B_C" it is the dot.
    const std::string text = py::str(symbol);
    const std::size_t at = text.find_first_of("_.");
    if (at == std::string::npos) return true;
    append_issue(data_issues, trade_symbol, py::make_tuple(0, 1, 0),
                 std::string("SymbolNameWarning: ") + which + " symbol " + py::repr(symbol).cast<std::string>() +
                     " holds '" + text[at] +
                     "', which the day files' column names use between exchange, market and symbol; it is not read");
    return false;
}

// The trade symbol less its reference symbol, read by the host's int() (1000XYZUSDT less XYZUSDT:
// 1000); a remainder that is no whole number is refused naming both symbols.
py::object symbol_multiplier(py::handle trade_symbol, py::handle value) {
    // Where the reference symbol does not occur in the trade symbol, nothing is removed, and int()
    // then meets the whole trade symbol and refuses it unless it reads as a number.
    py::object rest = trade_symbol.attr("replace")(value, "");
    try {
        return builtin("int")(rest);
    } catch (py::error_already_set& e) {
        // Only int()'s ValueError is replaced by the message below; another error goes on as it
        // is.
        pass_unhandled(e, PyExc_ValueError);
    }
    throw py::value_error("the names map gives " + py::repr(trade_symbol).cast<std::string>() +
                          " the reference symbol " + py::repr(value).cast<std::string>() + ", and " +
                          py::repr(trade_symbol).cast<std::string>() + " less it leaves " +
                          py::repr(rest).cast<std::string>() +
                          ", no whole number: a reference symbol other than the trade symbol is the trade symbol "
                          "less a leading multiplier ('1000XYZUSDT': 'XYZUSDT')");
}

// Returns (symbol to read or None, multiplier, data_issues); None means this feed reads nothing
// for the trade symbol. The order of the tests matters: "NULL" stops both kinds of feed, an empty
// entry stops only the reference feed, and the multiplier is worked out only for a reference
// symbol that differs from the trade symbol. In every other case it is 1.
py::tuple get_symbol(py::object trade_symbol, py::handle is_trade, py::handle symbol_names_map,
                     py::object data_issues) {
    py::object value = symbol_names_map[trade_symbol];
    check_names_entry(trade_symbol, value);
    // Read before the first return, so that a bad is_trade raises whatever the map's entry says.
    const bool trade = flag_setting(is_trade, "is_trade");
    if (value.equal(py::str("NULL"))) {
        append_issue(data_issues, trade_symbol, py::make_tuple(0, 1, 0),
                     "SymbolDelistedWarning: Trade symbol is delisted");
        return py::make_tuple(py::none(), 1, data_issues);
    }
    // Tested for a reference feed too, so a trade symbol that cannot be read is dropped on both
    // sides, not just on the trade side.
    if (!is_readable_symbol(trade_symbol, "Trade", trade_symbol, data_issues)) {
        return py::make_tuple(py::none(), 1, data_issues);
    }
    if (value.equal(py::str(""))) {
        append_issue(data_issues, trade_symbol, py::make_tuple(0, 1, 0),
                     "SymbolDelistedWarning: Ref symbol is delisted");
        return py::make_tuple(trade ? trade_symbol : py::none(), 1, data_issues);
    }
    if (trade) return py::make_tuple(trade_symbol, 1, data_issues);
    if (!is_readable_symbol(value, "Ref", trade_symbol, data_issues)) return py::make_tuple(py::none(), 1, data_issues);
    // Must come before symbol_multiplier: a symbol less itself leaves "", which int() refuses.
    if (value.equal(trade_symbol)) return py::make_tuple(value, 1, data_issues);
    return py::make_tuple(value, symbol_multiplier(trade_symbol, value), data_issues);
}

// Stands for a day without data: one row per step of the day's grid, with every raw feature of the
// market NaN under its exchange_market_symbol.feature name.
py::object create_empty_dataframe(py::object date, py::object exchange, py::object market, py::object symbol) {
    const core::DayGrid grid = grid_of(date);
    std::vector<std::string> names;
    const std::string prefix = py::str(exchange).cast<std::string>() + "_" + py::str(market).cast<std::string>() + "_" +
                               py::str(symbol).cast<std::string>() + ".";
    for (py::handle r : constants().attr("get_raw_features")(market))
        names.push_back(prefix + py::str(r).cast<std::string>());
    std::vector<std::int64_t> ts(grid.rows);
    for (std::size_t r = 0; r < grid.rows; ++r) ts[r] = grid.ts(r);
    // Every cell holds the same NaN, so the order of rows and columns in the flat buffer makes no
    // difference here.
    py::object df = make_dataframe(std::vector<double>(grid.rows * names.size(), rq::core::common::kNaN), grid.rows,
                                   names.size(), root_global("pd").attr("RangeIndex")(grid.rows), py::cast(names));
    // The times go in as an int64 column of their own, since a double holds integers exactly only
    // up to 2^53, which nanosecond times exceed.
    df.attr("insert")(0, time_index_name(), owned_array(std::move(ts)));
    return df;
}

// Works in three stages: the Python arguments become C++ values, the files are read and joined
// without the interpreter's lock, and the results become Python objects once the lock is back.
py::tuple read_raw_features(py::handle data_dir, py::handle sources, py::handle is_sources_combined,
                            py::handle exchange, py::handle market, py::handle symbol, py::handle dates,
                            py::object data_issues) {
    const FeedFiles files =
        feed_files(data_dir, sources, flag_setting(is_sources_combined, "is_sources_combined"), exchange, market);
    const std::vector<DayPlan> days = day_plans(dates);
    // Converted here because the block below runs without the lock and must touch no Python
    // object.
    const std::string symbol_text = py::str(symbol);
    core::RawSeries raw;
    const FeedRead read = without_lock([&] {
        FeedRead r = read_feed(files, symbol_text, days);
        // Joined while `r`, which owns the tables, is still alive, and within the block so that
        // this work too holds no lock.
        raw = core::join_days(r.tables());
        return r;
    });
    record_issues(data_issues, symbol, days, read.issues);
    // Takes over the buffer of raw.ts, which must not be read afterwards; all the series below
    // share this one index.
    py::object index = time_index(std::move(raw.ts), time_index_name());
    py::dict out;
    for (std::size_t c = 0; c < raw.names.size(); ++c) {
        py::str name(raw.names[c]);
        out[name] = make_series(std::move(raw.columns[c]), index, name);
    }
    return py::make_tuple(out, data_issues);
}

// The result has one value per row of the input and keeps its index and name, so it can take the
// input's place.
py::object calculate_funding_time(py::handle raw_funding_time, py::handle is_non_interval) {
    py::object index = raw_funding_time.attr("index");
    std::vector<std::int64_t> ts = index_as_int64(index);
    HeldView next = single_column(raw_funding_time, ts.size(), "raw_funding_time");
    std::vector<double> out(ts.size());
    core::funding_time(next.data, ts, flag_setting(is_non_interval, "is_non_interval"), out.data());
    return make_series(std::move(out), index, raw_funding_time.attr("name"));
}

// The feed is recognised from the map's keys, then core::derive_series does the work through two
// callbacks: `lookup` hands it input columns and `sink` gives it output buffers. The price series
// sets the index and the length for every input and output.
py::dict process_raw_features(py::handle raw_features_map, py::handle is_trade, py::handle multiplier) {
    const double scale = real_number(multiplier, "multiplier");
    std::vector<std::string> keys;
    for (py::handle k : raw_features_map) keys.push_back(py::str(k));
    const std::string price_key = price_column();
    const core::FeedName feed = core::identify_feed(keys, price_key);
    const bool trade = flag_setting(is_trade, "is_trade");
    const core::DeriveNames names = derive_names(py::str(feed.market), trade);

    const std::string price_input = feed.exchange + "_" + feed.market + "_" + feed.symbol + "." + price_key;
    py::object price_series = raw_features_map[py::str(price_input)];
    py::object index = price_series.attr("index");
    const std::vector<std::int64_t> ts = index_as_int64(index);
    // Columns are converted once, at their first lookup, and stay held here until the derivation
    // is over, as the runs given to core point into them.
    std::unordered_map<std::string, HeldView> views;
    std::unordered_map<std::string, py::object> source_names;
    auto lookup = [&](const std::string& key) -> std::optional<core::ColumnRuns> {
        auto it = views.find(key);
        if (it == views.end()) {
            // The test answers 1 for present, 0 for absent and -1 for an error. An absent column
            // is reported to core as none, while an error is raised.
            if (PySequence_Contains(raw_features_map.ptr(), py::str(key).ptr()) != 1) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return std::nullopt;
            }
            py::object series = raw_features_map[py::str(key)];
            HeldView view = single_column(series, ts.size(), "series " + key);
            // Noted for the end of the function, where each derived series takes the name of its
            // source; `at` throws there if a source was never looked up.
            source_names[key] = series.attr("name");
            it = views.emplace(key, std::move(view)).first;
        }
        return core::ColumnRuns{{it->second.data, ts.size()}};
    };
    std::unordered_map<std::string, std::vector<double>> buffers;
    // Gives a zeroed buffer of one value per row. The pointer stays good while further keys are
    // added, since an unordered_map does not move its elements; asking again for the same key
    // zeroes the same buffer.
    auto sink = [&](const std::string& key) { return buffers[key].assign(ts.size(), 0.0), buffers[key].data(); };
    const std::vector<core::DerivedKey> derived = core::derive_series(feed, names, trade, scale, ts, lookup, sink);
    py::dict out;
    for (const auto& k : derived)
        out[py::str(k.key)] = make_series(std::move(buffers[k.key]), index, source_names.at(k.source));
    return out;
}

}  // namespace

void body_data(Body& body) {
    body.import_module("json", "json");
    body.import_module("np", "numpy");
    // root_global("pd") in the functions above asks for pandas by this alias, so the two must
    // change together.
    body.import_module("pd", "pandas");
    body.bind_namespace("data");
    body.bind_namespace("tools");

    register_translators();
    // The text carries the parameter names a Python caller sees; keep them in the order of the C++
    // function's parameters when either changes.
    body.def("get_trade_exchange_market(feeds)", get_trade_exchange_market);
    body.def("read_symbol_names_map(data_dir, exchange, mapping)", read_symbol_names_map);
    body.def("read_meta_info(data_dir, date, exchange, market)", read_meta_info);
    body.def("get_dynamic_symbols(dynamic_symbols, data_dir, date, exchange, market)", get_dynamic_symbols);
    body.def("get_trade_symbols(static_symbols, dynamic_symbols, symbol_mode)", get_trade_symbols);
    body.def("get_symbol(trade_symbol, is_trade, symbol_names_map, data_issues)", get_symbol);
    body.def("create_empty_dataframe(date, exchange, market, symbol)", create_empty_dataframe);
    body.def("read_raw_features(data_dir, sources, is_sources_combined, exchange, market, symbol, dates, data_issues)",
             read_raw_features);
    body.def("calculate_funding_time(raw_funding_time, is_non_interval)", calculate_funding_time);
    body.def("process_raw_features(raw_features_map, is_trade, multiplier)", process_raw_features);
    body.def("read_data_to_features_map(data_params_dict)", read_data_to_features_map);
    // Private, at the root: the dataset run checks the symbols with it before its first task.
    Body root("");
    root.def("_check_data_symbols(data_params_dict)", check_symbol_names);
    // and the daily pipeline reads only what its steps read with it
    root.def("_read_features_map_for_steps(data_params_dict, feature_params_dict)", read_features_map_for_steps);
    // or plans it, to read it by groups of symbols
    root.def("_plan_reads_for_steps(data_params_dict, feature_params_dict)", plan_reads_for_steps);
    // and goes on with this from a date that read no symbol
    root.def("_features_map_without_symbols(data_params_dict)", features_map_without_symbols);
    // and a run lets go of the day files kept parsed for its later dates
    root.def("_forget_day_reads()", forget_day_reads);
    // and what it keeps, for the tests
    root.def("_kept_day_bytes()", kept_day_bytes);
    define_long_table(body, root);
}

}  // namespace rq::bind
