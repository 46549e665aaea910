// QEVFeatureCalculator: the feature plan written as expressions of the optional outside
// expression engine "qev", handed to it as one plan and, when validating, run through
// its interval simulator into a second feature map. The engine is found by name when
// the calculator is made; without it only the basic series come back.
#include "bind/common.h"
#include "bind/feature/feature.h"
#include "bind/feature/params.h"
#include "bind/feature/py_calculator.h"
#include "bind/feature/qev_frame.h"
#include "bind/frame.h"
#include "bind/shapes.h"
#include "core/common/numeric.h"
#include "core/common/time.h"
#include "core/families/registry.h"

#include <algorithm>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace rq::bind {

namespace {

constexpr const char* kPriceSuffix = ".price";

}  // namespace

namespace fam = rq::core::families;

// ---- the family frame -----------------------------------------------------------

// The engine module first, then the parameters (short names before anything else).
ExprCall::ExprCall(const fam::FamilyDef& family, const std::vector<py::handle>& args)
    : self_(py::reinterpret_borrow<py::object>(args.at(0))), engine_(args[0]),
      map_(py::reinterpret_borrow<py::object>(args.at(1))) {
    const std::vector<py::handle> params(args.begin() + 2, args.end());
    call_ = read_call(args[0], family, params, ParamReading::AsGiven);
    market_ = call_.market;
    py::object signal_time;
    for (std::size_t i = 0; i < family.params.size(); ++i) {
        // a numpy integer as its value: the engine's arithmetic would keep its width and overflow
        const py::object value = integer_value(params[i]);
        switch (family.params[i].kind) {
            case fam::ParamKind::MergeStep: merge_step_ = value; break;
            case fam::ParamKind::SignalTime: signal_time = value; break;
            case fam::ParamKind::Step: steps_.push_back(value); break;
            case fam::ParamKind::RefMarket: ref_market_ = value; break;
            default: break;
        }
    }
    if (signal_time) {
        window_ = floor_divide(signal_time, dump_interval() * merge_step_);
    }
}

void ExprCall::reference() {
    // Looked up only now, after the own entries are stored: a bad reference fails here.
    call_.ref_short = py::cast<std::string>(self_.attr("get_exchange_market_short_name")(ref_market_));
    call_.ref_market = py::str(ref_market_).cast<std::string>();
    market_ = call_.ref_market;
    naming_ = fam::NameMarkets::Ref;
}

py::object ExprCall::price() const { return engine_.literal(market_ + kPriceSuffix); }

py::object ExprCall::interval(const std::string& raw) const {
    return engine_.literal(market_ + "." + raw + "_" + call_.interval_text + "s");
}

py::object ExprCall::done(const char* raw) const { return interval(raw); }

py::object ExprCall::running(const char* raw) const { return interval(std::string("c") + raw); }

py::object ExprCall::series(const char* name) const { return engine_.literal(market_ + "." + name); }

void ExprCall::read_market(fam::Market m) { market_ = m == fam::Market::Own ? call_.market : call_.ref_market; }

std::vector<py::object> ExprCall::rescaled(const std::vector<py::object>& running) const {
    py::list series;
    for (const py::object& s : running) series.append(s);
    py::object ts = engine_.literal("ts");
    py::object ts0 = engine_.op("first", engine_.literal("ts"));
    py::object out = self_.attr("adjust_cummulative_current_features")(ts, ts0, merge_step(), series);
    std::vector<py::object> values;
    for (py::handle v : out) values.push_back(py::reinterpret_borrow<py::object>(v));
    if (values.size() != running.size())
        throw py::value_error("expected " + std::to_string(running.size()) + " rescaled series, got " +
                              std::to_string(values.size()));
    return values;
}

py::object ExprCall::stat(const char* op, py::handle x, py::handle step, py::handle cx) const {
    py::object fn = engine_.ops().attr(op);
    if (!cx) return fn(x, merge_step(), step, true);
    return fn(x, merge_step(), step, true, cx);
}

py::object ExprCall::extreme_age(const char* op, py::handle x, py::handle step, py::handle cx) const {
    return engine_.ops().attr(op)(x, merge_step(), step, true, engine_.literal("ts"), cx);
}

py::object ExprCall::quantile(py::handle x, py::handle step, double q, py::handle cx) const {
    return engine_.ops().attr("merge_quantile")(x, merge_step(), step, q, true, cx);
}

py::object ExprCall::located(const char* op, py::handle ref, py::handle value, py::handle step, py::handle cref,
                             py::handle cvalue) const {
    return engine_.ops().attr(op)(ref, merge_step(), step, true, value, cref, cvalue);
}

py::object ExprCall::previous(py::handle x) const { return engine_.ops().attr("shift")(x, merge_step()); }

py::object ExprCall::pair_stat(const char* op, py::handle a, py::handle b, py::handle step, py::handle ca,
                               py::handle cb) const {
    return engine_.ops().attr(op)(a, b, merge_step(), step, true, ca, cb);
}

void ExprCall::store_as(const std::string& feature, py::handle value, fam::NameMarkets markets, fam::Naming naming) {
    const fam::Output out{feature, -1, markets, 0, naming};
    map_[py::str(fam::feature_name(call_, out, call_.ref_short))] = value;
}

void ExprCall::store(const std::string& feature, py::handle value, fam::Naming naming) {
    store_as(feature, value, naming_, naming);
}

void ExprCall::store_pair(const std::string& feature, py::handle value, fam::Naming naming) {
    store_as(feature, value, fam::NameMarkets::OwnRef, naming);
}

namespace {

py::object compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

namespace {

// Set for the length of one plan build; the interpreter lock keeps it to one thread at a time.
thread_local std::optional<py::ssize_t> history_rows;

}  // namespace

std::optional<py::ssize_t> loaded_history_rows() { return history_rows; }

LoadedHistory::LoadedHistory(py::ssize_t rows) : outer_(history_rows) { history_rows = rows; }
LoadedHistory::~LoadedHistory() { history_rows = outer_; }

py::object greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
py::object less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }

void expr_family(ClassDef& cls, const char* family, ExprMember member) {
    const fam::FamilyDef* def = fam::find_family(family);
    if (def == nullptr) throw std::logic_error(std::string("no built-in family ") + family);
    family_method(cls, "QEVFeatureCalculator", "exprs", "exprs_map", *def,
                  [def, member](const std::vector<py::handle>& args) {
                      ExprCall call(*def, args);
                      member(call);
                      return call.map();
                  });
}

namespace {

constexpr const char* kEnginePackage = "qev";
constexpr const char* kEngineModule = "qev.feature";
constexpr const char* kEngineNames[] = {"expr", "FeatureFactory", "make_feature_plan", "run_interval_sim"};
constexpr long kDaysPerWeek = 7;
// The epoch day was a Thursday: whole days + 4 count from Sunday.
constexpr long kEpochWeekday = 4;

void init(py::handle self, const py::object& base_init) {
    base_init(self, "exprs");
    py::object spec = root_global("find_spec")(kEnginePackage);
    if (!is_truthy(spec)) {
        self.attr("is_available") = py::bool_(false);
        return;
    }
    py::object module = py::module_::import(kEngineModule);
    for (const char* name : kEngineNames) {
        if (!py::hasattr(module, name)) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, kEngineModule);
            throw py::error_already_set();
        }
        self.attr(name) = module.attr(name);
    }
    self.attr("is_available") = py::bool_(true);
}

// ---- the time family -------------------------------------------------------------

// Days since the epoch of each row's end, with the fraction of the day.
py::object epoch_days(const ExprFamily& f) {
    return f.literal("ts") / py::float_(core::common::kNsPerSecondF) / py::int_(core::common::kSecondsPerDay);
}

py::object day_angle(const ExprFamily& f) { return epoch_days(f) * py::int_(2) * py::float_(std::numbers::pi); }

// The weekday keeps the fraction of the day (it rises through each day), so it matches the
// built-in feature, which counts whole days, only at midnight.
py::object add_time_exprs(py::handle self, py::handle exprs_map) {
    const ExprFamily f(self);
    py::object day_of_week = remainder(epoch_days(f) + py::int_(kEpochWeekday), py::int_(kDaysPerWeek));
    exprs_map[py::str("time|day_of_week")] = day_of_week;
    exprs_map[py::str("time|time_of_day0")] = f.op("cos", day_angle(f));
    exprs_map[py::str("time|time_of_day1")] = f.op("sin", day_angle(f));
    return py::reinterpret_borrow<py::object>(exprs_map);
}

// The funding-time features have no expression: the market is checked by its short name
// (a bad one fails here as in the other members), the series is named, and the map comes
// back unchanged.
py::object add_funding_time_exprs(py::handle self, py::handle exprs_map, py::handle exchange_market) {
    const ExprFamily f(self);
    self.attr("get_exchange_market_short_name")(exchange_market);
    f.literal(py::str(exchange_market).cast<std::string>() + ".funding_time");
    return py::reinterpret_borrow<py::object>(exprs_map);
}

// ---- add_features ---------------------------------------------------------------

// Exchange markets of the ".price" keys, in map order (the plain key "price" is not one).
py::list price_markets(const py::dict& cut_map) {
    py::list markets;
    for (auto kv : cut_map) {
        if (!py::isinstance<py::str>(kv.first)) continue;
        const std::string key = kv.first.cast<std::string>();
        if (key.ends_with(kPriceSuffix)) markets.append(key.substr(0, key.find('.')));
    }
    return markets;
}

// A symbol a market does not quote (a reference feed without the delisted symbol) reads as
// missing values, as the built-in calculator's alignment to the trade symbols gives it.
py::object symbol_column(const py::object& pd, py::handle table, py::handle symbol) {
    if (table.attr("columns").contains(symbol)) return table[symbol];
    return pd.attr("Series")(core::common::kNaN, py::arg("index") = table.attr("index"), py::arg("dtype") = "float64");
}

// The stored raw day-table layout of one market for one trade symbol: the time stamps
// as a leading column, then EM + "_" + X + "." + R for every raw column R.
py::object simulator_table(const py::dict& cut_map, const std::string& market_key, py::handle symbol,
                           py::handle index_name) {
    py::list parts = py::str(market_key).attr("split")("_");
    py::object market = parts[py::int_(1)];
    py::object raw_features = constants().attr("get_raw_features")(market);
    const std::string prefix = market_key + "_" + py::str(symbol).cast<std::string>() + ".";
    py::object pd = root_global("pd");
    py::dict columns;
    for (py::handle raw : raw_features) {
        const std::string r = py::str(raw).cast<std::string>();
        columns[py::str(prefix + r)] = symbol_column(pd, cut_map[py::str(market_key + "." + r)], symbol);
    }
    py::object table = pd.attr("DataFrame")(columns);
    return table.attr("rename_axis")(index_name).attr("reset_index")();
}

// The most rows any table of the cut map holds: the simulator runs over the loaded rows.
py::ssize_t longest_table(const py::dict& cut_map) {
    py::ssize_t rows = 0;
    for (auto kv : cut_map) rows = std::max(rows, static_cast<py::ssize_t>(py::len(kv.second)));
    return rows;
}

void run_validation(py::handle self, const py::dict& cut_map, const py::list& markets, py::handle plan,
                    py::handle start_time, py::dict& result) {
    py::object index_name = time_index_name();
    py::object symbols = cut_map[py::str("price")].attr("columns");
    py::object run_interval_sim = self.attr("run_interval_sim");
    const py::object from = label_slice(start_time, py::none());
    py::dict per_feature;  // feature name -> list of symbol columns, in first appearance
    for (py::handle symbol : symbols) {
        py::list data;
        for (py::handle em : markets) {
            data.append(simulator_table(cut_map, em.cast<std::string>(), symbol, index_name));
        }
        py::object res = run_interval_sim(py::arg("feature_plan") = plan, py::arg("data") = data);
        py::object table = cut_rows(res.attr("to_df")().attr("set_index")(index_name), from);
        for (py::handle name : table.attr("columns")) {
            if (!per_feature.contains(name)) per_feature[name] = py::list();
            per_feature[name].cast<py::list>().append(table[name].attr("rename")(symbol));
        }
    }
    py::object concat = root_global("pd").attr("concat");
    for (auto kv : per_feature) {
        py::object joined = concat(kv.second, py::arg("axis") = 1);
        joined.attr("columns").attr("name") = "symbol";
        result[kv.first] = joined;
    }
}

py::object add_features(py::handle self, py::handle features_map, py::handle features, py::handle selector,
                        py::handle is_validating, py::handle look_back_days, py::handle start_time,
                        py::handle end_time) {
    py::object basic = constants().attr("get_basic_features")();
    py::dict result;
    py::dict cut_map;
    const py::object upto = label_slice(py::none(), end_time);
    for (py::handle kv : features_map.attr("items")()) {
        py::object key = kv[py::int_(0)], table = kv[py::int_(1)];
        if (basic.contains(key)) result[key] = table;
        cut_map[key] = cut_rows(table, upto);
    }
    if (!is_truthy(self.attr("is_available"))) return py::make_tuple(result, py::none());
    py::object dump_time_interval = dump_interval();
    const py::list markets = price_markets(cut_map);
    // numpy integers as their values, which the engine multiplies by the interval
    py::list merge_steps;
    for (py::handle step : self.attr("get_merge_steps")(features)) merge_steps.append(integer_value(step));
    py::object exprs_map;
    {
        const LoadedHistory history(longest_table(cut_map));
        exprs_map = self.attr("process_features")(py::dict(), features, selector);
    }
    py::object exprs = self.attr("FeatureFactory").attr("exprs")(exprs_map);
    py::object plan = self.attr("make_feature_plan")(
        py::arg("features") = exprs, py::arg("base_interval_secs") = dump_time_interval, py::arg("symbols") = markets,
        py::arg("merge_steps") = merge_steps, py::arg("lookback_days") = look_back_days);
    if (flag_setting(is_validating, "is_validating")) run_validation(self, cut_map, markets, plan, start_time, result);
    return py::make_tuple(result, plan);
}

}  // namespace

void define_qev_feature_calculator(Body& body) {
    py::object base_init = root_global("FeatureCalculator").attr("__init__");
    ClassDef cls = body.class_("QEVFeatureCalculator", "FeatureCalculator");
    cls.method("QEVFeatureCalculator.__init__(self)", [base_init](py::handle self) { init(self, base_init); });
    cls.method("QEVFeatureCalculator.add_time_exprs(self, exprs_map)", add_time_exprs);
    expr_family(cls, "macd", add_macd_exprs);
    expr_family(cls, "rsi", add_rsi_exprs);
    expr_family(cls, "price_move_range", add_price_move_range_exprs);
    expr_family(cls, "price_trend", add_price_trend_exprs);
    expr_family(cls, "price_volume_corr", add_price_volume_corr_exprs);
    expr_family(cls, "ohlcv", add_ohlcv_exprs);
    expr_family(cls, "high_low_quantile", add_high_low_quantile_exprs);
    expr_family(cls, "volatility", add_volatility_exprs);
    expr_family(cls, "high_low_time", add_high_low_time_exprs);
    expr_family(cls, "volume", add_volume_exprs);
    expr_family(cls, "directional_volume", add_directional_volume_exprs);
    expr_family(cls, "count_volume", add_count_volume_exprs);
    expr_family(cls, "volume_spike_ohlcv", add_volume_spike_ohlcv_exprs);
    expr_family(cls, "price_hl_volume", add_price_hl_volume_exprs);
    expr_family(cls, "kline_engulfing", add_kline_engulfing_exprs);
    expr_family(cls, "spread", add_spread_exprs);
    expr_family(cls, "bbo_idq", add_bbo_idq_exprs);
    expr_family(cls, "bbo_count", add_bbo_count_exprs);
    expr_family(cls, "bbo_move", add_bbo_move_exprs);
    expr_family(cls, "ob_volume", add_ob_volume_exprs);
    expr_family(cls, "ob_center", add_ob_center_exprs);
    expr_family(cls, "basis", add_basis_exprs);
    expr_family(cls, "fixedstart", add_fixedstart_exprs);
    expr_family(cls, "funding_rate", add_funding_rate_exprs);
    cls.method("QEVFeatureCalculator.add_funding_time_exprs(self, exprs_map, exchange_market)", add_funding_time_exprs);
    expr_family(cls, "index", add_index_exprs);
    cls.method(
        "QEVFeatureCalculator.add_features(self, features_map, features, selector, is_validating, look_back_days, "
        "start_time, end_time)",
        add_features);
    cls.done();
}

}  // namespace rq::bind
