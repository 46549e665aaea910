// The run configuration: class attributes read from the class at every call.
#include "bind/shapes.h"
#include "bind/constants.h"
#include "bind/tools/tools.h"
#include "core/common/time.h"

namespace rq::bind::tools {

namespace {

py::list str_list(std::initializer_list<const char*> names) {
    py::list out;
    for (const char* n : names) out.append(py::str(n));
    return out;
}

// A run of positions in a raw feature group, [start, stop); kToEnd runs to the end.
constexpr Py_ssize_t kToEnd = PY_SSIZE_T_MAX;
struct Span {
    Py_ssize_t start;
    Py_ssize_t stop;
};

// Roles of the raw features by their position in the default groups:
// trade open, high, low, close, bc, sc, bq, sq, bpq, spq;
// bbo mopen, mhigh, mlow, mclose, bid_p, ask_p, bid_q, ask_q, bid_idq, ask_idq, mc, bbo_mid_move;
// orderbook the l5 / l15 / l25 quantities, then their price-quantities.
constexpr Span kTradePrices{0, 4};      // open .. close
constexpr Span kTradeQuantities{6, 8};  // bq, sq
constexpr Span kTradeSums{4, kToEnd};   // counts and quantities from bc on
constexpr Span kBboPrices{0, 6};        // mopen .. ask_p
constexpr Span kBboQuantities{6, 10};   // bid_q .. ask_idq
constexpr Span kBboLast{3, 8};          // mclose .. ask_q
constexpr Span kBboSums{8, kToEnd};     // bid_idq on
constexpr Span kOrderbookQuantities{0, 6};
// Open, high, low and close sit first in the trade and bbo groups, in this order.
constexpr Py_ssize_t kOpen = 0, kHigh = 1, kLow = 2, kClose = 3;

// group[start:stop] as the host slices it (tolerant of short groups).
py::object cut(py::handle group, Span span) {
    py::object lo = py::int_(span.start);
    py::object hi = span.stop == kToEnd ? py::object(py::none()) : py::object(py::int_(span.stop));
    PyObject* s = PySlice_New(lo.ptr(), hi.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    py::object slice = py::reinterpret_steal<py::object>(s);
    return group[slice];
}

// [group[pos]]: a one-name list taken by position.
py::object pick(py::handle group, Py_ssize_t pos) {
    py::list out;
    out.append(group[py::int_(pos)]);
    return out;
}

py::object all_raw(py::handle cls) {
    return cls.attr("RAW_TRADE_FEATURES") + cls.attr("RAW_BBO_FEATURES") + cls.attr("RAW_ORDERBOOK_FEATURES") +
           cls.attr("RAW_FUNDING_FEATURES") + cls.attr("RAW_INDEX_FEATURES");
}

bool is_linear_swap(py::handle market) { return equals(market, "LinearSwap"); }

bool contains(py::handle seq, py::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Each name of `names`, the one equal to FUNDING_TIME_SOURCE renamed "funding_time".
void append_renaming_funding_time(py::list& out, py::handle cls, py::handle names) {
    for (py::handle name : names) {
        if (name.equal(cls.attr("FUNDING_TIME_SOURCE"))) out.append(py::str("funding_time"));
        else out.append(name);
    }
}

// ---- class methods ---------------------------------------------------------------

// A key naming one of the class's methods would replace it for the rest of the process, `set`
// included: every such key is refused before any is applied.
void refuse_method_names(py::handle cls, const py::list& keys) {
    for (py::handle key : keys) {
        if (!PyUnicode_Check(key.ptr())) continue;
        if (PyMethod_Check(py::getattr(cls, key, py::none()).ptr())) {
            throw py::value_error(py::repr(key).cast<std::string>() + " names a method of Constants, not a setting");
        }
    }
}

// A misspelt key would leave its setting as it was without a word: a key no step reads is set
// (callers may keep attributes of their own there) and named in a warning.
void set_attributes(py::handle cls, py::handle constants) {
    py::list keys;
    for (py::handle key : constants) keys.append(key);
    refuse_method_names(cls, keys);
    for (py::handle key : keys) {
        // a numpy integer is kept as its value: the interval's width would bound every product of it
        const py::object value = integer_value(constants[key]);
        if (PyObject_SetAttr(cls.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    warn_undeclared_keys(cls, keys);
}

// Raw column names: each raw feature with the interval suffix as the interval is given ("open_10s";
// "open_10.0s" for 10.0).
py::list raw_features(py::handle cls, py::handle market) {
    py::object names = is_linear_swap(market) ? all_raw(cls)
                                              : cls.attr("RAW_TRADE_FEATURES") + cls.attr("RAW_BBO_FEATURES") +
                                                    cls.attr("RAW_ORDERBOOK_FEATURES");
    py::list out;
    for (py::handle name : names) {
        out.append(py::str(name) + py::str("_") + py::str(cls.attr("DUMP_TIME_INTERVAL")) + py::str("s"));
    }
    return out;
}

// Prices (multiplied by the price factor) and quantities (divided by it), by position in
// the raw groups.
py::tuple multiplied_and_divided_features(py::handle cls, py::handle market) {
    py::object multiplied =
        cut(cls.attr("RAW_TRADE_FEATURES"), kTradePrices) + cut(cls.attr("RAW_BBO_FEATURES"), kBboPrices);
    if (is_linear_swap(market)) multiplied = multiplied + cls.attr("RAW_INDEX_FEATURES");
    py::object divided = cut(cls.attr("RAW_TRADE_FEATURES"), kTradeQuantities) +
                         cut(cls.attr("RAW_BBO_FEATURES"), kBboQuantities) +
                         cut(cls.attr("RAW_ORDERBOOK_FEATURES"), kOrderbookQuantities);
    return py::make_tuple(multiplied, divided);
}

py::object interval_features(py::handle cls, py::handle market) {
    if (!is_linear_swap(market)) {
        return cls.attr("RAW_TRADE_FEATURES") + cls.attr("RAW_BBO_FEATURES") + cls.attr("RAW_ORDERBOOK_FEATURES");
    }
    py::list out;
    for (py::handle name : all_raw(cls)) {
        if (name.not_equal(cls.attr("FUNDING_TIME_SOURCE"))) out.append(name);
    }
    return out;
}

py::list non_interval_features(py::handle cls, py::handle market) {
    py::list out;
    out.append(py::str("price"));
    if (is_linear_swap(market)) {
        append_renaming_funding_time(out, cls, cls.attr("RAW_FUNDING_FEATURES") + cls.attr("RAW_INDEX_FEATURES"));
    }
    return out;
}

py::list basic_features(py::handle cls, py::handle is_trade) {
    py::list out;
    if (flag_setting(is_trade, "is_trade")) {
        out.append(py::str("price"));
        out.append(py::str("move"));
        append_renaming_funding_time(out, cls, cls.attr("RAW_FUNDING_FEATURES"));
    }
    return out;
}

// How a raw feature is aggregated over a longer interval, by its position in the groups.
py::str agg_type(py::handle cls, py::handle feature) {
    py::object trade = cls.attr("RAW_TRADE_FEATURES");
    py::object bbo = cls.attr("RAW_BBO_FEATURES");
    if (contains(pick(trade, kOpen) + pick(bbo, kOpen), feature)) return py::str("first");
    if (contains(pick(trade, kHigh) + pick(bbo, kHigh), feature)) return py::str("max");
    if (contains(pick(trade, kLow) + pick(bbo, kLow), feature)) return py::str("min");
    if (contains(pick(trade, kClose) + cut(bbo, kBboLast) + cls.attr("RAW_ORDERBOOK_FEATURES") +
                     cls.attr("RAW_FUNDING_FEATURES") + cls.attr("RAW_INDEX_FEATURES"),
                 feature)) {
        return py::str("last");
    }
    if (contains(cut(trade, kTradeSums) + cut(bbo, kBboSums), feature)) return py::str("sum");
    throw py::value_error("only support " + py::str(all_raw(cls)).cast<std::string>());
}

// The class attributes: raw feature groups, their roles and the run's settings.
ClassDef& add_settings(ClassDef& c) {
    return c.attr("INDEX_NAME", py::str("ts"))
        .attr("RAW_TRADE_FEATURES", str_list({"open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"}))
        .attr("RAW_BBO_FEATURES", str_list({"mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q",
                                            "bid_idq", "ask_idq", "mc", "bbo_mid_move"}))
        .attr("RAW_ORDERBOOK_FEATURES",
              str_list({"bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q", "ask_l25_q", "bid_l5_pq",
                        "ask_l5_pq", "bid_l15_pq", "ask_l15_pq", "bid_l25_pq", "ask_l25_pq"}))
        .attr("RAW_FUNDING_FEATURES", str_list({"funding_rate", "funding_time_sec"}))
        .attr("RAW_INDEX_FEATURES", str_list({"index_price"}))
        .attr("PRICE_SOURCE", py::str("mclose"))
        .attr("MOVE_SOURCE", py::str("bbo_mid_move"))
        .attr("FUNDING_TIME_SOURCE", py::str("funding_time_sec"))
        .attr("DUMP_TIME_INTERVAL", py::int_(core::common::kDefaultDumpTimeInterval))
        .attr("ROLLING_WINDOW_NAN_LIMIT", py::float_(core::common::kDefaultNanLimit))
        .attr("DATES", py::list());
}

}  // namespace

void define_constants(Body& body) {
    ClassDef c = body.class_("Constants");
    add_settings(c)
        .class_method("Constants.set(cls, constants)", &set_attributes)
        .class_method("Constants.get_raw_features(cls, market='LinearSwap')", &raw_features)
        .class_method("Constants.get_multiplied_and_divided_features(cls, market='LinearSwap')",
                      &multiplied_and_divided_features)
        .class_method("Constants.get_interval_features(cls, market='LinearSwap')", &interval_features)
        .class_method("Constants.get_non_interval_features(cls, market='LinearSwap')", &non_interval_features)
        .class_method("Constants.get_basic_features(cls, is_trade=True)", &basic_features)
        .class_method("Constants.get_agg_type(cls, feature)", &agg_type);
    // what the caller adds later is told apart from the names loading declared
    keep_declared_constants(c.done());
}

void define_set_constants(Body& body) {
    body.def("set_constants(constants_dict)",
             [](py::handle constants_dict) { constants().attr("set")(constants_dict); });
}

}  // namespace rq::bind::tools
