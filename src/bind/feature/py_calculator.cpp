// PYFeatureCalculator: the built-in calculator. Its families are declarative
// descriptions run by the core's daily run; this file converts the map and the plan in
// and the features out. The daily entry hands the whole plan to one run, which builds
// only the merged-interval tables the plan reads and keeps only the day's rows.
#include "bind/feature/py_calculator.h"

#include "bind/calls.h"
#include "bind/common.h"
#include "bind/feature/feature.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "bind/own.h"
#include "core/families/daily_run.h"
#include "core/families/graph.h"
#include "core/families/registry.h"
#include "core/families/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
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

// Whole numbers beyond this are refused rather than rounded into a long.
constexpr double kLargestWholeNumber = 9.0e18;

long whole_number(py::handle v, const char* what) {
    const double d = py::cast<double>(v);
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > kLargestWholeNumber)
        throw py::value_error(std::string("only support whole numbers as ") + what + ", got " + value_text(v));
    return static_cast<long>(d);
}

// Python's floor division of the window by the merged-interval length. The built-in family
// refuses a zero length; the look-back members divide as the interpreter does.
long window_intervals(py::handle signal_time, py::handle dump, py::handle merge_step, ParamReading reading) {
    py::object length = py::reinterpret_steal<py::object>(PyNumber_Multiply(dump.ptr(), merge_step.ptr()));
    if (!length) throw py::error_already_set();
    if (reading == ParamReading::Checked && py::cast<double>(length) == 0)
        throw py::value_error("only support a positive merged interval length");
    return whole_number(floor_divide(signal_time, length), "windows");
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
    if (dot == std::string::npos)
        throw py::value_error("only support quantile levels written with a decimal point, got " + text);
    // every character after the point counts, an exponent's too: 1.5e-05 gives 5 places
    const int decimals = static_cast<int>(text.size() - dot - 1);
    // round(1 - q, decimals): the decimal complement of the level.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), 1.0 - q, std::chars_format::fixed, decimals);
    double low = 0;
    std::from_chars(buf, res.ptr, low);
    return Level{q, text, low, fam::float_text(low)};
}

// ---- tables ----------------------------------------------------------------------

// A table's values where they lie (row-major or column-major), kept alive by the table itself.
fam::Tab tab_of(py::handle frame) {
    HeldView v = table_values(frame);
    auto owner = std::make_shared<py::object>(std::move(v.owner));
    return fam::Tab{std::move(owner), v};
}

// ---- the map as the core's daily run sees it ------------------------------------------

// Tables of a Python mapping. Tables whose row labels and columns are the same objects
// share one label set; the core asks whether two sets are equal before aligning.
class PyDayMap final : public fam::DayMap {
public:
    PyDayMap(py::handle self, py::handle features_map)
        : self_(py::reinterpret_borrow<py::object>(self)), map_(py::reinterpret_borrow<py::object>(features_map)) {}

    fam::MapTable table(const std::string& key) override {
        py::object frame = map_[py::str(key)];
        return table_of(std::move(frame));
    }

    fam::MapTable align(const fam::MapTable& t, int to) override {
        py::object frame = t.source ? *static_cast<const py::object*>(t.source.get())
                                    : frame_over(t.values, sets_[static_cast<std::size_t>(t.labels)]);
        // copies: reading the result may add a label set
        const py::object index = sets_[static_cast<std::size_t>(to)].index;
        const py::object columns = sets_[static_cast<std::size_t>(to)].columns;
        return table_of(frame.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns));
    }

    bool same_labels(int a, int b) override {
        if (a == b) return true;
        const LabelSet &x = sets_[static_cast<std::size_t>(a)], &y = sets_[static_cast<std::size_t>(b)];
        return bind::same_labels(x.index, y.index) && bind::same_labels(x.columns, y.columns);
    }

    const std::vector<std::int64_t>& row_labels(int labels) override {
        LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        if (!set.ts) set.ts = index_as_int64(set.index);
        return *set.ts;
    }

    std::size_t columns(int labels) override {
        LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        if (!set.cols) set.cols = static_cast<std::size_t>(py::len(set.columns));
        return *set.cols;
    }

    std::string short_name(const std::string& exchange_market) override {
        return py::cast<std::string>(self_.attr("get_exchange_market_short_name")(exchange_market));
    }

    void write(const std::string& name, std::unique_ptr<double[]> values, std::size_t first, int labels) override {
        const std::size_t cols = columns(labels), kept = row_labels(labels).size() - first;
        map_[py::str(name)] =
            make_dataframe(std::move(values), kept, cols, kept_index(labels, first), sets_[labels].columns);
    }

    void write(const std::string& name, const std::int64_t* values, std::size_t rows, std::size_t first,
               int labels) override {
        const std::size_t cols = columns(labels), kept = rows - first;
        std::vector<std::int64_t> out(kept * cols);
        for (std::size_t j = 0; j < cols; ++j)
            std::copy(values + j * rows + first, values + (j + 1) * rows, out.begin() + j * kept);
        map_[py::str(name)] =
            make_dataframe(owned_matrix(std::move(out), kept, cols), kept_index(labels, first), sets_[labels].columns);
    }

    // The statistic through the feature namespace's RollingStatisticsCalculator, and the
    // rescaling through the calculator's own method, when a driver replaced either.
    fam::Replacements replacements(int labels, long merge_step) override {
        fam::Replacements r;
        if (!own_function("_feature", "RollingStatisticsCalculator")) {
            r.statistic = [this, labels](const core::rolling::StatParams& p, const std::vector<const double*>& args) {
                return replaced_statistic(p, args, labels);
            };
        }
        if (!own_methods(self_, "PYFeatureCalculator", {"adjust_cummulative_current_features"})) {
            r.adjust = [this, labels, merge_step](const double* running) {
                return replaced_adjust(running, labels, merge_step);
            };
        }
        return r;
    }

private:
    struct LabelSet {
        py::object index, columns;
        std::optional<std::vector<std::int64_t>> ts;
        std::optional<std::size_t> cols;
    };

    int labels_of(const py::object& frame) {
        py::object index = frame.attr("index"), columns = frame.attr("columns");
        for (std::size_t i = 0; i < sets_.size(); ++i) {
            if (sets_[i].index.is(index) && sets_[i].columns.is(columns)) return static_cast<int>(i);
        }
        sets_.push_back(LabelSet{std::move(index), std::move(columns), std::nullopt, std::nullopt});
        return static_cast<int>(sets_.size()) - 1;
    }

    fam::MapTable table_of(py::object frame) {
        const int labels = labels_of(frame);
        auto source = std::make_shared<const py::object>(frame);
        return fam::MapTable{labels, {}, [frame] { return tab_of(frame); }, std::move(source)};
    }

    // A DataFrame over values the core owns, without a copy.
    static py::object frame_over(const fam::Tab& values, const LabelSet& set) {
        const core::common::ConstView& v = values.values;
        auto* keep = new fam::Tab(values);
        py::capsule owner(keep, [](void* p) { delete static_cast<fam::Tab*>(p); });
        const auto item = static_cast<py::ssize_t>(sizeof(double));
        py::array arr(py::dtype::of<double>(), {static_cast<py::ssize_t>(v.rows), static_cast<py::ssize_t>(v.cols)},
                      {item * static_cast<py::ssize_t>(v.row_step), item * static_cast<py::ssize_t>(v.col_step)},
                      v.data, owner);
        return make_dataframe(arr, set.index, set.columns);
    }

    // A table of the core's values on `labels`, as a driver's replacement receives it.
    py::object frame_of(const double* values, int labels) {
        const LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        const std::size_t rows = row_labels(labels).size(), cols = columns(labels);
        double* out = nullptr;
        fam::Tab copy = fam::blank_table(rows, cols, out);
        std::copy(values, values + rows * cols, out);
        return frame_over(copy, set);
    }

    std::vector<fam::Tab> replaced_statistic(const core::rolling::StatParams& p, const std::vector<const double*>& args,
                                             int labels) {
        const py::str type(std::string(core::rolling::type_name(p.type)));
        const bool quantile = p.type == core::rolling::StatType::Quantile;
        py::object q = quantile ? py::object(py::float_(p.q)) : py::object();
        py::object calculator =
            calls::rolling_statistics_calculator(type, py::int_(p.merge_step), py::int_(p.rolling_step), q);
        py::list tables;
        // a series without an interval in progress is handed over alone
        const bool alone = args.size() == 2 && args[0] == args[1];
        for (std::size_t i = 0; i < (alone ? 1 : args.size()); ++i) tables.append(frame_of(args[i], labels));
        py::object result = calculator.attr("calculate")(*tables);
        std::vector<fam::Tab> out;
        if (py::isinstance<py::tuple>(result)) {
            for (py::handle t : result) out.push_back(result_table(t, labels));
        } else {
            out.push_back(result_table(result, labels));
        }
        return out;
    }

    fam::Tab replaced_adjust(const double* running, int labels, long merge_step) {
        const std::vector<std::int64_t>& ts = row_labels(labels);
        if (ts.empty()) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
        const std::size_t rows = ts.size(), cols = columns(labels);
        std::vector<std::int64_t> cells(rows * cols);
        for (std::size_t j = 0; j < cols; ++j) std::copy(ts.begin(), ts.end(), cells.begin() + j * rows);
        const LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        py::object ts_table = make_dataframe(owned_matrix(std::move(cells), rows, cols), set.index, set.columns);
        py::list tables;
        tables.append(frame_of(running, labels));
        py::object result =
            self_.attr("adjust_cummulative_current_features")(ts_table, py::int_(ts[0]), merge_step, tables);
        return result_table(result[py::int_(0)], labels);
    }

    // A replacement's result table, on the call's labels.
    fam::Tab result_table(py::handle frame, int labels) {
        const LabelSet& set = sets_[static_cast<std::size_t>(labels)];
        py::object aligned = py::reinterpret_borrow<py::object>(frame).attr("reindex")(
            py::arg("index") = set.index, py::arg("columns") = set.columns);
        return tab_of(aligned.attr("astype")("float64"));
    }

    py::object kept_index(int labels, std::size_t first) {
        const py::object& index = sets_[static_cast<std::size_t>(labels)].index;
        return first > 0 ? py::object(index[label_slice(py::int_(first), py::none())]) : index;
    }

    py::object self_, map_;
    std::vector<LabelSet> sets_;
};

// ---- one family call ----------------------------------------------------------------

// A parameter as its errors name it: "the rsi family's signal_step".
std::string param_name(const fam::FamilyDef& family, std::size_t i) {
    return "the " + family.name + " family's " + family.params[i].name;
}

// A count (merge step, step count): a number, and a whole one.
long whole_param(py::handle v, const std::string& name, const char* counts) {
    real_number(v, name);
    return whole_number(v, counts);
}

// A market's exchange-market string.
std::string text_param(py::handle v, const std::string& name) {
    if (!PyUnicode_Check(v.ptr())) refuse_type(name, "text", v);
    return py::cast<std::string>(v);
}

// The items of a list parameter: any iterable but text, whose characters would pass for items.
py::iterator list_param(py::handle v, const std::string& name) {
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !py::isinstance<py::iterable>(v))
        refuse_type(name, "a list", v);
    return py::iter(v);
}

fam::FamilyCall parse_call(const fam::FamilyDef& family, const std::vector<py::handle>& args, ParamReading reading) {
    const bool as_given = reading == ParamReading::AsGiven;
    fam::FamilyCall c;
    c.family = &family;
    py::object consts = constants();
    py::object dump = consts.attr("DUMP_TIME_INTERVAL");
    py::handle merge_step, signal_time;
    for (std::size_t i = 0; i < family.params.size(); ++i) {
        py::handle v = args[i];
        const std::string name = param_name(family, i);
        switch (family.params[i].kind) {
            case fam::ParamKind::MergeStep:
                merge_step = v;
                if (!as_given) c.params.merge_step = whole_param(v, name, "merge steps");
                c.name_texts.push_back(value_text(v));
                break;
            case fam::ParamKind::SignalTime:
                signal_time = v;
                c.params.signal_time = real_number(v, name);
                c.name_texts.push_back(value_text(v));
                break;
            case fam::ParamKind::Step:
                c.params.steps.push_back(as_given ? 0 : whole_param(v, name, "step counts"));
                c.name_texts.push_back(value_text(v));
                break;
            case fam::ParamKind::Levels:
                for (py::handle item : list_param(v, name)) {
                    real_number(item, "a level of " + name);
                    Level l = quantile_level(item);
                    c.params.levels.push_back(l.high);
                    c.params.level_texts.push_back(l.high_text);
                    c.params.levels.push_back(l.low);
                    c.params.level_texts.push_back(l.low_text);
                }
                break;
            case fam::ParamKind::BookLevels:
                // a level enters the keys as its text; the expression twin takes the list as given
                for (py::handle item : as_given ? py::iter(v) : list_param(v, name)) {
                    c.params.book_levels.push_back({value_text(item), item.equal(py::int_(1))});
                }
                break;
            case fam::ParamKind::Market: c.market = text_param(v, name); break;
            case fam::ParamKind::RefMarket:
                c.params.has_ref = is_truthy(v);
                // the expression twin looks a reference up only when its block starts
                if (c.params.has_ref && !(as_given && !py::isinstance<py::str>(v))) c.ref_market = text_param(v, name);
                break;
            case fam::ParamKind::PairMarket: c.ref_market = text_param(v, name); break;
        }
    }
    if (merge_step) c.interval_text = interval_seconds_text(dump, merge_step);
    // The expression twin derives its window with the interpreter's own numbers.
    if (signal_time && !as_given) c.params.window = window_intervals(signal_time, dump, merge_step, reading);
    const bool host_zero = reading == ParamReading::LookBack && c.params.merge_step == 0;
    if (!as_given && !host_zero && c.params.merge_step < 1) throw py::value_error("only support positive merge steps");
    return c;
}

// Position of the first parameter of `kind`, the parameter count when there is none.
std::size_t param_position(const fam::FamilyDef& family, fam::ParamKind kind) {
    std::size_t pos = 0;
    while (pos < family.params.size() && family.params[pos].kind != kind) ++pos;
    return pos;
}

}  // namespace

// A call's parameters after the map: the short names first (own market, then a required
// second market), before anything else is read. The expression twin hands its markets to the
// lookup as given; the others must be text.
fam::FamilyCall read_call(py::handle self, const fam::FamilyDef& family, const std::vector<py::handle>& params,
                          ParamReading reading) {
    py::object short_name_of = self.attr("get_exchange_market_short_name");
    auto short_name_at = [&](std::size_t pos) {
        if (reading != ParamReading::AsGiven) text_param(params[pos], param_name(family, pos));
        return py::cast<std::string>(short_name_of(params[pos]));
    };
    const std::string short_name = short_name_at(param_position(family, fam::ParamKind::Market));
    std::string pair_short;
    const std::size_t pair_pos = param_position(family, fam::ParamKind::PairMarket);
    if (pair_pos < params.size()) pair_short = short_name_at(pair_pos);
    fam::FamilyCall call = parse_call(family, params, reading);
    call.market_short = short_name;
    call.ref_short = pair_short;
    return call;
}

namespace {

fam::RunSettings run_settings() {
    py::object consts = constants();
    fam::RunSettings settings;
    settings.dump_time_interval = whole_number(consts.attr("DUMP_TIME_INTERVAL"), "dump intervals");
    settings.nan_limit = py::cast<double>(consts.attr("ROLLING_WINDOW_NAN_LIMIT"));
    return settings;
}

// One family method: a run of one call over the caller's map, every row kept.
py::object run_family(const fam::FamilyDef& family, const std::vector<py::handle>& args) {
    py::handle self = args[0];
    py::handle features_map = args[1];
    const std::vector<py::handle> params(args.begin() + 2, args.end());
    const long dump = whole_number(constants().attr("DUMP_TIME_INTERVAL"), "dump intervals");
    fam::FamilyCall call = read_call(self, family, params);
    fam::RunSettings settings = run_settings();
    settings.dump_time_interval = dump;
    PyDayMap map(self, features_map);
    fam::DailyRun run(map, settings);
    run.add_call(std::move(call));
    run.run();
    return py::reinterpret_borrow<py::object>(features_map);
}

// ---- the time family and the merged tables ------------------------------------------

py::object add_time_features(py::handle self, py::handle features_map) {
    PyDayMap map(self, features_map);
    fam::DailyRun run(map, fam::RunSettings{});
    run.add_call(fam::FamilyCall{});
    run.run();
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

// One merged table pair as the map names it.
struct MergedKeys {
    std::string source_key;  // the 10-second table
    std::string agg_type;
    py::object merge_step;
    std::string done_key, running_key;
};

// Every merged table the map's feeds give for `merge_steps`, in the order they are written.
std::vector<MergedKeys> merged_keys(py::handle features_map, py::handle merge_steps) {
    py::object consts = constants();
    py::object dump = consts.attr("DUMP_TIME_INTERVAL");
    const std::string d = value_text(dump);
    std::vector<MergedKeys> out;
    for (const std::string& em : feed_markets(features_map)) {
        py::object names = consts.attr("get_interval_features")(market_of(em));
        for (py::handle raw_h : names) {
            const std::string raw = py::cast<std::string>(raw_h);
            const std::string agg = py::cast<std::string>(consts.attr("get_agg_type")(raw_h));
            for (py::handle ms : merge_steps) {
                const std::string n = interval_seconds_text(dump, ms);
                out.push_back(MergedKeys{em + "." + raw + "_" + d + "s", agg, py::reinterpret_borrow<py::object>(ms),
                                         em + "." + raw + "_" + n + "s", em + ".c" + raw + "_" + n + "s"});
            }
        }
    }
    return out;
}

py::object add_merged_interval_features(py::handle, py::handle features_map, py::handle merge_steps) {
    for (const MergedKeys& r : merged_keys(features_map, merge_steps)) {
        py::object cdf = features_map[py::str(r.source_key)];
        py::object pair = calls::merged_interval_calculator(py::str(r.agg_type), r.merge_step).attr("calculate")(cdf);
        features_map[py::str(r.done_key)] = pair[py::int_(0)];
        features_map[py::str(r.running_key)] = pair[py::int_(1)];
    }
    return py::reinterpret_borrow<py::object>(features_map);
}

// ---- the daily entry ------------------------------------------------------------------

// A selector of the form {"method": "keep" | "drop", "patterns": [text, ...]} (list or
// tuple), looked at without side effects; anything else leaves every feature computed.
fam::Selection plain_selection(py::handle selector) {
    fam::Selection all;
    if (!PyDict_Check(selector.ptr())) return all;
    PyObject* method = PyDict_GetItemString(selector.ptr(), "method");
    PyObject* patterns = PyDict_GetItemString(selector.ptr(), "patterns");
    if (method == nullptr || patterns == nullptr || !PyUnicode_CheckExact(method)) return all;
    if (!PyList_CheckExact(patterns) && !PyTuple_CheckExact(patterns)) return all;
    const std::string m = py::cast<std::string>(py::handle(method));
    if (m != "keep" && m != "drop") return all;
    fam::Selection out;
    for (py::handle p : py::handle(patterns)) {
        if (!PyUnicode_CheckExact(p.ptr())) return all;
        out.patterns.push_back(py::cast<std::string>(p));
    }
    out.mode = m == "keep" ? fam::Selection::Mode::Keep : fam::Selection::Mode::Drop;
    return out;
}

// The plan as calls of the core's run, in dispatch order; nullopt when some part of it
// must go through the methods (a family without a description, an overridden method, an
// argument list the method itself would refuse).
std::optional<std::vector<fam::FamilyCall>> plan_calls(py::handle self, py::handle features) {
    if (!PyDict_Check(features.ptr())) return std::nullopt;
    std::vector<std::string> methods = {"process_features", "select_features", "add_merged_interval_features",
                                        "adjust_cummulative_current_features"};
    std::vector<fam::FamilyCall> calls;
    try {
        for (auto item : py::reinterpret_borrow<py::dict>(features)) {
            if (!is_truthy(item.second)) continue;
            const std::string name = py::cast<std::string>(py::str(item.first));
            const fam::FamilyDef* family = fam::find_family(name);
            if (family == nullptr && name != "time") return std::nullopt;
            methods.push_back("add_" + name + "_features");
            for (py::handle args : item.second) {
                std::vector<py::handle> values;
                py::list held;
                for (py::handle v : args) held.append(v);
                for (py::handle v : held) values.push_back(v);
                if (family == nullptr) {
                    if (!values.empty()) return std::nullopt;
                    calls.push_back(fam::FamilyCall{});
                    continue;
                }
                const std::size_t n = family->params.size();
                const bool ref_default = n > 0 && family->params[n - 1].kind == fam::ParamKind::RefMarket;
                if (values.size() == n - 1 && ref_default) {
                    held.append(py::str(""));
                    values.push_back(held[n - 1]);
                }
                if (values.size() != n) return std::nullopt;
                calls.push_back(read_call(self, *family, values));
            }
        }
    } catch (py::error_already_set&) {
        return std::nullopt;  // the failing method reports it when its turn comes
    } catch (std::exception&) {
        return std::nullopt;
    }
    if (!own_methods(self, "PYFeatureCalculator", methods)) return std::nullopt;
    for (const char* cls : {"RollingStatisticsCalculator", "MergedIntervalFeatureCalculator"}) {
        if (!own_function("_feature", cls)) return std::nullopt;
    }
    return calls;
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
    const auto day_start = py::cast<std::int64_t>(start_time);

    py::object selected;
    std::optional<std::vector<fam::FamilyCall>> calls = plan_calls(self, features);
    std::optional<fam::RunSettings> settings;
    if (calls) {
        try {
            settings = run_settings();
        } catch (py::error_already_set&) {
            calls.reset();
        }
    }
    if (calls) {
        const std::vector<MergedKeys> keys = merged_keys(working, merge_steps);
        // the same check, in the same order, as building every merged table up front
        for (const MergedKeys& k : keys) {
            if (!working.contains(py::str(k.source_key))) throw py::key_error(k.source_key);
        }
        settings->trim = true;
        settings->day_start = day_start;
        PyDayMap map(self, working);
        fam::DailyRun run(map, *settings, plain_selection(selector));
        for (const MergedKeys& k : keys) {
            run.add_recipe(fam::MergedRecipe{k.source_key, core::rolling::parse_agg_type(k.agg_type),
                                             as_long(k.merge_step, "merge_step"), k.done_key, k.running_key});
        }
        for (fam::FamilyCall& call : *calls) run.add_call(std::move(call));
        run.run();
        selected = self.attr("select_features")(working, selector);
    } else {
        if (py::len(merge_steps) > 0) self.attr("add_merged_interval_features")(working, merge_steps);
        selected = self.attr("process_features")(working, features, selector);
    }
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
void arity_method(ClassDef& cls, const std::string& sig, const FamilyMethodBody& body) {
    cls.method(sig, handles_fn(body, std::make_index_sequence<N>{}));
}

}  // namespace

void family_method(ClassDef& cls, const std::string& class_name, const std::string& suffix, const char* map_name,
                   const fam::FamilyDef& family, FamilyMethodBody body, bool pair_market_default) {
    std::string sig = class_name + ".add_" + family.name + "_" + suffix + "(self, " + map_name;
    for (const auto& p : family.params) {
        sig += ", ";
        sig += p.name;
        const bool defaulted =
            p.kind == fam::ParamKind::RefMarket || (pair_market_default && p.kind == fam::ParamKind::PairMarket);
        if (defaulted) sig += "=''";
    }
    sig += ")";
    switch (family.params.size() + 2) {
        case 3: arity_method<3>(cls, sig, body); break;
        case 4: arity_method<4>(cls, sig, body); break;
        case 5: arity_method<5>(cls, sig, body); break;
        case 6: arity_method<6>(cls, sig, body); break;
        case 7: arity_method<7>(cls, sig, body); break;
        default: throw std::logic_error("family arity out of range");
    }
}

void define_py_feature_calculator(Body& body) {
    py::object base_init = root_global("FeatureCalculator").attr("__init__");
    ClassDef cls = body.class_("PYFeatureCalculator", "FeatureCalculator");
    cls.method("PYFeatureCalculator.__init__(self)", [base_init](py::handle self) { base_init(self, "features"); });
    cls.method("PYFeatureCalculator.add_merged_interval_features(self, features_map, merge_steps)",
               add_merged_interval_features);
    cls.method("PYFeatureCalculator.add_time_features(self, features_map)", add_time_features);
    // Every family with a declarative description, each declared as a method.
    for (const fam::FamilyDef* described : fam::all_families()) {
        const fam::FamilyDef& family = *described;
        family_method(cls, "PYFeatureCalculator", "features", "features_map", family,
                      [&family](const std::vector<py::handle>& a) { return run_family(family, a); });
    }
    cls.method("PYFeatureCalculator.add_features(self, features_map, features, selector, start_time, end_time)",
               add_features);
    cls.done();
}

}  // namespace rq::bind
