// Declarative descriptions of the book, basis, funding, fixed-start and volume-spike
// families: the tables each reads (in read order), its formula and its features (in
// write order).
#include "core/families/book_basis_families.h"

#include "core/families/shared_params.h"
#include <cstdint>
#include <string>

namespace rq::core::families {

namespace {

using K = ParamKind;

const ParamDecl kLevels{"levels", K::BookLevels};

// Ask minus bid over their midpoint.
Ex relative_spread(Ex bid, Ex ask) { return (ask - bid) / ((bid + ask) / 2.0); }

// Difference over the sum: bid-side share minus ask-side share.
Ex imbalance(Ex bid, Ex ask) { return (bid - ask) / (bid + ask); }

void spread(Builder& b) {
    b.require_rows();  // its window mean reads the first row's time stamp
    Ex bid = b.done("bid_p"), ask = b.done("ask_p"), cbid = b.running("bid_p"), cask = b.running("ask_p");
    Ex spread0 = relative_spread(fill_forward(cbid), fill_forward(cask));
    Ex r_spread = b.stat(StatType::Mean, relative_spread(bid, ask), relative_spread(cbid, cask));
    b.out("spread0", spread0, Naming::MarketsOnly);
    b.out("spread1", r_spread);
    b.out("spread2", spread0 - r_spread);
}

// The latest spread reads no history.
LookBackNeeds spread_look_back(const LookBack& lb) { return {lb.window(), {{"spread0", 0}}}; }

void bbo_idq(Builder& b) {
    Ex bid = b.done("bid_idq"), ask = b.done("ask_idq"), cbid = b.flow("bid_idq"), cask = b.flow("ask_idq");
    Ex r_bid = b.stat(StatType::Mean, bid, cbid), r_ask = b.stat(StatType::Mean, ask, cask);
    b.out("imbalance", (r_bid - r_ask) / (abs(r_bid) + abs(r_ask)));
}

void bbo_count(Builder& b) {
    Ex mclose = b.done("mclose"), cmclose = b.running("mclose"), mc = b.done("mc"), cmc = b.flow("mc");
    // a > b exactly when a - b > 0 (NaN on either side: neither)
    Ex change = mclose - shift_rows(mclose, b.params().merge_step), cchange = cmclose - mclose;
    Ex up = b.stat(StatType::Mean, mc * is_positive(change), cmc * is_positive(cchange));
    Ex down = b.stat(StatType::Mean, mc * is_negative(change), cmc * is_negative(cchange));
    b.out("imbalance", imbalance(up, down));
}

// Each interval's close is compared with the one before the window's oldest.
LookBackNeeds shifted_window_look_back(const LookBack& lb) { return {lb.behind(lb.params().window, 2), {}}; }

void bbo_move(Builder& b) {
    Ex mclose = b.done("mclose"), move = b.done("bbo_mid_move");
    Ex cmclose = b.running("mclose"), cmove = b.running("bbo_mid_move");
    Ex net_move = abs(log(mclose / shift_rows(mclose, b.params().merge_step)));
    Ex net_cmove = abs(log(cmclose / mclose));
    // the partial sum as read: both sides of the ratio cover the elapsed rows
    b.out("net_ratio", b.stat(StatType::Mean, net_move / move, net_cmove / cmove));
    b.out("move", b.stat(StatType::Mean, move, whole_interval(cmove)));
}

LookBackNeeds bbo_move_look_back(const LookBack& lb) {
    return {lb.window(), {{"net_ratio", lb.behind(lb.params().window, 2)}}};
}

// A book column of one side at a depth level other than 1: "bid_l5_pq".
std::string depth_raw(const CallParams::BookLevel& level, const char* side, const char* what) {
    return std::string(side) + "_l" + level.series_text + "_" + what;
}

void ob_volume(Builder& b) {
    b.require_window();
    for (const auto& level : b.params().book_levels) {
        b.next_block();  // each level is read and written before the next
        Ex bid, ask, cbid, cask;
        if (level.best) {
            // declared one after the other: tables are read in declaration order
            Ex bid_p = b.done("bid_p"), bid_q = b.done("bid_q"), ask_p = b.done("ask_p"), ask_q = b.done("ask_q");
            Ex cbid_p = b.running("bid_p"), cbid_q = b.running("bid_q");
            Ex cask_p = b.running("ask_p"), cask_q = b.running("ask_q");
            bid = bid_p * bid_q, ask = ask_p * ask_q, cbid = cbid_p * cbid_q, cask = cask_p * cask_q;
        } else {
            bid = b.done(depth_raw(level, "bid", "pq").c_str());
            ask = b.done(depth_raw(level, "ask", "pq").c_str());
            cbid = b.running(depth_raw(level, "bid", "pq").c_str());
            cask = b.running(depth_raw(level, "ask", "pq").c_str());
        }
        b.out("imbalance_l" + level.text, b.stat(StatType::Mean, imbalance(bid, ask), imbalance(cbid, cask)));
    }
}

void ob_center(Builder& b) {
    b.require_window();
    Ex price = b.price();
    for (const auto& level : b.params().book_levels) {
        b.next_block();
        Ex bid_q, ask_q, bid_pq, ask_pq, cbid_q, cask_q, cbid_pq, cask_pq;
        if (level.best) {
            bid_q = b.done("bid_q"), ask_q = b.done("ask_q");
            bid_pq = b.done("bid_p") * bid_q, ask_pq = b.done("ask_p") * ask_q;
            cbid_q = b.running("bid_q"), cask_q = b.running("ask_q");
            cbid_pq = b.running("bid_p") * cbid_q, cask_pq = b.running("ask_p") * cask_q;
        } else {
            bid_q = b.done(depth_raw(level, "bid", "q").c_str()), ask_q = b.done(depth_raw(level, "ask", "q").c_str());
            cbid_q = b.running(depth_raw(level, "bid", "q").c_str());
            cask_q = b.running(depth_raw(level, "ask", "q").c_str());
            bid_pq = b.done(depth_raw(level, "bid", "pq").c_str());
            ask_pq = b.done(depth_raw(level, "ask", "pq").c_str());
            cbid_pq = b.running(depth_raw(level, "bid", "pq").c_str());
            cask_pq = b.running(depth_raw(level, "ask", "pq").c_str());
        }
        Ex center = (bid_pq + ask_pq) / (bid_q + ask_q), ccenter = (cbid_pq + cask_pq) / (cbid_q + cask_q);
        b.out("center_l" + level.text, log(b.stat(StatType::Mean, center, ccenter) / price));
    }
}

// Premium of a price over a reference price.
Ex premium(Ex price, Ex reference) { return price / reference + -1.0; }

// Member 0 at every row, member 1 its window mean over intervals, member 2 the gap.
void premium_members(Builder& b, Ex now, Ex done, Ex running, bool pair) {
    Ex r_basis = b.stat(StatType::Mean, done, running);
    auto out = [&](const char* feature, Ex value, Naming naming) {
        if (pair) {
            b.out_pair(feature, value, naming);
        } else {
            b.out(feature, value, naming);
        }
    };
    out("basis0", now, Naming::MarketsOnly);
    out("basis1", r_basis, Naming::WithParams);
    out("basis2", now - r_basis, Naming::WithParams);
}

// The premium now reads no history; the window mean does.
LookBackNeeds premium_look_back(const LookBack& lb) { return {lb.window(), {{"basis0", 0}}}; }

void basis(Builder& b) {
    Ex price = b.price();
    b.read_market(Market::Ref);
    Ex ref_price = b.price();
    b.read_market(Market::Own);
    Ex mclose = b.done("mclose"), cmclose = b.running("mclose");
    b.read_market(Market::Ref);
    Ex ref_mclose = b.done("mclose"), ref_cmclose = b.running("mclose");
    premium_members(b, premium(price, ref_price), premium(mclose, ref_mclose), premium(cmclose, ref_cmclose), true);
}

void index_premium(Builder& b) {
    Ex price = b.price(), index_price0 = b.series("index_price");
    Ex mclose = b.done("mclose"), cmclose = b.running("mclose");
    Ex index_price = b.done("index_price"), cindex_price = b.running("index_price");
    premium_members(b, premium(price, index_price0), premium(mclose, index_price), premium(cmclose, cindex_price),
                    false);
}

void fixedstart(Builder& b) {
    Ex price = b.price(), open = b.done("open"), high = b.done("high"), low = b.done("low");
    Ex copen = b.running("open"), chigh = b.running("high"), clow = b.running("low");
    // partial sums as read: both sides of each ratio cover the same rows
    Ex bpq = b.done("bpq"), spq = b.done("spq"), cbpq = b.running("bpq"), cspq = b.running("spq");
    b.out("open0", log(open / price));
    b.out("open1", log(copen / price));
    b.out("high0", log(high / price));
    b.out("high1", log(chigh / price));
    b.out("low0", log(low / price));
    b.out("low1", log(clow / price));
    b.out("imbalance0", imbalance(bpq, spq));
    b.out("imbalance1", imbalance(cbpq, cspq));
    b.out("imbalance2", (((bpq + cbpq) - spq) - cspq) / (((bpq + cbpq) + spq) + cspq));
}

// The members ending in 0 read the last completed interval, those ending in 1 the open
// one; imbalance2 adds the two intervals, so it reads the completed one too.
LookBackNeeds fixedstart_look_back(const LookBack& lb) {
    const std::int64_t last = lb.window(1);
    return {lb.window(0),
            {{"open0", last}, {"high0", last}, {"low0", last}, {"imbalance0", last}, {"imbalance2", last}}};
}

void funding_rate(Builder& b) {
    Ex rate0 = b.series("funding_rate"), rate = b.done("funding_rate"), crate = b.running("funding_rate");
    Ex r_rate = b.stat(StatType::Mean, rate, crate);
    b.out("rate0", rate0, Naming::MarketsOnly);
    b.out("rate1", r_rate);
    b.out("rate2", rate0 - r_rate);
}

LookBackNeeds funding_rate_look_back(const LookBack& lb) { return {lb.window(), {{"rate0", 0}}}; }

void funding_time(Builder& b) {
    Ex hours = b.series("funding_time");
    b.out("time0", hours);
    // the rounded hours at the latest rise stand for the funding period
    b.out("time1", hours / rise_level(hours));
}

// The window's peak-notional bar read from (value, its running frame).
struct PeakBar {
    Builder& b;
    Ex pq, cpq;
    Ex operator()(Ex value, Ex cvalue) const { return b.stat(StatType::MaxRef, value, cvalue, pq, cpq); }
};

// Notional over quantity of the peak bar, against the block market's price.
Ex peak_vwap(const PeakBar& at_peak, Ex price, Ex q, Ex cq) {
    Ex vs_q = at_peak(q, cq);
    Ex vs_pq = at_peak(at_peak.pq, at_peak.cpq);
    return log((vs_pq / vs_q) / price);
}

void volume_spike_ohlcv(Builder& b) {
    Ex price = b.price(), open = b.done("open"), high = b.done("high"), low = b.done("low"), close = b.done("close");
    Ex bq = b.done("bq"), sq = b.done("sq"), bpq = b.done("bpq"), spq = b.done("spq");
    Ex copen = b.running("open"), chigh = b.running("high"), clow = b.running("low"), cclose = b.running("close");
    Ex cbq = b.flow("bq"), csq = b.flow("sq"), cbpq = b.flow("bpq"), cspq = b.flow("spq");
    const PeakBar at_peak{b, bpq + spq, cbpq + cspq};
    b.out("open", log(at_peak(open, copen) / price));
    b.out("high", log(at_peak(high, chigh) / price));
    b.out("low", log(at_peak(low, clow) / price));
    b.out("close", log(at_peak(close, cclose) / price));
    Ex own = peak_vwap(at_peak, price, bq + sq, cbq + csq);
    b.out("vwap", own);
    if (!b.params().has_ref) return;
    b.reference();
    Ex rprice = b.price(), rbq = b.done("bq"), rsq = b.done("sq"), rbpq = b.done("bpq"), rspq = b.done("spq");
    Ex rcbq = b.flow("bq"), rcsq = b.flow("sq"), rcbpq = b.flow("bpq"), rcspq = b.flow("spq");
    Ex ref = peak_vwap(PeakBar{b, rbpq + rspq, rcbpq + rcspq}, rprice, rbq + rsq, rcbq + rcsq);
    b.out("vwap", ref);
    b.out_pair("vwap_diff", own - ref);
}

}  // namespace

const std::vector<FamilyDef>& book_basis_families() {
    static const std::vector<FamilyDef> families = {
        {"spread", {kMergeStep, kSignalTime, kMarket}, spread, spread_look_back},
        {"bbo_idq", {kMergeStep, kSignalTime, kMarket}, bbo_idq, window_look_back},
        {"bbo_count", {kMergeStep, kSignalTime, kMarket}, bbo_count, shifted_window_look_back},
        {"bbo_move", {kMergeStep, kSignalTime, kMarket}, bbo_move, bbo_move_look_back},
        {"ob_volume", {kMergeStep, kSignalTime, kLevels, kMarket}, ob_volume, window_look_back},
        {"ob_center", {kMergeStep, kSignalTime, kLevels, kMarket}, ob_center, window_look_back},
        {"basis",
         {kMergeStep, kSignalTime, {"trade_exchange_market", K::Market}, {"ref_exchange_market", K::PairMarket}},
         basis,
         premium_look_back},
        {"index", {kMergeStep, kSignalTime, kMarket}, index_premium, premium_look_back},
        {"fixedstart", {kMergeStep, kMarket}, fixedstart, fixedstart_look_back},
        {"funding_rate", {kMergeStep, kSignalTime, kMarket}, funding_rate, funding_rate_look_back},
        // time1 also reads back to the latest funding: a distance set by the data, not the parameters
        {"funding_time", {kMarket}, funding_time, no_look_back},
        {"volume_spike_ohlcv",
         {kMergeStep, kSignalTime, {"trade_exchange_market", K::Market}, {"ref_exchange_market", K::RefMarket}},
         volume_spike_ohlcv,
         window_look_back},
    };
    return families;
}

}  // namespace rq::core::families
