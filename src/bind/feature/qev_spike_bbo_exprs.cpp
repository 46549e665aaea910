// Expression twins of the built-in volume-at-extreme and best-bid/offer families: the same
// formulas with the same operand orders, stored under the built-in features' names.
#include "bind/feature/qev_frame.h"

#include <vector>

namespace rq::bind {

namespace {

// Quantity and notional (bq + sq, bpq + spq) of the completed interval and of the
// interval in progress, the open interval's partial sums rescaled to a whole interval.
struct Flows {
    py::object q, pq, cq, cpq;
};

// The completed interval's sums, read before the family's running series; `running_flows`
// then reads and rescales those of the open interval.
struct DoneFlows {
    py::object bq, sq, bpq, spq;
};

DoneFlows done_flows(const ExprCall& c) { return {c.done("bq"), c.done("sq"), c.done("bpq"), c.done("spq")}; }

Flows running_flows(const ExprCall& c, const DoneFlows& d) {
    const std::vector<py::object> r =
        c.rescaled({c.running("bq"), c.running("sq"), c.running("bpq"), c.running("spq")});
    return {d.bq + d.sq, d.bpq + d.spq, r[0] + r[1], r[2] + r[3]};
}

// (a - b) / (a + b).
py::object imbalance(const py::object& a, const py::object& b) { return (a - b) / (a + b); }

// Ask minus bid over their midpoint.
py::object relative_spread(const py::object& bid, const py::object& ask) {
    return (ask - bid) / ((bid + ask) / py::int_(2));
}

// A value series read at the window's interval of largest notional.
struct PeakNotional {
    const ExprCall& c;
    const Flows& f;
    py::object window;
    py::object operator()(py::handle value, py::handle cvalue) const {
        return c.located("merge_loc_max", f.pq, value, window, f.cpq, cvalue);
    }
};

// Notional over quantity of the peak interval, against the reading market's price.
py::object peak_vwap(const ExprFamily& e, const PeakNotional& at_peak, py::handle price) {
    py::object vs_q = at_peak(at_peak.f.q, at_peak.f.cq);
    py::object vs_pq = at_peak(at_peak.f.pq, at_peak.f.cpq);
    return e.op("log", (vs_pq / vs_q) / price);
}

}  // namespace

void add_volume_spike_ohlcv_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    py::object price = c.price(), open = c.done("open"), high = c.done("high"), low = c.done("low");
    py::object close = c.done("close");
    const DoneFlows done = done_flows(c);
    py::object copen = c.running("open"), chigh = c.running("high"), clow = c.running("low");
    py::object cclose = c.running("close");
    const Flows flows = running_flows(c, done);
    const PeakNotional at_peak{c, flows, c.signal_step()};
    py::object vs_open = at_peak(open, copen), vs_high = at_peak(high, chigh);
    py::object vs_low = at_peak(low, clow), vs_close = at_peak(close, cclose);
    c.store("open", e.op("log", vs_open / price));
    c.store("high", e.op("log", vs_high / price));
    c.store("low", e.op("log", vs_low / price));
    c.store("close", e.op("log", vs_close / price));
    py::object own = peak_vwap(e, at_peak, price);
    c.store("vwap", own);
    if (!c.has_reference()) return;
    c.reference();
    py::object ref_price = c.price();
    const DoneFlows ref_done = done_flows(c);
    const Flows ref_flows = running_flows(c, ref_done);
    py::object ref = peak_vwap(e, PeakNotional{c, ref_flows, c.signal_step()}, ref_price);
    c.store("vwap", ref);
    c.store_pair("vwap_diff", own - ref);
}

namespace {

struct ExtremeImbalances {
    py::object at_hl, at_vwap;
};

// Notional of the interval of the window's highest high against that of its lowest low,
// and of its highest against its lowest volume-weighted price.
ExtremeImbalances extreme_imbalances(const ExprCall& c) {
    py::object high = c.done("high"), low = c.done("low");
    const DoneFlows done = done_flows(c);
    py::object chigh = c.running("high"), clow = c.running("low");
    const Flows f = running_flows(c, done);
    py::object vwap = f.pq / f.q, cvwap = f.cpq / f.cq;
    const py::object window = c.signal_step();
    py::object hh_volume = c.located("merge_loc_max", high, f.pq, window, chigh, f.cpq);
    py::object ll_volume = c.located("merge_loc_min", low, f.pq, window, clow, f.cpq);
    py::object vh_volume = c.located("merge_loc_max", vwap, f.pq, window, cvwap, f.cpq);
    py::object vl_volume = c.located("merge_loc_min", vwap, f.pq, window, cvwap, f.cpq);
    return {imbalance(hh_volume, ll_volume), imbalance(vh_volume, vl_volume)};
}

}  // namespace

void add_price_hl_volume_exprs(ExprCall& c) {
    const ExtremeImbalances own = extreme_imbalances(c);
    c.store("imbalance0", own.at_hl);
    c.store("imbalance1", own.at_vwap);
    if (!c.has_reference()) return;
    c.reference();
    const ExtremeImbalances ref = extreme_imbalances(c);
    c.store("imbalance0", ref.at_hl);
    c.store("imbalance1", ref.at_vwap);
    c.store_pair("imbalance0_diff", own.at_hl - ref.at_hl);
    c.store_pair("imbalance1_diff", own.at_vwap - ref.at_vwap);
}

// The latest spread fills missing quotes forward; the window mean reads the quotes as they are.
void add_spread_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    py::object bid_p = c.done("bid_p"), ask_p = c.done("ask_p");
    py::object cbid_p = c.running("bid_p"), cask_p = c.running("ask_p");
    py::object spread0 = relative_spread(e.op("ffill", cbid_p), e.op("ffill", cask_p));
    py::object r_spread =
        c.stat("merge_mean", relative_spread(bid_p, ask_p), c.signal_step(), relative_spread(cbid_p, cask_p));
    c.store("spread0", spread0, core::families::Naming::MarketsOnly);
    c.store("spread1", r_spread);
    c.store("spread2", spread0 - r_spread);
}

void add_bbo_idq_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    py::object bid_idq = c.done("bid_idq"), ask_idq = c.done("ask_idq");
    const std::vector<py::object> current = c.rescaled({c.running("bid_idq"), c.running("ask_idq")});
    const py::object window = c.signal_step();
    py::object r_bid_idq = c.stat("merge_mean", bid_idq, window, current[0]);
    py::object r_ask_idq = c.stat("merge_mean", ask_idq, window, current[1]);
    c.store("imbalance", (r_bid_idq - r_ask_idq) / (e.op("abs", r_bid_idq) + e.op("abs", r_ask_idq)));
}

// Window mean of the BBO count over rising intervals against that over falling ones; the
// open interval judged by its running close against the last completed one.
void add_bbo_count_exprs(ExprCall& c) {
    py::object mclose = c.done("mclose"), cmclose = c.running("mclose"), mc = c.done("mc");
    const std::vector<py::object> cmc = c.rescaled({c.running("mc")});
    const py::object window = c.signal_step();
    py::object is_up = greater(mclose, c.previous(mclose)), is_down = less(mclose, c.previous(mclose));
    py::object is_cup = greater(cmclose, mclose), is_cdown = less(cmclose, mclose);
    py::object up_mc = c.stat("merge_mean", mc * is_up, window, cmc[0] * is_cup);
    py::object down_mc = c.stat("merge_mean", mc * is_down, window, cmc[0] * is_cdown);
    c.store("imbalance", imbalance(up_mc, down_mc));
}

void add_bbo_move_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    py::object mclose = c.done("mclose"), move = c.done("bbo_mid_move");
    py::object cmclose = c.running("mclose"), cmove = c.running("bbo_mid_move");
    const py::object window = c.signal_step();
    py::object net_move = e.op("abs", e.op("log", mclose / c.previous(mclose)));
    py::object net_cmove = e.op("abs", e.op("log", cmclose / mclose));
    // the partial sum as read: both sides of the open interval's ratio cover the elapsed rows
    c.store("net_ratio", c.stat("merge_mean", net_move / move, window, net_cmove / cmove));
    const std::vector<py::object> whole = c.rescaled({cmove});
    c.store("move", c.stat("merge_mean", move, window, whole[0]));
}

}  // namespace rq::bind
