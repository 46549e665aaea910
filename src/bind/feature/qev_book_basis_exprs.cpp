// Expression twins of the built-in book, basis, funding and fixed-start families: the same
// formulas, written for the outside engine and stored under the built-in features' names.
// Book and best-bid-offer columns merge by their last value, so no running series here is
// rescaled; fixed-start takes its running sums as read.
#include "bind/feature/qev_frame.h"

#include <string>

namespace rq::bind {

namespace {

namespace fam = rq::core::families;

using BookLevel = fam::CallParams::BookLevel;

// Difference over the sum: bid-side (buy-side) share minus ask-side (sell-side) share.
py::object imbalance(const py::object& bid, const py::object& ask) { return (bid - ask) / (bid + ask); }

// A book column of one side at a depth level other than 1: "bid_l5_pq".
std::string depth_raw(const BookLevel& level, const char* side, const char* what) {
    return std::string(side) + "_l" + level.series_text + "_" + what;
}

// A series of the interval completed or in progress.
py::object interval(ExprCall& c, const std::string& raw, bool running) {
    return running ? c.running(raw.c_str()) : c.done(raw.c_str());
}

// Notional of one side at a level: price times quantity at the best bid and offer (price
// first), the book's notional column at any other level.
py::object notional(ExprCall& c, const BookLevel& level, const char* side, bool running) {
    const std::string s(side);
    if (level.best) return interval(c, s + "_p", running) * interval(c, s + "_q", running);
    return interval(c, depth_raw(level, side, "pq"), running);
}

// Quantity of one side at a level.
py::object quantity(ExprCall& c, const BookLevel& level, const char* side, bool running) {
    return interval(c, level.best ? std::string(side) + "_q" : depth_raw(level, side, "q"), running);
}

// Member 0 at the row, member 1 its window mean over intervals, member 2 the gap; stored as
// stem + "0", "1", "2", with both markets in the names of a pair.
void row_and_window_members(ExprCall& c, const std::string& stem, const py::object& now, const py::object& done,
                            const py::object& running, bool pair) {
    py::object window_mean = c.stat("merge_mean", done, c.signal_step(), running);
    auto store = [&](const std::string& member, const py::object& value, fam::Naming naming) {
        if (pair) {
            c.store_pair(stem + member, value, naming);
        } else {
            c.store(stem + member, value, naming);
        }
    };
    store("0", now, fam::Naming::MarketsOnly);
    store("1", window_mean, fam::Naming::WithParams);
    store("2", now - window_mean, fam::Naming::WithParams);
}

// Premium of a price over a reference price.
py::object premium(const py::object& price, const py::object& reference) { return price / reference - py::int_(1); }

}  // namespace

// The window mean of each interval's bid/ask notional imbalance, one feature per level.
void add_ob_volume_exprs(ExprCall& c) {
    for (const BookLevel& level : c.params().book_levels) {
        py::object bid_pq = notional(c, level, "bid", false), ask_pq = notional(c, level, "ask", false);
        py::object cbid_pq = notional(c, level, "bid", true), cask_pq = notional(c, level, "ask", true);
        py::object r_imbalance =
            c.stat("merge_mean", imbalance(bid_pq, ask_pq), c.signal_step(), imbalance(cbid_pq, cask_pq));
        c.store("imbalance_l" + level.text, r_imbalance);
    }
}

// The log of the window mean of each level's centre price (notional over quantity of both
// sides) against the price.
void add_ob_center_exprs(ExprCall& c) {
    py::object price = c.price();
    for (const BookLevel& level : c.params().book_levels) {
        py::object bid_q = quantity(c, level, "bid", false), ask_q = quantity(c, level, "ask", false);
        py::object bid_pq = notional(c, level, "bid", false), ask_pq = notional(c, level, "ask", false);
        py::object cbid_q = quantity(c, level, "bid", true), cask_q = quantity(c, level, "ask", true);
        py::object cbid_pq = notional(c, level, "bid", true), cask_pq = notional(c, level, "ask", true);
        py::object center = (bid_pq + ask_pq) / (bid_q + ask_q), ccenter = (cbid_pq + cask_pq) / (cbid_q + cask_q);
        py::object r_center = c.stat("merge_mean", center, c.signal_step(), ccenter);
        c.store("center_l" + level.text, c.engine().op("log", r_center / price));
    }
}

// The trade market's price against the reference market's, now and over the window.
void add_basis_exprs(ExprCall& c) {
    py::object price = c.price();
    c.read_market(fam::Market::Ref);
    py::object ref_price = c.price();
    c.read_market(fam::Market::Own);
    py::object mclose = c.done("mclose"), cmclose = c.running("mclose");
    c.read_market(fam::Market::Ref);
    py::object ref_mclose = c.done("mclose"), ref_cmclose = c.running("mclose");
    row_and_window_members(c, "basis", premium(price, ref_price), premium(mclose, ref_mclose),
                           premium(cmclose, ref_cmclose), true);
}

// A market's price against its index price, now and over the window.
void add_index_exprs(ExprCall& c) {
    py::object price = c.price(), index_price0 = c.series("index_price");
    py::object mclose = c.done("mclose"), cmclose = c.running("mclose");
    py::object index_price = c.done("index_price"), cindex_price = c.running("index_price");
    row_and_window_members(c, "basis", premium(price, index_price0), premium(mclose, index_price),
                           premium(cmclose, cindex_price), false);
}

// The funding rate itself, now and over the window.
void add_funding_rate_exprs(ExprCall& c) {
    py::object funding_rate0 = c.series("funding_rate");
    row_and_window_members(c, "rate", funding_rate0, c.done("funding_rate"), c.running("funding_rate"), false);
}

// The price against the open, high and low of the last completed bar and of the bar in
// progress, and the buy/sell notional imbalance of either bar and of both together.
void add_fixedstart_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    py::object price = c.price();
    py::object open = c.done("open"), high = c.done("high"), low = c.done("low");
    py::object copen = c.running("open"), chigh = c.running("high"), clow = c.running("low");
    py::object bpq = c.done("bpq"), spq = c.done("spq"), cbpq = c.running("bpq"), cspq = c.running("spq");
    // every logarithm is built before the first is stored
    py::object open0 = e.op("log", open / price), open1 = e.op("log", copen / price);
    py::object high0 = e.op("log", high / price), high1 = e.op("log", chigh / price);
    py::object low0 = e.op("log", low / price), low1 = e.op("log", clow / price);
    c.store("open0", open0);
    c.store("open1", open1);
    c.store("high0", high0);
    c.store("high1", high1);
    c.store("low0", low0);
    c.store("low1", low1);
    c.store("imbalance0", imbalance(bpq, spq));
    c.store("imbalance1", imbalance(cbpq, cspq));
    c.store("imbalance2", (((bpq + cbpq) - spq) - cspq) / (((bpq + cbpq) + spq) + cspq));
}

}  // namespace rq::bind
