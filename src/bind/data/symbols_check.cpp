// The symbols of a dataset run, judged before its first task: a market-data folder that does not
// exist, is no folder or holds no names map, a trade feed's exchange whose names map it lacks, a
// run that can read no symbol, a mapping naming a map the names map's file lacks, and a static
// symbol the names map does not list. Each would otherwise cost every date, each recording the
// same.
#include "bind/calls.h"
#include "bind/constants.h"
#include "bind/data/convert.h"
#include "bind/data/data.h"
#include "bind/own.h"
#include "bind/shapes.h"
#include "bind/unexpected.h"
#include "core/common/text.h"
#include "core/files/held_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace rq::bind::data {

namespace {

constexpr const char* kDataParams = "data_params_dict";

// A missing key, or a names map that cannot be read, is left to the task, whose own error
// names it.
bool holds_keys(py::handle d, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (!d.contains(key)) return false;
    }
    return true;
}

bool has_dynamic_rule(py::handle dynamic_symbols) {
    return py::isinstance<py::dict>(dynamic_symbols) && dynamic_symbols.contains("rule") &&
           is_given(dynamic_symbols["rule"], "rule in dynamic_symbols of data_params_dict");
}

// Exactly one feed of `feeds` is marked the trade feed, whose symbols are the run's: another count
// fails every date in its first step. A feed without is_trade is left to the task, whose lookup
// names it.
void check_trade_feed(py::handle feeds) {
    std::vector<std::string> trade;
    std::size_t position = 0;
    for (py::handle feed : feeds) {
        if (!feed.contains("is_trade")) return;
        if (flag_setting(feed["is_trade"], "is_trade of " + feed_name(position) + " in data_params_dict")) {
            const bool named = feed.contains("exchange") && feed.contains("market");
            trade.push_back(named ? py::str(feed["exchange"]).cast<std::string>() + "_" +
                                        py::str(feed["market"]).cast<std::string>()
                                  : feed_name(position));
        }
        ++position;
    }
    if (trade.size() == 1) return;
    const std::string held = trade.empty() ? "no trade feed (no feed's is_trade is true)"
                                           : std::to_string(trade.size()) + " trade feeds (is_trade true), " +
                                                 core::common::listed_with_and(trade);
    throw py::value_error("feeds in " + std::string(kDataParams) + " holds " + held + ": only support one trade feed");
}

void check_some_symbol(py::handle static_symbols, py::handle dynamic_symbols, py::handle symbol_mode) {
    if (has_dynamic_rule(dynamic_symbols)) return;
    if (py::len(static_symbols) == 0) {
        throw py::value_error(
            "static_symbols in data_params_dict is empty, and dynamic_symbols names no rule, so the "
            "run has no symbol to read: give static_symbols a symbol, or dynamic_symbols a rule");
    }
    if (py::str("all").equal(symbol_mode)) {
        throw py::value_error(
            "symbol_mode 'all' in data_params_dict keeps the symbols that static_symbols and "
            "dynamic_symbols both give, and dynamic_symbols names no rule, so the run has no symbol "
            "to read: set symbol_mode to 'any', or give dynamic_symbols a rule");
    }
}

// `mapping` names a map the names map's file holds: a readable file without it is refused before
// any task, naming the maps it holds. A file that cannot be read is each date's record.
void check_mapping(py::handle d) {
    if (!own_function("_data", "read_symbol_names_map")) return;
    py::object parsed;
    py::str path;
    std::optional<std::string> unread = guarded([&] {
        path = names_map_path(d["data_dir"], calls::get_trade_exchange_market(d["feeds"])[0]);
        parsed = open_json(path);
    });
    if (unread || !py::isinstance<py::dict>(parsed)) return;
    if (!parsed.contains(py::str(d["mapping"]) + py::str("_symbol_map"))) names_map_member(parsed, d["mapping"], path);
}

// What a look at `path` (links followed) found: 0 and the entry's mode, or the error number.
struct Look {
    int error = 0;
    mode_t mode = 0;
};

Look look_at(const py::str& path) {
    struct stat st{};
    if (::stat(fs_bytes(path).c_str(), &st) != 0) return {errno, 0};
    return {0, st.st_mode};
}

bool is_missing(const Look& look) { return look.error == ENOENT || look.error == ENOTDIR; }

[[noreturn]] void refuse_folder(PyObject* kind, const std::string& message) {
    PyErr_SetString(kind, message.c_str());
    throw py::error_already_set();
}

// The exchanges whose names maps the market-data folder `folder` holds, each in quotes and in
// order ('Binance' of meta_info/overall/Binance_overall.json); none where there is no such folder
// to read.
std::vector<std::string> mapped_exchanges(const py::str& folder) {
    const std::string suffix = kNamesMapSuffix;
    std::vector<std::string> names;
    try {
        const auto overall = rq::core::files::open_folder_to_read(fs_bytes(folder) + "/" + kNamesMapFolder);
        for (const rq::core::files::Entry& entry : rq::core::files::entries_of(overall)) {
            const std::string& name = entry.name;
            if (name.starts_with('.') || name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
            names.push_back(name.substr(0, name.size() - suffix.size()));
        }
    } catch (const std::exception&) {
        return {};
    }
    std::ranges::sort(names);
    std::vector<std::string> shown;
    for (const std::string& name : names) shown.push_back(py::repr(shown_text(fs_text(name))).cast<std::string>());
    return shown;
}

// data_dir, when the library's own names map reader reads it: a folder that does not exist, is
// no folder or holds no names map of the trade exchange would leave every date without a symbol.
// A look the system refuses (no right to search) is left to the tasks, whose reads record it.
void check_data_folder(py::handle d) {
    if (!own_function("_data", "read_symbol_names_map")) return;
    py::object exchange;
    if (guarded([&] { exchange = calls::get_trade_exchange_market(d["feeds"])[0]; })) return;  // the task names it
    const py::str folder = folder_text(d["data_dir"], "data_dir");
    const std::string named =
        "data_dir in " + std::string(kDataParams) + " is '" + shown_text(folder).cast<std::string>() + "', which ";
    const std::string map_name = "meta_info/overall/" + py::str(exchange).cast<std::string>() + "_overall.json";
    const std::string wanted = ": give the market-data folder, which holds the names map " + map_name;
    const Look at_folder = look_at(folder);
    if (is_missing(at_folder)) refuse_folder(PyExc_FileNotFoundError, named + "does not exist" + wanted);
    if (at_folder.error != 0) return;
    if (!S_ISDIR(at_folder.mode)) refuse_folder(PyExc_NotADirectoryError, named + "is no folder" + wanted);
    const py::str map_path = names_map_path(folder, exchange);
    if (!is_missing(look_at(map_path))) return;
    const std::string missing = "'" + shown_text(map_path).cast<std::string>() + "' does not exist";
    const std::vector<std::string> mapped = mapped_exchanges(folder);
    if (mapped.empty()) refuse_folder(PyExc_FileNotFoundError, named + "holds no names map: " + missing);
    // a market-data folder: the exchange is misspelt, or its map was never added
    refuse_folder(PyExc_FileNotFoundError,
                  "the trade feed's exchange in feeds in " + std::string(kDataParams) + " is " +
                      py::repr(py::str(exchange)).cast<std::string>() + ", which has no names map in data_dir '" +
                      shown_text(folder).cast<std::string>() + "': " + missing +
                      "; the folder holds the names maps of " + rq::core::common::listed_with_and(mapped));
}

// The names in the folder `path` (links followed) that `keep` takes, sorted; none where it cannot
// be read.
template <class Keep>
std::vector<std::string> names_in(const std::string& path, Keep keep) {
    std::vector<std::string> names;
    try {
        const auto folder = rq::core::files::open_folder_to_read(path);
        for (const rq::core::files::Entry& entry : rq::core::files::entries_of(folder)) {
            if (keep(entry.name)) names.push_back(entry.name);
        }
    } catch (const std::exception&) {
        return {};
    }
    std::ranges::sort(names);
    return names;
}

bool is_folder(const std::string& path) {
    const Look look = look_at(fs_text(path));
    return look.error == 0 && S_ISDIR(look.mode);
}

// Each name as a message shows it: in quotes, undecodable bytes as their escapes.
std::string quoted_list(const std::vector<std::string>& names) {
    std::vector<std::string> shown;
    for (const std::string& name : names) shown.push_back(py::repr(shown_text(fs_text(name))).cast<std::string>());
    return rq::core::common::listed_with_and(shown);
}

// The source folders of `sources` that data_dir holds, as file-system paths. None of them a folder
// leaves every symbol of every date without a day file: refused where data_dir holds source
// folders at all (beside the names maps' meta_info), naming those. A folder holding only the names
// maps is left to the tasks, whose reads record each missing file.
std::vector<std::string> check_sources(const std::string& folder, py::handle sources) {
    std::vector<std::string> found;
    for (py::handle source : sources) {
        const std::string path = folder + "/" + fs_bytes(source);
        if (is_folder(path)) found.push_back(path);
    }
    if (!found.empty()) return found;
    const std::string names_maps = std::string(kNamesMapFolder).substr(0, std::string(kNamesMapFolder).find('/'));
    const std::vector<std::string> held = names_in(folder, [&](const std::string& name) {
        return !name.starts_with('.') && name != names_maps && is_folder(folder + "/" + name);
    });
    if (held.empty()) return found;
    throw py::value_error(
        "sources in " + std::string(kDataParams) + " is " + shown_repr(sources) +
        ", none of which names a folder in data_dir '" + shown_text(fs_text(folder)).cast<std::string>() +
        "', where the day files are looked for: give source folders it holds (" + quoted_list(held) + ")");
}

// The markets the day files of one market folder are of, as their names spell them
// (Binance_LinearSwap_... is of 'LinearSwap'), from its first date folder that holds any.
std::vector<std::string> market_spellings(const std::string& market_folder, const std::string& prefix,
                                          const std::string& interval) {
    std::vector<std::string> spellings;
    const std::string days = market_folder + "/" + interval + "s";
    for (const std::string& date : names_in(days, [](const std::string& n) { return !n.starts_with('.'); })) {
        for (const std::string& file : names_in(days + "/" + date, [&](const std::string& n) {
                 return n.starts_with(prefix) && n.ends_with(".csv.zst");
             })) {
            const std::string spelt = file.substr(prefix.size(), file.find('_', prefix.size()) - prefix.size());
            if (std::ranges::find(spellings, spelt) == spellings.end()) spellings.push_back(spelt);
        }
        if (!spellings.empty()) break;
    }
    return spellings;
}

// The folder suffix of a market's day files under its exchange's folder (linearswap_vorn).
constexpr std::string_view kMarketFolderSuffix = "_vorn";

// The markets whose day files an exchange's folder holds, in every source, in order: each file's
// name's part after `prefix` up to its next "_".
std::vector<std::string> markets_held(const std::vector<std::string>& exchange_folders, const std::string& prefix,
                                      const std::string& interval) {
    std::vector<std::string> held;
    for (const std::string& folder : exchange_folders) {
        for (const std::string& name : names_in(folder, [](const std::string& n) {
                 return !n.starts_with('.') && n.ends_with(kMarketFolderSuffix);
             })) {
            for (const std::string& market : market_spellings(folder + "/" + name, prefix, interval)) {
                if (std::ranges::find(held, market) == held.end()) held.push_back(market);
            }
        }
    }
    std::ranges::sort(held);
    return held;
}

// The market of each feed as its day files spell it: the files' names keep the market's case
// (Binance_LinearSwap_...), though its folder is lowered (linearswap_vorn). A market the folder
// holds files of in another spelling only ("Linearswap") would read no funding of a LinearSwap
// feed and name keys no step finds, and a market of which no source's exchange folder holds a day
// file ("LinearSwp") reads nothing on any date while the exchange's other markets are there: each
// refused naming the markets found. A feed whose exchange folder holds no day file is left to the
// tasks.
void check_feed_markets(py::handle feeds, const std::vector<std::string>& sources, const std::string& interval) {
    std::size_t position = 0;
    for (py::handle feed : feeds) {
        ++position;
        if (!feed.contains("exchange") || !feed.contains("market")) continue;
        const py::object exchange = feed["exchange"], market = feed["market"];
        if (!PyUnicode_Check(exchange.ptr()) || !PyUnicode_Check(market.ptr())) continue;
        const std::string market_text = fs_bytes(market);
        const std::string prefix = fs_bytes(exchange) + "_";
        std::vector<std::string> spellings, exchange_folders;
        std::string market_folder;
        for (const std::string& source : sources) {
            exchange_folders.push_back(source + "/" + fs_bytes(exchange.attr("lower")()));
            market_folder =
                exchange_folders.back() + "/" + fs_bytes(market.attr("lower")()) + std::string(kMarketFolderSuffix);
            spellings = market_spellings(market_folder, prefix, interval);
            if (!spellings.empty()) break;
        }
        const std::string named = "the market of " + feed_name(position - 1) + " in " + kDataParams + " is " +
                                  py::repr(market).cast<std::string>();
        if (spellings.empty()) {
            const std::vector<std::string> held = markets_held(exchange_folders, prefix, interval);
            if (held.empty() || std::ranges::find(held, market_text) != held.end()) continue;
            throw py::value_error(named + ", of which no source holds a day file under '" +
                                  shown_text(fs_text(exchange_folders.front())).cast<std::string>() +
                                  "': the day files there are of the markets " + quoted_list(held) +
                                  " (write the market as they do)");
        }
        if (std::ranges::find(spellings, market_text) != spellings.end()) continue;
        throw py::value_error(named + ", which the market folder does not hold: the day files of '" +
                              shown_text(fs_text(market_folder)).cast<std::string>() + "' are of the market " +
                              quoted_list(spellings) + " (write the market in its files' case)");
    }
}

// How alike (difflib's ratio) an exchange no source holds and one a source holds are for the
// first to be named a misspelling: one letter more, less or changed in a name of five or more.
constexpr double kMisspellingCutoff = 0.8;

// The exchange of each feed as the day files spell it. An exchange whose folder a source holds
// (its name lowered) though its files spell it in another case ("binance" for Binance) reads no
// file; one no source holds a folder of, alike to one a source holds ("Binanse"), is a
// misspelling that reads nothing on any date: each refused naming what the sources hold. An
// exchange alike to none (one whose day files were never fetched) is left to the tasks, whose
// reads record each missing file.
void check_feed_exchanges(py::handle feeds, const std::vector<std::string>& sources, const std::string& interval) {
    std::size_t position = 0;
    for (py::handle feed : feeds) {
        ++position;
        if (!feed.contains("exchange")) continue;
        const py::object exchange = feed["exchange"];
        if (!PyUnicode_Check(exchange.ptr())) continue;
        const std::string text = fs_bytes(exchange), lowered = fs_bytes(exchange.attr("lower")());
        const std::string named = "the exchange of " + feed_name(position - 1) + " in " + kDataParams + " is " +
                                  py::repr(exchange).cast<std::string>();
        std::vector<std::string> held;  // the exchange folders the sources hold
        bool found = false;
        for (const std::string& source : sources) {
            const std::string folder = source + "/" + lowered;
            if (!is_folder(folder)) {
                for (const std::string& name : names_in(source, [&](const std::string& n) {
                         return !n.starts_with('.') && is_folder(source + "/" + n);
                     })) {
                    if (std::ranges::find(held, name) == held.end()) held.push_back(name);
                }
                continue;
            }
            found = true;
            // the names' first part, before the market's: the exchange as the files spell it
            const std::vector<std::string> spellings = markets_held({folder}, "", interval);
            if (spellings.empty() || std::ranges::find(spellings, text) != spellings.end()) continue;
            throw py::value_error(named + ", which the exchange folder does not hold: the day files of '" +
                                  shown_text(fs_text(folder)).cast<std::string>() + "' are of the exchange " +
                                  quoted_list(spellings) + " (write the exchange in its files' case)");
        }
        if (found || held.empty()) continue;
        py::list names;
        for (const std::string& name : held) names.append(fs_text(name));
        py::list alike = py::module_::import("difflib").attr("get_close_matches")(
            py::str(exchange.attr("lower")()), names, py::arg("n") = 1, py::arg("cutoff") = kMisspellingCutoff);
        if (alike.empty()) continue;
        std::ranges::sort(held);
        throw py::value_error(named + ", of which no source holds a folder, and which may be a misspelling of " +
                              py::repr(alike[0]).cast<std::string>() + ": the sources hold the exchange folders " +
                              quoted_list(held) + " (write the exchange as its day files do)");
    }
}

// Every key the data input reads, each feed's and the dynamic rule's, and the names and flag it
// reads, as the library's own steps read them.
void check_data_keys(py::handle d) {
    require_keys(d, kDataParams,
                 {"data_dir", "look_back_days", "look_ahead_days", "static_symbols", "dynamic_symbols", "symbol_mode",
                  "feeds", "sources", "is_sources_combined", "mapping"});
    std::size_t position = 0;
    for (py::handle feed : d["feeds"]) feed_keys(feed, position++);
    flag_setting(d["is_sources_combined"], "is_sources_combined in data_params_dict");
    if (own_function("_data", "get_trade_symbols"))
        read_name(d["symbol_mode"], {"symbol_mode", kDataParams}, {"any", "all"}, "only support any and all");
    if (!own_function("_data", "get_dynamic_symbols")) return;
    py::object dynamic = d["dynamic_symbols"];
    require_keys(dynamic, "dynamic_symbols", {"rule", "count"});
    read_name(dynamic["rule"], {"rule", "dynamic_symbols of data_params_dict"}, {"top_turnover"},
              "only support top_turnover", true);
}

// The trade feed's series include its funding (funding_rate, funding_time): a market whose day
// files carry none (Spot) fails every date as the trade feed.
void check_trade_funding(py::handle feeds) {
    if (!own_function("_data", "process_raw_features") || !own_function("_data", "get_trade_exchange_market")) return;
    py::object exchange, market;
    if (guarded([&] {
            py::tuple trade = calls::get_trade_exchange_market(feeds);
            exchange = trade[0];
            market = trade[1];
        }))
        return;  // the trade feed's own check names it
    const py::list carried = constants().attr("get_raw_features")(market);
    const std::string suffix = "_" + day_file_interval_text() + "s";
    std::vector<std::string> lacking;
    for (py::handle name : constants().attr("RAW_FUNDING_FEATURES")) {
        const std::string raw = py::str(name).cast<std::string>() + suffix;
        if (!carried.contains(py::str(raw))) lacking.push_back(py::str(name).cast<std::string>());
    }
    if (lacking.empty()) return;
    throw py::value_error("the trade feed of feeds in " + std::string(kDataParams) + " is " +
                          py::str(exchange).cast<std::string>() + "_" + py::str(market).cast<std::string>() +
                          ", whose market " + py::repr(market).cast<std::string>() + " carries no " +
                          core::common::listed_with_and(lacking) +
                          ", which a trade feed carries (its labels read the funding): mark a feed of a market "
                          "with funding as the trade feed");
}

}  // namespace

void check_symbol_names(py::handle d) {
    check_data_shapes(d);
    check_data_keys(d);
    day_file_interval_text();
    if (d.contains("feeds")) check_trade_feed(d["feeds"]);
    if (!holds_keys(d, {"static_symbols", "dynamic_symbols", "symbol_mode", "data_dir", "feeds", "mapping"})) return;
    check_data_folder(d);
    if (d.contains("sources") && own_function("_data", "read_raw_features")) {
        const std::string folder = fs_bytes(folder_text(d["data_dir"], "data_dir"));
        const std::vector<std::string> sources = check_sources(folder, d["sources"]);
        check_feed_exchanges(d["feeds"], sources, day_file_interval_text());
        check_feed_markets(d["feeds"], sources, day_file_interval_text());
    }
    check_trade_funding(d["feeds"]);
    py::object static_symbols = d["static_symbols"];  // an ordered collection, by the shapes' check
    check_some_symbol(static_symbols, d["dynamic_symbols"], d["symbol_mode"]);
    check_mapping(d);
    // a driver's own get_symbol may take a symbol the map does not list
    if (!own_function("_data", "get_symbol")) return;
    py::object names_map;
    std::string where;  // the map's key and file
    try {
        py::object exchange = calls::get_trade_exchange_market(d["feeds"])[0];
        names_map = calls::read_symbol_names_map(d["data_dir"], exchange, d["mapping"]);
        where = names_map_place(d["mapping"], names_map_path(d["data_dir"], exchange));
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
        return;
    } catch (const std::exception&) {
        return;
    }
    for (py::handle symbol : static_symbols) {
        if (names_map.contains(symbol)) continue;
        throw py::value_error("static_symbols in " + std::string(kDataParams) + " holds " +
                              py::repr(symbol).cast<std::string>() + ", which the names map does not list (" + where +
                              "): add it to the map, or leave it out of static_symbols");
    }
}

}  // namespace rq::bind::data
