// PYFeatureCalculator: the built-in calculator. Its families are declarative
// descriptions run by the core's daily run; this file holds the flow of its methods: the
// plan and the map go in (`params`, `day_map`), the features come out. The daily entry hands
// the whole plan to one run, which builds only the merged-interval tables the plan reads and
// keeps only the day's rows.
#include "bind/feature/py_calculator.h"

#include "bind/calls.h"
#include "bind/common.h"
#include "bind/feature/day_map.h"
#include "bind/feature/feature.h"
#include "bind/feature/params.h"
#include "bind/frame.h"
#include "bind/own.h"
#include "bind/unexpected.h"
#include "core/families/daily_run.h"
#include "core/families/graph.h"
#include "core/families/registry.h"

#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind {

namespace fam = rq::core::families;

namespace {

// One family method: a run of one call over the caller's map, every row kept.
py::object run_family(const fam::FamilyDef& family, const std::vector<py::handle>& args) {
    py::handle self = args[0];
    py::handle features_map = args[1];
    const std::vector<py::handle> params(args.begin() + 2, args.end());
    const fam::RunSettings settings = run_settings();
    fam::FamilyCall call = read_call(self, family, params);
    const auto map = py_day_map(self, features_map);
    fam::DailyRun run(*map, settings);
    run.add_call(std::move(call));
    run.run();
    return py::reinterpret_borrow<py::object>(features_map);
}

// ---- the time family and the merged tables ------------------------------------------

py::object add_time_features(py::handle self, py::handle features_map) {
    const auto map = py_day_map(self, features_map);
    fam::DailyRun run(*map, fam::RunSettings{});
    run.add_call(fam::FamilyCall{});
    run.run();
    return py::reinterpret_borrow<py::object>(features_map);
}

// The exchange-market strings of the map's feeds, in map order (of a map or its keys).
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
    py::object dump = dump_interval();
    const std::string d = whole_text(dump);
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

// The core's recipe of a merged table pair.
fam::MergedRecipe recipe_of(const MergedKeys& k) {
    return fam::MergedRecipe{k.source_key, core::rolling::parse_agg_type(k.agg_type),
                             whole_number(k.merge_step, "merge_step"), k.done_key, k.running_key};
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
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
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

}  // namespace

py::object add_features_without(py::handle self, py::handle features_map, py::handle features, py::handle selector,
                                py::handle start_time, py::handle end_time,
                                const std::unordered_set<std::string>& left_out) {
    // refused before any feature is computed, whichever route the plan takes
    nan_limit();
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
    const auto day_start = whole_number(start_time, "start_time");

    py::object selected;
    std::optional<std::vector<fam::FamilyCall>> calls = plan_calls(self, features);
    std::optional<fam::RunSettings> settings;
    if (calls) {
        try {
            settings = run_settings();
        } catch (py::error_already_set& e) {
            pass_unhandled(e);
            calls.reset();
        }
    }
    if (calls) {
        const std::vector<MergedKeys> keys = merged_keys(working, merge_steps);
        // the same check, in the same order, as building every merged table up front; a table
        // the reader left out, since no step reads it, counts as there
        for (const MergedKeys& k : keys) {
            if (!working.contains(py::str(k.source_key)) && !left_out.contains(k.source_key))
                throw py::key_error(k.source_key);
        }
        settings->trim = true;
        settings->day_start = day_start;
        const auto map = py_day_map(self, working);
        fam::DailyRun run(*map, *settings, plain_selection(selector));
        for (const MergedKeys& k : keys) run.add_recipe(recipe_of(k));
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

std::optional<std::vector<std::string>> builtin_reads(py::handle self, py::handle features, py::handle keys) {
    std::optional<std::vector<fam::FamilyCall>> calls = plan_calls(self, features);
    if (!calls) return std::nullopt;
    try {
        run_settings();
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
        return std::nullopt;  // the plan goes through the methods
    }
    std::vector<fam::MergedRecipe> recipes;
    for (const MergedKeys& k : merged_keys(keys, self.attr("get_merge_steps")(features)))
        recipes.push_back(recipe_of(k));
    return fam::keys_read(*calls, recipes);
}

namespace {

py::object add_features(py::handle self, py::handle features_map, py::handle features, py::handle selector,
                        py::handle start_time, py::handle end_time) {
    return add_features_without(self, features_map, features, selector, start_time, end_time, {});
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
