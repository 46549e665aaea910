// Expression twins of the built-in trade-volume and candle families: the same formulas,
// operand orders included, written for the outside engine and stored under the built-in
// features' names.
#include "bind/feature/params.h"
#include "bind/feature/qev_frame.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace rq::bind {

namespace {

// One market's features of a trade-flow family, in storing order.
using Features = std::vector<py::object>;

// (a - b) / (a + b).
py::object imbalance(py::handle a, py::handle b) {
    py::object x = py::reinterpret_borrow<py::object>(a), y = py::reinterpret_borrow<py::object>(b);
    return (x - y) / (x + y);
}

// The own market's features; with a reference market, that market's under its own short
// name, then own minus reference as "<name>_diff". `block` makes the features of the market
// the series read.
template <class Block>
void trade_flow(ExprCall& c, const std::vector<std::string>& names, Block block) {
    const Features own = block();
    for (std::size_t i = 0; i < names.size(); ++i) c.store(names[i], own.at(i));
    if (!c.has_reference()) return;
    c.reference();
    const Features ref = block();
    for (std::size_t i = 0; i < names.size(); ++i) c.store(names[i], ref.at(i));
    for (std::size_t i = 0; i < names.size(); ++i) c.store_pair(names[i] + "_diff", own[i] - ref[i]);
}

// Windowed mean notional per side.
struct SideNotional {
    py::object buy, sell;
};

SideNotional mean_notional(ExprCall& c) {
    py::object bpq = c.done("bpq"), spq = c.done("spq");
    const std::vector<py::object> flows = c.rescaled({c.running("bpq"), c.running("spq")});
    const py::object window = c.signal_step();
    return {c.stat("merge_mean", bpq, window, flows[0]), c.stat("merge_mean", spq, window, flows[1])};
}

// Notional of rising against falling intervals; the open interval judged by its own open.
Features directional_imbalance(ExprCall& c) {
    py::object open = c.done("open"), close = c.done("close"), bpq = c.done("bpq"), spq = c.done("spq");
    py::object copen = c.running("open"), cclose = c.running("close");
    const std::vector<py::object> flows = c.rescaled({c.running("bpq"), c.running("spq")});
    const py::object window = c.signal_step();
    py::object is_up = greater(close, open), is_down = less(close, open);
    py::object is_cup = greater(cclose, copen), is_cdown = less(cclose, copen);
    py::object pq = bpq + spq, cpq = flows[0] + flows[1];
    py::object up = c.stat("merge_mean", pq * is_up, window, cpq * is_cup);
    py::object down = c.stat("merge_mean", pq * is_down, window, cpq * is_cdown);
    return {imbalance(up, down)};
}

// Trade counts, and the average notional of a trade (window notional over window count).
Features count_imbalances(ExprCall& c) {
    py::object bc = c.done("bc"), sc = c.done("sc"), bpq = c.done("bpq"), spq = c.done("spq");
    const std::vector<py::object> flows =
        c.rescaled({c.running("bc"), c.running("sc"), c.running("bpq"), c.running("spq")});
    const py::object window = c.signal_step();
    py::object r_bc = c.stat("merge_mean", bc, window, flows[0]), r_sc = c.stat("merge_mean", sc, window, flows[1]);
    py::object r_bpq = c.stat("merge_mean", bpq, window, flows[2]);
    py::object r_spq = c.stat("merge_mean", spq, window, flows[3]);
    return {imbalance(r_bc, r_sc), imbalance(r_bpq / r_bc, r_spq / r_sc)};
}

// ---- candle engulfing ----

// A bar's prices as series: the engulfed bar of one look-back position.
struct Bar {
    py::object open, high, low, close;
};

// A tested candle: its body and its direction factors.
struct Candle {
    py::object open, close, up, down;
};

// Sums laid out as up body, down body, up range, down range.
using EngulfSums = std::array<py::object, 4>;

// weight x factors, multiplied left to right.
py::object product(const py::object& weight, std::initializer_list<py::object> factors) {
    py::object out = weight;
    for (const py::object& f : factors) out = out * f;
    return out;
}

// Adds one engulfed bar's terms for a tested body: an up body opening below and closing
// above the bar's body (or its whole range), a down body the mirror image.
void add_engulfed(EngulfSums& sums, const py::object& weight, const Candle& t, const Bar& h) {
    sums[0] = sums[0] + product(weight, {t.up, less(t.open, h.open), less(t.open, h.close), greater(t.close, h.open),
                                         greater(t.close, h.close)});
    sums[1] = sums[1] + product(weight, {t.down, greater(t.open, h.open), greater(t.open, h.close),
                                         less(t.close, h.open), less(t.close, h.close)});
    sums[2] = sums[2] + product(weight, {t.up, less(t.open, h.low), greater(t.close, h.high)});
    sums[3] = sums[3] + product(weight, {t.down, greater(t.open, h.high), less(t.close, h.low)});
}

// The look-back positions of range(count), `count` read as the built-in family reads it: a
// float of whole value counts as its integer (5.0 as 5), one with a fraction is refused naming
// it (`what`); an integer beyond the largest size is clipped to it.
py::ssize_t position_count(py::handle count, const std::string& what) {
    if (!is_integer(count)) return static_cast<py::ssize_t>(whole_number(count, what));
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(count.ptr()));
    if (!index) throw py::error_already_set();
    const py::ssize_t n = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

EngulfSums zero_sums() {
    const py::int_ zero(0);
    return {zero, zero, zero, zero};
}

}  // namespace

void add_volume_exprs(ExprCall& c) {
    std::vector<SideNotional> means;  // own, then the reference market's
    trade_flow(c, {"imbalance"}, [&] {
        means.push_back(mean_notional(c));
        return Features{imbalance(means.back().buy, means.back().sell)};
    });
    if (means.size() < 2) return;
    const SideNotional &own = means[0], &ref = means[1];
    c.store_pair("ref_trade_ratio", (ref.buy + ref.sell) / (own.buy + own.sell));
}

void add_directional_volume_exprs(ExprCall& c) {
    trade_flow(c, {"imbalance"}, [&] { return directional_imbalance(c); });
}

void add_count_volume_exprs(ExprCall& c) {
    trade_flow(c, {"imbalance0", "imbalance1"}, [&] { return count_imbalances(c); });
}

// Up minus down shares of the notional of earlier bars that a bar's body engulfs, by body
// and by whole range, for the last completed bar and the open bar, averaged over bars.
// Position 0 compares with the last completed bar itself: no shift is made there.
void add_kline_engulfing_exprs(ExprCall& c) {
    py::object shift = c.engine().ops().attr("shift");
    const py::object &merge_step = c.merge_step(), &kline_step = c.step(0), &signal_step = c.step(1);
    const py::ssize_t positions = position_count(kline_step, param_name("kline_engulfing", "kline_step"));
    py::object open = c.done("open"), high = c.done("high"), low = c.done("low"), close = c.done("close");
    py::object bpq = c.done("bpq"), spq = c.done("spq"), copen = c.running("open"), cclose = c.running("close");
    const std::vector<py::object> flows = c.rescaled({c.running("bpq"), c.running("spq")});
    const Candle done{open, close, greater(close, open), less(close, open)};
    const Candle running{copen, cclose, greater(cclose, copen), less(cclose, copen)};
    py::object pq = bpq + spq, cpq = flows[0] + flows[1];
    py::object r_pq = c.stat("merge_mean", pq, kline_step, cpq) * kline_step;
    const std::optional<py::ssize_t> history = loaded_history_rows();
    EngulfSums sums = zero_sums(), open_sums = zero_sums();
    for (py::ssize_t i = 0; i < positions; ++i) {
        py::object rows_back = py::int_(i) * merge_step;
        auto earlier = [&](const py::object& x) { return i == 0 ? x : shift(x, rows_back); };
        py::object weight = earlier(pq) / r_pq;
        py::object h_open = earlier(open), h_close = earlier(close), h_high = earlier(high), h_low = earlier(low);
        const Bar bar{h_open, h_high, h_low, h_close};
        add_engulfed(sums, weight, done, bar);
        add_engulfed(open_sums, weight, running, bar);
        // A bar wholly before the first loaded row has a missing weight on every row, which
        // leaves every sum missing (the built-in pass stops there too): later bars, all
        // missing as well, change nothing, so the plan is bounded by the history.
        if (history && !less(rows_back, py::int_(*history)).cast<bool>()) break;
    }
    std::array<py::object, 4> means;
    for (std::size_t k = 0; k < means.size(); ++k) means[k] = c.stat("merge_mean", sums[k], signal_step, open_sums[k]);
    c.store("oc_imbalance", means[0] - means[1]);
    c.store("hl_imbalance", means[2] - means[3]);
}

}  // namespace rq::bind
