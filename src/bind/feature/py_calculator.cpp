// PYFeatureCalculator: the built-in calculator. Its price families are declarative
// descriptions (core/families) run by one generic method body; the daily entry builds
// only the merged-interval tables that the plan's families read, frees each after its
// last reader, and keeps only the day's rows of every feature it writes.
#include "bind/feature/py_calculator.h"

#include "bind/common.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "core/families/graph.h"
#include "core/families/number_text.h"
#include "core/families/time_family.h"
#include "core/rolling/grid.h"
#include "core/rolling/statistics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind {

namespace fam = rq::core::families;

namespace {

// ---- text forms ------------------------------------------------------------------

// A parameter value as it enters a feature name: str() of the value.
std::string value_text(py::handle v) {
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "True" : "False";
    if (PyFloat_Check(v.ptr())) return fam::float_text(PyFloat_AsDouble(v.ptr()));
    return py::str(v).cast<std::string>();
}

// merge step x interval length as printed in merged keys.
std::string interval_seconds_text(py::handle dump, py::handle merge_step) {
    return value_text(py::reinterpret_steal<py::object>(PyNumber_Multiply(dump.ptr(), merge_step.ptr())));
}

long whole_number(py::handle v, const char* what) {
    const double d = py::cast<double>(v);
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18)
        throw py::value_error(std::string("only support whole numbers as ") + what + ", got " + value_text(v));
    return static_cast<long>(d);
}

// Python's floor division of the window by the merged-interval length.
long window_intervals(py::handle signal_time, py::handle dump, py::handle merge_step) {
    py::object length = py::reinterpret_steal<py::object>(PyNumber_Multiply(dump.ptr(), merge_step.ptr()));
    if (!length) throw py::error_already_set();
    if (py::cast<double>(length) == 0) throw py::value_error("only support a positive merged interval length");
    py::object steps = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(signal_time.ptr(), length.ptr()));
    if (!steps) throw py::error_already_set();
    return whole_number(steps, "windows");
}

// (level text, complementary level, its text) of a quantile level.
struct Level {
    double high;
    std::string high_text;
    double low;
    std::string low_text;
};

Level quantile_level(py::handle v) {
    const double q = py::cast<double>(v);
    const std::string text = PyFloat_Check(v.ptr()) ? fam::float_text(q) : value_text(v);
    const auto dot = text.find('.');
    if (dot == std::string::npos || text.find('e') != std::string::npos)
        throw py::value_error("only support quantile levels written with a decimal point and no exponent, got " + text);
    const int decimals = static_cast<int>(text.size() - dot - 1);
    // round(1 - q, decimals): the decimal complement of the level.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), 1.0 - q, std::chars_format::fixed, decimals);
    double low = 0;
    std::from_chars(buf, res.ptr, low);
    return Level{q, text, low, fam::float_text(low)};
}

// ---- tables ----------------------------------------------------------------------

// A table's values as a column-major buffer kept alive by the table itself.
fam::Tab tab_of(py::handle frame) {
    ColumnMajorView view = column_major_values(frame);
    auto owner = std::make_shared<py::object>(std::move(view.owner));
    return fam::Tab(owner, view.data);
}

py::object label_slice(py::handle start, py::handle stop) {
    return py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

// table.loc[bounds]: the rows of a label slice.
py::object cut_rows(py::handle table, const py::object& bounds) {
    py::object loc = table.attr("loc");
    PyTypeObject* t = Py_TYPE(loc.ptr());
    const bool mapping = t->tp_as_mapping != nullptr && t->tp_as_mapping->mp_subscript != nullptr;
    const bool sequence = t->tp_as_sequence != nullptr && t->tp_as_sequence->sq_item != nullptr;
    if (!mapping && !sequence) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", t->tp_name);
        throw py::error_already_set();
    }
    return loc[bounds];
}

// ---- the daily entry's working state ------------------------------------------------

struct MergedRecipe {
    std::string source_key;  // the 10-second table
    std::string agg_type;
    py::object merge_step;
    std::string done_key, running_key;
};

// Lives for one call of the daily entry: merged tables built on first read and dropped
// after their last counted reader, and the first row of the day for written features.
struct DailyRun {
    PyObject* working = nullptr;
    std::int64_t start_time = 0;
    std::map<std::string, MergedRecipe> recipes;  // by merged key
    std::map<std::string, int> reads_left;
    std::map<std::string, py::object> built;
    // The selector, when it is a plain keep or drop of listed texts: features it would
    // drop need not be computed.
    int select_mode = 0;  // 0 all, 1 keep, 2 drop
    std::vector<std::string> patterns;

    bool wanted(const std::string& name) const {
        if (select_mode == 0) return true;
        const bool hit = std::any_of(patterns.begin(), patterns.end(),
                                     [&](const std::string& p) { return name.find(p) != std::string::npos; });
        return select_mode == 1 ? hit : !hit;
    }

    py::object read(const std::string& key) {
        auto it = built.find(key);
        py::object table;
        if (it != built.end()) {
            table = it->second;
        } else {
            const MergedRecipe& r = recipes.at(key);
            py::object calc = sibling("_feature", "MergedIntervalFeatureCalculator")(r.agg_type, r.merge_step);
            py::object pair = calc.attr("calculate")(py::reinterpret_borrow<py::dict>(working)[py::str(r.source_key)]);
            built[r.done_key] = pair[py::int_(0)];
            built[r.running_key] = pair[py::int_(1)];
            table = built[key];
        }
        if (--reads_left[key] <= 0) built.erase(key);
        return table;
    }
};

thread_local DailyRun* g_daily = nullptr;

struct DailyScope {
    explicit DailyScope(DailyRun* run) { g_daily = run; }
    ~DailyScope() { g_daily = nullptr; }
};

DailyRun* daily_for(py::handle features_map) {
    return g_daily != nullptr && g_daily->working == features_map.ptr() ? g_daily : nullptr;
}

py::object read_table(py::handle features_map, const std::string& key) {
    if (DailyRun* run = daily_for(features_map); run != nullptr && run->recipes.count(key)) return run->read(key);
    return features_map[py::str(key)];
}

// The rows a written feature keeps: inside the daily entry only those from the day's start
// (all of them when the rows are not in time order).
struct KeptRows {
    std::size_t first = 0;
    py::object index;
};

KeptRows kept_rows(py::handle features_map, const std::vector<std::int64_t>& ts, py::handle index) {
    KeptRows kept{0, py::reinterpret_borrow<py::object>(index)};
    DailyRun* run = daily_for(features_map);
    if (run == nullptr || !std::is_sorted(ts.begin(), ts.end())) return kept;
    kept.first = static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), run->start_time) - ts.begin());
    if (kept.first > 0) kept.index = index[label_slice(py::int_(kept.first), py::none())];
    return kept;
}

void write_table(py::handle features_map, const std::string& name, const double* values, const fam::Grid& grid,
                 py::handle index, py::handle columns) {
    const auto [first, out_index] = kept_rows(features_map, grid.ts, index);
    const std::size_t rows = grid.rows - first;
    std::vector<double> out(rows * grid.cols);
    for (std::size_t j = 0; j < grid.cols; ++j)
        std::copy(values + j * grid.rows + first, values + (j + 1) * grid.rows, out.begin() + j * rows);
    features_map[py::str(name)] = make_dataframe(std::move(out), rows, grid.cols, out_index, columns);
}

// ---- one family call ----------------------------------------------------------------

struct Call {
    const fam::FamilyDef* family = nullptr;
    fam::CallParams params;
    std::vector<std::string> name_texts;  // numeric parameters in signature order
    std::string market, ref_market;       // full exchange-market strings
    std::string interval_text;            // N of the merged keys
    py::object ref_value;
};

Call parse_call(const fam::FamilyDef& family, const std::vector<py::handle>& args) {
    Call c;
    c.family = &family;
    py::object consts = constants();
    py::object dump = consts.attr("DUMP_TIME_INTERVAL");
    py::handle merge_step, signal_time;
    for (std::size_t i = 0; i < family.params.size(); ++i) {
        py::handle v = args[i];
        switch (family.params[i].kind) {
            case fam::ParamKind::MergeStep:
                merge_step = v;
                c.params.merge_step = whole_number(v, "merge steps");
                c.name_texts.push_back(value_text(v));
                break;
            case fam::ParamKind::SignalTime:
                signal_time = v;
                c.params.signal_time = py::cast<double>(v);
                c.name_texts.push_back(value_text(v));
                break;
            case fam::ParamKind::Step:
                c.params.steps.push_back(whole_number(v, "step counts"));
                c.name_texts.push_back(value_text(v));
                break;
            case fam::ParamKind::Levels:
                for (py::handle item : py::iter(v)) {
                    Level l = quantile_level(item);
                    c.params.levels.push_back(l.high);
                    c.params.level_texts.push_back(l.high_text);
                    c.params.levels.push_back(l.low);
                    c.params.level_texts.push_back(l.low_text);
                }
                break;
            case fam::ParamKind::Market:
                c.market = py::cast<std::string>(v);
                break;
            case fam::ParamKind::RefMarket:
                c.ref_value = py::reinterpret_borrow<py::object>(v);
                c.params.has_ref = is_truthy(v);
                if (c.params.has_ref) c.ref_market = py::cast<std::string>(v);
                break;
        }
    }
    c.interval_text = interval_seconds_text(dump, merge_step);
    if (signal_time) c.params.window = window_intervals(signal_time, dump, merge_step);
    if (c.params.merge_step < 1) throw py::value_error("only support positive merge steps");
    return c;
}

std::string input_key(const Call& c, const fam::InputDecl& in) {
    const std::string& em = in.market == fam::Market::Own ? c.market : c.ref_market;
    switch (in.kind) {
        case fam::InputDecl::Kind::Price: return em + ".price";
        case fam::InputDecl::Kind::Done: return em + "." + in.raw + "_" + c.interval_text + "s";
        case fam::InputDecl::Kind::Running: return em + ".c" + in.raw + "_" + c.interval_text + "s";
    }
    return {};
}

// The rolling statistics engine as the evaluator uses it: every windowed value and the
// rescaling of running sums come from the engine's core.
fam::Engine bind_engine(const fam::Grid& grid, long merge_step) {
    fam::Engine e;
    e.stat = [&grid, merge_step](const fam::StatRequest& r, const double* x, const double* cx, const double* y,
                                 const double* cy) {
        auto type = core::rolling::parse_stat_type(r.type);
        if (!type) throw std::invalid_argument(core::rolling::kStatTypeError);
        core::rolling::StatParams stat;
        stat.type = *type;
        stat.merge_step = merge_step;
        stat.rolling_step = r.window;
        stat.interpolate = true;
        if (!std::isnan(r.q)) stat.q = r.q;
        stat.nan_limit = grid.nan_limit;
        core::rolling::validate(stat);
        const core::rolling::TimeGrid tg =
            core::rolling::make_time_grid(grid.ts.data(), grid.rows, static_cast<double>(grid.dump_time_interval));
        auto view = [&](const double* p) { return core::rolling::ConstTable{p, p ? grid.rows : 0, p ? grid.cols : 0}; };
        std::vector<core::rolling::Table> res = core::rolling::calculate(stat, tg, view(x), view(cx), view(y), view(cy));
        std::vector<fam::Tab> out;
        for (auto& t : res) out.push_back(fam::own_table(std::move(t.data)));
        return out;
    };
    e.adjust = [&grid, merge_step](const double* x) {
        std::vector<double> out(grid.size());
        if (grid.rows == 0) return fam::own_table(std::move(out));
        const double ts0 = static_cast<double>(grid.ts[0]);
        const double dump = static_cast<double>(grid.dump_time_interval);
        for (std::size_t i = 0; i < grid.rows; ++i) {
            const double factor = core::rolling::cumulative_factor(static_cast<double>(grid.ts[i]), ts0, merge_step, dump);
            for (std::size_t j = 0; j < grid.cols; ++j) out[j * grid.rows + i] = x[j * grid.rows + i] / factor;
        }
        return fam::own_table(std::move(out));
    };
    return e;
}

py::object run_family(const fam::FamilyDef& family, const std::vector<py::handle>& args) {
    py::handle self = args[0];
    py::handle features_map = args[1];
    std::vector<py::handle> params(args.begin() + 2, args.end());
    py::object consts = constants();
    fam::Grid grid;
    grid.dump_time_interval = whole_number(consts.attr("DUMP_TIME_INTERVAL"), "dump intervals");
    // The own market's short name comes first, before anything is read.
    std::size_t own_pos = 0;
    while (family.params[own_pos].kind != fam::ParamKind::Market) ++own_pos;
    const std::string em = py::cast<std::string>(self.attr("get_exchange_market_short_name")(params[own_pos]));
    Call call = parse_call(family, params);
    fam::Graph graph;
    fam::Builder builder(graph, call.params);
    family.build(builder);
    grid.nan_limit = py::cast<double>(consts.attr("ROLLING_WINDOW_NAN_LIMIT"));

    py::object index, columns;
    const fam::Engine engine = bind_engine(grid, call.params.merge_step);
    std::unique_ptr<fam::Evaluator> eval;
    std::string ref_em;
    // Tables are looked up block by block, converted at their first use and released after their last.
    std::vector<py::object> pending(graph.inputs.size());

    auto fetch_block = [&](int block) {
        for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
            if (graph.input_block[i] != block) continue;
            py::object table = read_table(features_map, input_key(call, graph.inputs[i]));
            if (!index) {
                index = table.attr("index");
                columns = table.attr("columns");
                grid.ts = index_as_int64(index);
                grid.rows = grid.ts.size();
                grid.cols = static_cast<std::size_t>(py::len(columns));
                eval = std::make_unique<fam::Evaluator>(graph, grid, call.params.merge_step, engine);
                eval->set_input_provider([&pending](int input) {
                    fam::Tab t = tab_of(pending[input]);
                    pending[input] = py::object();
                    return t;
                });
            } else if (!same_labels(table.attr("index"), index) || !same_labels(table.attr("columns"), columns)) {
                // Another feed's table: aligned by label; absent symbols and rows are NaN.
                table = table.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns);
            }
            pending[i] = std::move(table);
        }
    };
    auto name_of = [&](const fam::Output& o) {
        std::string name = family.name + "|" + o.feature + "|";
        for (const auto& t : call.name_texts) name += t + "-";
        switch (o.markets) {
            case fam::NameMarkets::Own: name += em; break;
            case fam::NameMarkets::Ref: name += ref_em; break;
            case fam::NameMarkets::OwnRef: name += em + "-" + ref_em; break;
        }
        return name;
    };
    auto write = [&](const fam::Output& o, const double* values) {
        write_table(features_map, name_of(o), values, grid, index, columns);
    };
    std::function<bool(const fam::Output&)> wanted;
    if (DailyRun* run = daily_for(features_map); run != nullptr && run->select_mode != 0)
        wanted = [run, &name_of](const fam::Output& o) { return run->wanted(name_of(o)); };

    fetch_block(0);
    eval->run_block(0, write, wanted);
    if (call.params.has_ref) {
        ref_em = py::cast<std::string>(self.attr("get_exchange_market_short_name")(call.ref_value));
        fetch_block(1);
        eval->run_block(1, write, wanted);
    }
    return py::reinterpret_borrow<py::object>(features_map);
}

// ---- the time family and the merged tables ------------------------------------------

py::object add_time_features(py::handle, py::handle features_map) {
    py::object price = features_map[py::str("price")];
    py::object index = price.attr("index"), columns = price.attr("columns");
    fam::Grid grid;
    grid.ts = index_as_int64(index);
    grid.rows = grid.ts.size();
    grid.cols = static_cast<std::size_t>(py::len(columns));
    fam::TimeFeatures t = fam::time_features(grid.ts);
    const auto [first, out_index] = kept_rows(features_map, grid.ts, index);
    const std::size_t rows = grid.rows - first;
    std::vector<std::int64_t> dow(rows * grid.cols);
    for (std::size_t j = 0; j < grid.cols; ++j)
        std::copy(t.day_of_week.begin() + first, t.day_of_week.end(), dow.begin() + j * rows);
    features_map[py::str("time|day_of_week")] =
        make_dataframe(owned_matrix(std::move(dow), rows, grid.cols), out_index, columns);
    auto spread = [&](const std::vector<double>& v) {
        std::vector<double> out(rows * grid.cols);
        for (std::size_t j = 0; j < grid.cols; ++j) std::copy(v.begin() + first, v.end(), out.begin() + j * rows);
        return make_dataframe(std::move(out), rows, grid.cols, out_index, columns);
    };
    features_map[py::str("time|time_of_day0")] = spread(t.time_of_day0);
    features_map[py::str("time|time_of_day1")] = spread(t.time_of_day1);
    return py::reinterpret_borrow<py::object>(features_map);
}

// The exchange-market strings of the map's feeds, in map order.
std::vector<std::string> feed_markets(py::handle features_map) {
    std::vector<std::string> out;
    for (py::handle key : features_map) {
        const std::string k = py::cast<std::string>(key);
        if (k.size() >= 6 && k.compare(k.size() - 6, 6, ".price") == 0) out.push_back(k.substr(0, k.find('.')));
    }
    return out;
}

std::string market_of(const std::string& exchange_market) {
    const auto us = exchange_market.find('_');
    if (us == std::string::npos) throw py::index_error("list index out of range");
    return exchange_market.substr(us + 1, exchange_market.find('_', us + 1) - us - 1);
}

// Every merged table the map's feeds give for `merge_steps`, in the order they are written.
std::vector<MergedRecipe> merged_recipes(py::handle features_map, py::handle merge_steps) {
    py::object consts = constants();
    py::object dump = consts.attr("DUMP_TIME_INTERVAL");
    const std::string d = value_text(dump);
    std::vector<MergedRecipe> out;
    for (const std::string& em : feed_markets(features_map)) {
        py::object names = consts.attr("get_interval_features")(market_of(em));
        for (py::handle raw_h : names) {
            const std::string raw = py::cast<std::string>(raw_h);
            const std::string agg = py::cast<std::string>(consts.attr("get_agg_type")(raw_h));
            for (py::handle ms : merge_steps) {
                const std::string n = interval_seconds_text(dump, ms);
                out.push_back(MergedRecipe{em + "." + raw + "_" + d + "s", agg, py::reinterpret_borrow<py::object>(ms),
                                           em + "." + raw + "_" + n + "s", em + ".c" + raw + "_" + n + "s"});
            }
        }
    }
    return out;
}

py::object add_merged_interval_features(py::handle, py::handle features_map, py::handle merge_steps) {
    py::object cls = sibling("_feature", "MergedIntervalFeatureCalculator");
    for (const MergedRecipe& r : merged_recipes(features_map, merge_steps)) {
        py::object cdf = features_map[py::str(r.source_key)];
        py::object pair = cls(r.agg_type, r.merge_step).attr("calculate")(cdf);
        features_map[py::str(r.done_key)] = pair[py::int_(0)];
        features_map[py::str(r.running_key)] = pair[py::int_(1)];
    }
    return py::reinterpret_borrow<py::object>(features_map);
}

// ---- the daily entry ------------------------------------------------------------------

// A selector of the form {"method": "keep" | "drop", "patterns": [text, ...]} (list or
// tuple), looked at without side effects; anything else leaves every feature computed.
void read_plain_selector(py::handle selector, DailyRun& run) {
    if (!PyDict_Check(selector.ptr())) return;
    PyObject* method = PyDict_GetItemString(selector.ptr(), "method");
    PyObject* patterns = PyDict_GetItemString(selector.ptr(), "patterns");
    if (method == nullptr || patterns == nullptr || !PyUnicode_CheckExact(method)) return;
    if (!PyList_CheckExact(patterns) && !PyTuple_CheckExact(patterns)) return;
    const std::string m = py::cast<std::string>(py::handle(method));
    if (m != "keep" && m != "drop") return;
    std::vector<std::string> texts;
    for (py::handle p : py::handle(patterns)) {
        if (!PyUnicode_CheckExact(p.ptr())) return;
        texts.push_back(py::cast<std::string>(p));
    }
    run.select_mode = m == "keep" ? 1 : 2;
    run.patterns = std::move(texts);
}

// Counts, for every merged table, how many family inputs of the plan read it. False when
// some family of the plan is not a declarative one (its reads are unknown).
bool count_merged_reads(const py::dict& plan, DailyRun& run) {
    for (auto item : plan) {
        if (!is_truthy(item.second)) continue;
        const std::string family_name = py::cast<std::string>(py::str(item.first));
        if (family_name == "time" || family_name == "funding_time") continue;  // no merge step, no merged table
        const fam::FamilyDef* family = fam::find_family(family_name);
        if (family == nullptr) return false;
        for (py::handle args : item.second) {
            py::list values;
            for (py::handle v : args) values.append(v);
            if (py::len(values) < family->params.size()) return false;  // fails in the family itself
            std::vector<py::handle> handles;
            for (std::size_t i = 0; i < family->params.size(); ++i) handles.push_back(values[i]);
            Call call = parse_call(*family, handles);
            fam::Graph graph;
            fam::Builder builder(graph, call.params);
            family->build(builder);
            for (const auto& in : graph.inputs) {
                const std::string key = input_key(call, in);
                if (run.recipes.count(key)) ++run.reads_left[key];
            }
        }
    }
    return true;
}

py::object add_features(py::handle self, py::handle features_map, py::handle features, py::handle selector,
                        py::handle start_time, py::handle end_time) {
    py::object basic = constants().attr("get_basic_features")();
    py::object items = features_map.attr("items")();
    py::dict basic_map;
    std::vector<std::pair<py::object, py::object>> entries;
    for (py::handle kv : items) {
        py::object key = kv[py::int_(0)], table = kv[py::int_(1)];
        if (basic.contains(key)) basic_map[key] = table;
        entries.emplace_back(key, table);
    }
    py::dict working;
    const py::object upto = label_slice(py::none(), end_time);
    for (auto& [key, table] : entries) working[key] = cut_rows(table, upto);
    entries.clear();
    py::object merge_steps = self.attr("get_merge_steps")(features);

    DailyRun run;
    run.working = working.ptr();
    run.start_time = py::cast<std::int64_t>(start_time);
    read_plain_selector(selector, run);
    bool lazy = py::len(merge_steps) > 0 && PyDict_Check(features.ptr());
    if (lazy) {
        // Same checks, in the same order, as building every merged table up front.
        for (MergedRecipe& r : merged_recipes(working, merge_steps)) {
            if (!working.contains(py::str(r.source_key))) throw py::key_error(r.source_key);
            run.recipes[r.done_key] = r;
            run.recipes[r.running_key] = r;
        }
        try {
            lazy = count_merged_reads(py::reinterpret_borrow<py::dict>(features), run);
        } catch (py::error_already_set&) {
            lazy = false;  // the failing family reports it when its turn comes
        } catch (std::exception&) {
            lazy = false;
        }
    }
    if (!lazy) {
        run.recipes.clear();
        if (py::len(merge_steps) > 0) self.attr("add_merged_interval_features")(working, merge_steps);
    }
    py::object selected;
    {
        DailyScope scope(&run);
        selected = self.attr("process_features")(working, features, selector);
    }
    run.built.clear();
    py::dict result;
    const py::object from = label_slice(start_time, py::none());
    for (py::handle kv : selected.attr("items")()) result[kv[py::int_(0)]] = cut_rows(kv[py::int_(1)], from);
    for (auto kv : basic_map) result[kv.first] = kv.second;
    return result;
}

// Declares one family method with the signature's arity.
template <class F, std::size_t... I>
auto handles_fn(F f, std::index_sequence<I...>) {
    return [f](std::conditional_t<true, py::handle, std::integral_constant<std::size_t, I>>... hs) -> py::object {
        return f(std::vector<py::handle>{hs...});
    };
}

template <std::size_t N>
void family_method(ClassDef& cls, const std::string& sig, const fam::FamilyDef& family) {
    cls.method(sig, handles_fn([&family](const std::vector<py::handle>& a) { return run_family(family, a); },
                               std::make_index_sequence<N>{}));
}

std::string family_signature(const fam::FamilyDef& family) {
    std::string sig = "PYFeatureCalculator.add_" + family.name + "_features(self, features_map";
    for (const auto& p : family.params) {
        sig += ", ";
        sig += p.name;
        if (p.kind == fam::ParamKind::RefMarket) sig += "=''";
    }
    return sig + ")";
}

}  // namespace

void define_py_feature_calculator(Body& body) {
    py::object base_init = root_global("FeatureCalculator").attr("__init__");
    ClassDef cls = body.class_("PYFeatureCalculator", "FeatureCalculator");
    cls.method("PYFeatureCalculator.__init__(self)", [base_init](py::handle self) { base_init(self, "features"); });
    cls.method("PYFeatureCalculator.add_merged_interval_features(self, features_map, merge_steps)",
               add_merged_interval_features);
    cls.method("PYFeatureCalculator.add_time_features(self, features_map)", add_time_features);
    for (const fam::FamilyDef& family : fam::price_families()) {
        const std::string sig = family_signature(family);
        switch (family.params.size() + 2) {
            case 4: family_method<4>(cls, sig, family); break;
            case 5: family_method<5>(cls, sig, family); break;
            case 6: family_method<6>(cls, sig, family); break;
            case 7: family_method<7>(cls, sig, family); break;
            default: throw std::logic_error("family arity out of range");
        }
    }
    cls.method("PYFeatureCalculator.add_features(self, features_map, features, selector, start_time, end_time)",
               add_features);
    cls.done();
}

}  // namespace rq::bind
