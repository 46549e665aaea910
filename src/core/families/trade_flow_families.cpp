// The trade-flow families (volume, directional volume, count volume, notional at the
// price extremes) and the candle-engulfing family, each one declarative description:
// the tables it reads (in read order), its formula and the features it writes (in order).
// A trade-flow family computes its market's features, then, with a reference market,
// the same features of that market and the differences own minus reference.
#include "core/families/trade_flow_families.h"

#include "core/families/shared_params.h"
#include "core/families/candle_engulfing.h"

#include <array>
#include <string>

namespace rq::core::families {

namespace {

using K = ParamKind;

const ParamDecl kTradeMarket{"trade_exchange_market", K::Market};
const ParamDecl kRefMarket{"ref_exchange_market", K::RefMarket};

// (a - b) / (a + b): 1 where only a, -1 where only b, NaN where both are 0.
Ex imbalance(Ex a, Ex b) { return (a - b) / (a + b); }

// 1.0 where the close is strictly above (below) the open; a NaN price counts as neither.
Ex rises(Ex open, Ex close) { return is_positive(close - open); }
Ex falls(Ex open, Ex close) { return is_negative(close - open); }

// The features of one market, in write order.
template <std::size_t N>
using Features = std::array<Ex, N>;

template <std::size_t N>
void own_features(Builder& b, const std::array<const char*, N>& names, const Features<N>& values) {
    for (std::size_t i = 0; i < N; ++i) b.out(names[i], values[i]);
}

// The reference market's features, then the differences own minus reference.
template <std::size_t N>
void reference_features(Builder& b, const std::array<const char*, N>& names, const Features<N>& own,
                        const Features<N>& ref) {
    for (std::size_t i = 0; i < N; ++i) b.out(names[i], ref[i]);
    for (std::size_t i = 0; i < N; ++i) b.out_pair(std::string(names[i]) + "_diff", own[i] - ref[i]);
}

// Runs `market` for the own market and, when the call has one, for the reference market,
// writing as a trade-flow family does; `market` returns the block's features.
template <std::size_t N, class Market>
void trade_flow(Builder& b, const std::array<const char*, N>& names, Market market) {
    const Features<N> own = market();
    own_features(b, names, own);
    if (!b.params().has_ref) return;
    b.reference();
    reference_features(b, names, own, market());
}

// Windowed mean notional per side.
struct SideNotional {
    Ex buy, sell;
};

SideNotional mean_notional(Builder& b) {
    Ex bpq = b.done("bpq"), spq = b.done("spq"), cbpq = b.flow("bpq"), cspq = b.flow("spq");
    return {b.stat(StatType::Mean, bpq, cbpq), b.stat(StatType::Mean, spq, cspq)};
}

void volume(Builder& b) {
    const SideNotional own = mean_notional(b);
    const Features<1> own_imbalance{imbalance(own.buy, own.sell)};
    own_features<1>(b, {"imbalance"}, own_imbalance);
    if (!b.params().has_ref) return;
    b.reference();
    const SideNotional ref = mean_notional(b);
    reference_features<1>(b, {"imbalance"}, own_imbalance, {imbalance(ref.buy, ref.sell)});
    b.out_pair("ref_trade_ratio", (ref.buy + ref.sell) / (own.buy + own.sell));
}

// Notional of rising against falling intervals; the open interval judged by its own open.
Features<1> directional_imbalance(Builder& b) {
    Ex open = b.done("open"), close = b.done("close"), bpq = b.done("bpq"), spq = b.done("spq");
    Ex copen = b.running("open"), cclose = b.running("close"), cbpq = b.flow("bpq"), cspq = b.flow("spq");
    Ex pq = bpq + spq, cpq = cbpq + cspq;
    Ex up = b.stat(StatType::Mean, pq * rises(open, close), cpq * rises(copen, cclose));
    Ex down = b.stat(StatType::Mean, pq * falls(open, close), cpq * falls(copen, cclose));
    return {imbalance(up, down)};
}

void directional_volume(Builder& b) {
    trade_flow<1>(b, {"imbalance"}, [&] { return directional_imbalance(b); });
}

// Trade counts, and the average notional of a trade (window notional over window count).
Features<2> count_imbalances(Builder& b) {
    Ex bc = b.done("bc"), sc = b.done("sc"), bpq = b.done("bpq"), spq = b.done("spq");
    Ex cbc = b.flow("bc"), csc = b.flow("sc"), cbpq = b.flow("bpq"), cspq = b.flow("spq");
    Ex r_bc = b.stat(StatType::Mean, bc, cbc), r_sc = b.stat(StatType::Mean, sc, csc);
    Ex r_bpq = b.stat(StatType::Mean, bpq, cbpq), r_spq = b.stat(StatType::Mean, spq, cspq);
    return {imbalance(r_bc, r_sc), imbalance(r_bpq / r_bc, r_spq / r_sc)};
}

void count_volume(Builder& b) {
    trade_flow<2>(b, {"imbalance0", "imbalance1"}, [&] { return count_imbalances(b); });
}

// Notional of the interval of the window's highest against its lowest high/low price,
// and of its highest against its lowest volume-weighted price.
Features<2> extreme_imbalances(Builder& b) {
    Ex high = b.done("high"), low = b.done("low"), bq = b.done("bq"), sq = b.done("sq");
    Ex bpq = b.done("bpq"), spq = b.done("spq"), chigh = b.running("high"), clow = b.running("low");
    Ex cbq = b.flow("bq"), csq = b.flow("sq"), cbpq = b.flow("bpq"), cspq = b.flow("spq");
    Ex q = bq + sq, pq = bpq + spq, cq = cbq + csq, cpq = cbpq + cspq;
    Ex vwap = pq / q, cvwap = cpq / cq;
    Ex at_high = b.stat(StatType::MaxRef, pq, cpq, high, chigh);
    Ex at_low = b.stat(StatType::MinRef, pq, cpq, low, clow);
    Ex at_vwap_high = b.stat(StatType::MaxRef, pq, cpq, vwap, cvwap);
    Ex at_vwap_low = b.stat(StatType::MinRef, pq, cpq, vwap, cvwap);
    return {imbalance(at_high, at_low), imbalance(at_vwap_high, at_vwap_low)};
}

void price_hl_volume(Builder& b) {
    trade_flow<2>(b, {"imbalance0", "imbalance1"}, [&] { return extreme_imbalances(b); });
}

// Up minus down shares of the notional of earlier bars that a bar's body engulfs, by body
// and by whole range, for the last completed bar and the open bar, averaged over bars.
void kline_engulfing(Builder& b) {
    const long merge_step = b.params().merge_step, kline_step = b.params().steps[0], signal_step = b.params().steps[1];
    Ex open = b.done("open"), high = b.done("high"), low = b.done("low"), close = b.done("close");
    Ex bpq = b.done("bpq"), spq = b.done("spq"), copen = b.running("open"), cclose = b.running("close");
    Ex cbpq = b.flow("bpq"), cspq = b.flow("spq");
    Ex pq = bpq + spq;
    Ex window_pq = b.stat(StatType::Mean, kline_step, pq, cbpq + cspq) * static_cast<double>(kline_step);
    TableKernel sums_of = [merge_step, kline_step](const Grid& grid, const std::vector<const double*>& args,
                                                   const std::vector<double*>& outs) {
        engulfing_sums(grid, merge_step, kline_step, args, outs);
    };
    Ex sums = b.kernel(std::move(sums_of), {open, high, low, close, copen, cclose, pq, window_pq},
                       static_cast<int>(EngulfSum::Count));
    auto mean_of = [&](EngulfSum done, EngulfSum running) {
        return b.stat(StatType::Mean, signal_step, b.pick(sums, static_cast<int>(done)),
                      b.pick(sums, static_cast<int>(running)));
    };
    Ex up_body = mean_of(EngulfSum::UpBody, EngulfSum::OpenUpBody);
    Ex down_body = mean_of(EngulfSum::DownBody, EngulfSum::OpenDownBody);
    Ex up_range = mean_of(EngulfSum::UpRange, EngulfSum::OpenUpRange);
    Ex down_range = mean_of(EngulfSum::DownRange, EngulfSum::OpenDownRange);
    b.out("oc_imbalance", up_body - down_body);
    b.out("hl_imbalance", up_range - down_range);
}

// The signal window's means of engulfing sums, the oldest reading its bars' window behind it.
LookBackNeeds kline_engulfing_look_back(const LookBack& lb) {
    const auto& s = lb.params().steps;  // kline, signal
    return {lb.behind(s[1], s[0]), {}};
}

}  // namespace

const std::vector<FamilyDef>& trade_flow_families() {
    static const std::vector<FamilyDef> families = {
        {"volume", {kMergeStep, kSignalTime, kTradeMarket, kRefMarket}, volume, window_look_back},
        {"directional_volume",
         {kMergeStep, kSignalTime, kTradeMarket, kRefMarket},
         directional_volume,
         window_look_back},
        {"count_volume", {kMergeStep, kSignalTime, kTradeMarket, kRefMarket}, count_volume, window_look_back},
        {"kline_engulfing",
         {kMergeStep, {"kline_step", K::Step}, {"signal_step", K::Step}, {"exchange_market", K::Market}},
         kline_engulfing,
         kline_engulfing_look_back},
        {"price_hl_volume", {kMergeStep, kSignalTime, kTradeMarket, kRefMarket}, price_hl_volume, window_look_back},
    };
    return families;
}

}  // namespace rq::core::families
