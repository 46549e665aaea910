// Expression twins of the built-in price families: the same formulas, written for the
// outside engine and stored under the built-in features' names, so the two calculators
// can be compared feature by feature.
#include "bind/feature/qev_frame.h"
#include "core/common/time.h"
#include "core/families/family_constants.h"

namespace rq::bind {

using core::families::kCountFloor;
using core::families::kPriceShareOfScale;

// Both averages take the completed closes plus the running close, so the values move on every row
// instead of once per merged interval. Steps 0, 1 and 2 are the fast, slow and signal lengths, in
// merged intervals.
void add_macd_exprs(ExprCall& c) {
    py::object price = c.price();
    py::object mclose = c.done("mclose"), cmclose = c.running("mclose");
    py::object fast = c.stat("merge_ewm", mclose, c.step(0), cmclose);
    py::object slow = c.stat("merge_ewm", mclose, c.step(1), cmclose);
    py::object macd = fast - slow;
    // The line already moves with the interval in progress: it is its own current value.
    py::object signal = c.stat("merge_ewm", macd, c.step(2));
    py::object diff = macd - signal;
    // Dividing by the current price makes all three values fractions of price, comparable across
    // symbols of different price levels.
    c.store("macd0", macd / price);
    c.store("macd1", signal / price);
    c.store("macd2", diff / price);
}

// Splits the log returns of merged intervals into gains and losses with 0/1 masks, then stores the
// share of gains twice: by total (rsi0) and by average size per move (rsi1). With plain averages
// over returns 0.03, -0.01, -0.01, -0.01, both totals are 0.0075 and rsi0 is 0.5, while the mean
// gain 0.03 against the mean loss 0.01 makes rsi1 0.75.
void add_rsi_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    const py::object window = c.step(0);
    py::object mopen = c.done("mopen"), mclose = c.done("mclose");
    py::object cmopen = c.running("mopen"), cmclose = c.running("mclose");
    py::object ret = e.op("log", mclose / mopen), cret = e.op("log", cmclose / cmopen);
    const py::int_ zero(0);
    // Both comparisons are strict, so an interval with a zero return counts as neither up nor
    // down.
    py::object up = greater(ret, zero), down = less(ret, zero);
    py::object cup = greater(cret, zero), cdown = less(cret, zero);
    py::object up_count = c.stat("merge_mean", up, window, cup);
    py::object down_count = c.stat("merge_mean", down, window, cdown);
    py::object total_up = c.stat("merge_mean", ret * up, window, cret * cup);
    // The sign is turned so that losses are a positive amount and the ratios below are shares of a
    // sum.
    py::object total_down = py::int_(-1) * c.stat("merge_mean", ret * down, window, cret * cdown);
    c.store("rsi0", total_up / (total_up + total_down));
    // The floor keeps the divisor above zero when the window has no move in one direction; that
    // side's total is zero too, so its mean comes out as 0.
    const py::float_ floor(kCountFloor);
    py::object mean_up = total_up / (up_count + floor), mean_down = total_down / (down_count + floor);
    c.store("rsi1", mean_up / (mean_up + mean_down));
}

void add_price_move_range_exprs(ExprCall& c) {
    py::object price = c.price();
    py::object mhigh = c.done("mhigh"), mlow = c.done("mlow");
    py::object cmhigh = c.running("mhigh"), cmlow = c.running("mlow");
    const py::object window = c.signal_step();
    // The shift counts rows, not merged intervals: a merge step of 5 and a window of 12 look back
    // 60 rows.
    py::object earlier = c.engine().ops().attr("shift")(price, c.merge_step() * window);
    py::object price_diff = (price - earlier) / window;
    py::object r_range = c.stat("merge_mean", mhigh - mlow, window, cmhigh - cmlow);
    c.store("range0", r_range / price);
    // Net move per interval over the mean high-low range, with the sign of the move: a rise of 24
    // over 12 intervals is 2 each, and against a mean range of 4 gives 0.5.
    c.store("range1", price_diff / r_range);
}

// The fit runs against hours since the epoch; the built-in family counts them from its
// first row, which moves only the intercept, and that is not stored.
void add_price_trend_exprs(ExprCall& c) {
    py::object mclose = c.done("mclose"), cmclose = c.running("mclose");
    py::object ts =
        c.engine().literal("ts") / py::float_(core::common::kNsPerSecondF) / py::int_(core::common::kSecondsPerHour);
    const py::object window = c.signal_step();
    py::object r_mclose = c.stat("merge_mean", mclose, window, cmclose);
    // Completed and running closes share one divisor, the row's window mean, so the slope reads as
    // a fraction of the mean price per hour.
    py::object norm = mclose / r_mclose, cnorm = cmclose / r_mclose;
    py::object slope = c.pair_stat("merge_lr_slope", ts, norm, window, ts, cnorm);
    py::object intercept = c.pair_stat("merge_lr_intercept", ts, norm, window, ts, cnorm);
    py::object r2 = c.pair_stat("merge_lr_r2", ts, norm, window, ts, cnorm);
    c.store("slope", slope);
    c.store("r2", r2);
    // The line is evaluated at the row's own time. The choice of time origin cancels here: slope
    // 0.01 with intercept 0 at hour 105 gives 1.05, as does intercept 1 at hour 5 when counting
    // starts at hour 100.
    c.store("prediction", slope * ts + intercept);
}

void add_price_volume_corr_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    py::object mclose = c.done("mclose"), cmclose = c.running("mclose");
    py::object bpq = c.done("bpq"), spq = c.done("spq");
    // The open interval holds only part of its flow, so its sums are scaled to a whole interval
    // before they are correlated alongside completed ones.
    const std::vector<py::object> flows = c.rescaled({c.running("bpq"), c.running("spq")});
    const py::object window = c.signal_step();
    py::object mclose_diff = mclose - e.ops().attr("shift")(mclose, c.merge_step());
    // For the interval in progress the preceding close is the latest completed one, so no shift is
    // needed.
    py::object cmclose_diff = cmclose - mclose;
    const py::int_ one(1);
    // Adding one keeps an interval without volume at log 1 = 0 instead of minus infinity.
    py::object volume = e.op("log", (bpq + spq) + one), cvolume = e.op("log", (flows[0] + flows[1]) + one);
    c.store("corr0", c.pair_stat("merge_corr", mclose, volume, window, cmclose, cvolume));
    c.store("corr1", c.pair_stat("merge_corr", mclose_diff, volume, window, cmclose_diff, cvolume));
}

namespace {

// Window volume-weighted price of the reading market against its own price.
py::object norm_vwap(ExprCall& c, py::handle window) {
    // Reads whichever market the call is set to at this moment, so the same code serves the own
    // market and, after reference(), the other one.
    const ExprFamily& e = c.engine();
    py::object price = c.price();
    py::object bq = c.done("bq"), sq = c.done("sq"), bpq = c.done("bpq"), spq = c.done("spq");
    const std::vector<py::object> flows =
        c.rescaled({c.running("bq"), c.running("sq"), c.running("bpq"), c.running("spq")});
    // The rescaled flows keep the order of the request: 0 and 1 belong to bq and sq, 2 and 3 to
    // bpq and spq. A ratio of two means over the same window equals the ratio of the sums, so 2020
    // over 20 is a price of 101, and against a price of 100 the result is log 1.01, about 0.00995.
    py::object r_q = c.stat("merge_mean", bq + sq, window, flows[0] + flows[1]);
    py::object r_pq = c.stat("merge_mean", bpq + spq, window, flows[2] + flows[3]);
    return e.op("log", (r_pq / r_q) / price);
}

}  // namespace

void add_ohlcv_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    const py::object window = c.signal_step();
    py::object price = c.price(), open = c.done("open"), high = c.done("high"), low = c.done("low");
    py::object copen = c.running("open"), chigh = c.running("high"), clow = c.running("low");
    // The open feature is the window's mean open, not its first one, while high and low are true
    // window extremes.
    c.store("open", e.op("log", c.stat("merge_mean", open, window, copen) / price));
    c.store("high", e.op("log", c.stat("merge_max", high, window, chigh) / price));
    c.store("low", e.op("log", c.stat("merge_min", low, window, clow) / price));
    // Must be built before reference() below, which redirects every later series to the other
    // market.
    py::object own = norm_vwap(c, window);
    c.store("vwap", own);
    if (!c.has_reference()) return;
    c.reference();
    py::object ref = norm_vwap(c, window);
    // Same feature name as above, but the naming now carries the reference market's short name, so
    // this is a separate entry.
    c.store("vwap", ref);
    // Each side is already relative to its own market's price, so differing price levels do not
    // enter the difference.
    c.store_pair("vwap_diff", own - ref);
}

// Each level gives a high feature at the level and a low one at its decimal complement.
void add_high_low_quantile_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    py::object price = c.price(), high = c.done("high"), low = c.done("low");
    py::object chigh = c.running("high"), clow = c.running("low");
    const py::object window = c.signal_step();
    const auto& p = c.params();
    // Levels are read two at a time, a level and then its complement: the pair 0.9, 0.1 gives the
    // 0.9 quantile of highs and the 0.1 quantile of lows. An empty list stores nothing.
    for (std::size_t i = 0; i + 1 < p.levels.size(); i += 2) {
        py::object r_high = c.quantile(high, window, p.levels[i], chigh);
        py::object r_low = c.quantile(low, window, p.levels[i + 1], clow);
        c.store("high_" + p.level_texts[i], e.op("log", r_high / price));
        c.store("low_" + p.level_texts[i + 1], e.op("log", r_low / price));
    }
}

void add_volatility_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    py::object price = c.price(), high = c.done("high"), low = c.done("low"), close = c.done("close");
    py::object chigh = c.running("high"), clow = c.running("low"), cclose = c.running("close");
    const py::object window = c.signal_step();
    py::object ret = e.op("log", close / e.ops().attr("shift")(close, c.merge_step()));
    // The running return starts from the last completed close, matching the close-to-close returns
    // above.
    py::object cret = e.op("log", cclose / close);
    c.store("ret_std", c.stat("merge_std", ret, window, cret));
    py::object r_high = c.stat("merge_max", high, window, chigh), r_low = c.stat("merge_min", low, window, clow);
    py::object r_close_std = c.stat("merge_std", close, window, cclose);
    // A small share of the price is added to the deviation so that a window of flat closes does
    // not divide by zero; numerator and divisor are both in price units, leaving a plain ratio.
    const py::float_ share(kPriceShareOfScale);
    c.store("std_norm_high", (r_high - price) / (r_close_std + share * price));
    c.store("std_norm_low", (r_low - price) / (r_close_std + share * price));
}

// Ages of the window's extremes as fractions of the window, and against their own window means.
void add_high_low_time_exprs(ExprCall& c) {
    const ExprFamily& e = c.engine();
    py::object high = c.done("high"), low = c.done("low"), chigh = c.running("high"), clow = c.running("low");
    const py::object window = c.signal_step();
    const py::float_ signal_time(c.params().signal_time);
    // The engine gives ages in seconds: with a signal time of 3600, a high 900 seconds old becomes
    // 0.25.
    py::object high_age = c.extreme_age("merge_maxtime", high, window, chigh) / signal_time;
    py::object low_age = c.extreme_age("merge_mintime", low, window, clow) / signal_time;
    c.store("high_time0", high_age);
    c.store("low_time0", low_age);
    // Positive when the high is the more recent extreme: ages 0.25 and 0.75 give 0.779 - 0.472,
    // about 0.31.
    c.store("high_low_time_diff", e.op("exp", e.op("neg", high_age)) - e.op("exp", e.op("neg", low_age)));
    // No running series is passed because the age already follows the interval in progress and
    // stands for its own current value. A result below 1 means the extreme is fresher than its
    // window average.
    c.store("high_time1", high_age / c.stat("merge_mean", high_age, window));
    c.store("low_time1", low_age / c.stat("merge_mean", low_age, window));
}

}  // namespace rq::bind
