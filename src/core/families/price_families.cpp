// The price families of the built-in calculator, each one declarative description:
// the tables it reads (in read order), its formula and the features it writes (in order).
#include "core/families/price_families.h"

#include "core/families/family_constants.h"
#include "core/families/shared_params.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace rq::core::families {

namespace {

using K = ParamKind;

// Dividing by price makes the features independent of the price level: a line of 5 at a price of
// 1000 gives 0.005.
void macd(Builder& b) {
    const auto& s = b.params().steps;  // fast, slow, signal
    Ex price = b.price(), mclose = b.done("mclose"), cmclose = b.running("mclose");
    Ex fast = b.stat(StatType::Ewm, s[0], mclose, cmclose), slow = b.stat(StatType::Ewm, s[1], mclose, cmclose);
    Ex line = fast - slow;
    Ex signal = b.stat(StatType::Ewm, s[2], line);
    b.out("macd0", line / price);
    b.out("macd1", signal / price);
    b.out("macd2", (line - signal) / price);
}

// The signal line is a mean over MACD values, the oldest of which reads the longer line
// window behind it.
LookBackNeeds macd_look_back(const LookBack& lb) {
    const auto& s = lb.params().steps;  // fast, slow, signal
    // The fast step may be the larger one, so the need follows the maximum. Steps 12, 26 and 9
    // give 26 intervals for macd0 and 9 + 26 - 1 = 34 for macd1.
    const long line = std::max(s[0], s[1]);
    const std::int64_t macd0 = lb.window(line), macd1 = lb.behind(s[2], line);
    return {0, {{"macd0", macd0}, {"macd1", macd1}, {"macd2", std::max(macd0, macd1)}}};
}

void rsi(Builder& b) {
    const long window = b.params().steps[0];
    Ex mopen = b.done("mopen"), mclose = b.done("mclose"), cmopen = b.running("mopen"), cmclose = b.running("mclose");
    Ex ret = log(mclose / mopen), cret = log(cmclose / cmopen);
    Ex up = is_positive(ret), down = is_negative(ret), cup = is_positive(cret), cdown = is_negative(cret);
    Ex up_count = b.stat(StatType::Mean, window, up, cup);
    Ex down_count = b.stat(StatType::Mean, window, down, cdown);
    Ex total_up = b.stat(StatType::Mean, window, ret * up, cret * cup);
    Ex total_down = -1.0 * b.stat(StatType::Mean, window, ret * down, cret * cdown);
    b.out("rsi0", total_up / (total_up + total_down));
    // The counts are means of 0 and 1 flags, so shares of the window. With total_up 0.03,
    // total_down 0.01 and shares 0.6 and 0.2, both means are 0.05 and rsi1 is 0.5, while rsi0 is
    // 0.75. The floor, left out of these numbers, keeps a zero share from being the divisor.
    Ex mean_up = total_up / (up_count + kCountFloor), mean_down = total_down / (down_count + kCountFloor);
    b.out("rsi1", mean_up / (mean_up + mean_down));
}

LookBackNeeds rsi_look_back(const LookBack& lb) { return {lb.window(lb.params().steps[0]), {}}; }

// Rows of `intervals` merged intervals; past the largest long it is more rows than any table has.
long interval_rows(long merge_step, long intervals) {
    long rows = 0;
    return __builtin_mul_overflow(merge_step, intervals, &rows) ? std::numeric_limits<long>::max() : rows;
}

void price_move_range(Builder& b) {
    const long window = b.params().window;
    Ex price = b.price(), mhigh = b.done("mhigh"), mlow = b.done("mlow");
    Ex cmhigh = b.running("mhigh"), cmlow = b.running("mlow");
    // Average move per merged interval: from 98 to 110 over 12 intervals is 1. The shift counts
    // raw rows, hence merge step x window.
    Ex price_diff =
        (price - shift_rows(price, interval_rows(b.params().merge_step, window))) / static_cast<double>(window);
    Ex r_range = b.stat(StatType::Mean, mhigh - mlow, cmhigh - cmlow);
    b.out("range0", r_range / price);
    b.out("range1", price_diff / r_range);
}

// range1 also reads the price merge step x window raw rows back.
LookBackNeeds price_move_range_look_back(const LookBack& lb) {
    const auto& p = lb.params();
    const std::int64_t range = lb.window();
    const long rows = interval_rows(p.merge_step, p.window);
    // Shifting by 60 rows reads the 61st row counted from the current one; the largest long is
    // left alone because adding 1 would overflow.
    const long read_rows = rows < std::numeric_limits<long>::max() ? rows + 1 : rows;
    // With dump 60, merge step 5, window 12 and a start on a merged boundary, the range needs 3540
    // seconds and the shifted price 3600. A start further past the boundary can make the range the
    // larger one.
    return {range, {{"range1", std::max(range, lb.rows(read_rows))}}};
}

void price_trend(Builder& b) {
    Ex mclose = b.done("mclose"), cmclose = b.running("mclose");
    Ex r_mclose = b.stat(StatType::Mean, mclose, cmclose);
    // Both closes are divided by the window mean of their row, so the fit works on ratios whatever
    // the price level: 202 against a mean of 200 is 1.01.
    Ex fit = b.hours_fit(mclose / r_mclose, cmclose / r_mclose);
    b.out("slope", b.pick(fit, 0));
    b.out("r2", b.pick(fit, 1));
    b.out("prediction", b.pick(fit, 2));
}

// The fit runs over window means, the oldest of which reads a whole window behind it.
LookBackNeeds price_trend_look_back(const LookBack& lb) {
    return {lb.behind(lb.params().window, lb.params().window), {}};
}

void price_volume_corr(Builder& b) {
    const long merge_step = b.params().merge_step;
    Ex mclose = b.done("mclose"), cmclose = b.running("mclose");
    Ex bpq = b.done("bpq"), spq = b.done("spq"), cbpq = b.flow("bpq"), cspq = b.flow("spq");
    // Adding 1 keeps an interval without volume finite: log(0 + 1) is 0.
    Ex volume = log((bpq + spq) + 1.0), cvolume = log((cbpq + cspq) + 1.0);
    Ex corr0 = b.stat(StatType::Corr, mclose, cmclose, volume, cvolume);
    // Correlates changes instead of levels. A shift of merge_step rows goes one merged interval
    // back, and the running close is set against the completed one.
    Ex corr1 = b.stat(StatType::Corr, mclose - shift_rows(mclose, merge_step), cmclose - mclose, volume, cvolume);
    b.out("corr0", corr0);
    b.out("corr1", corr1);
}

// corr1 reads each close against the one before the window's oldest.
LookBackNeeds price_volume_corr_look_back(const LookBack& lb) {
    // An outer window of 2 adds one interval: a window of 12 needs 13.
    return {lb.window(), {{"corr1", lb.behind(lb.params().window, 2)}}};
}

// Window volume-weighted price of the block's market against its own price.
Ex norm_vwap(Builder& b, Ex price, Ex bq, Ex sq, Ex bpq, Ex spq, Ex cbq, Ex csq, Ex cbpq, Ex cspq) {
    Ex r_q = b.stat(StatType::Mean, bq + sq, cbq + csq);
    Ex r_pq = b.stat(StatType::Mean, bpq + spq, cbpq + cspq);
    // Both means cover the same window, so their interval counts cancel and the ratio is one of
    // totals: 1010 / 10 is 101, which against a price of 100 gives about 0.00995.
    return log((r_pq / r_q) / price);
}

void ohlcv(Builder& b) {
    Ex price = b.price(), open = b.done("open"), high = b.done("high"), low = b.done("low");
    Ex bq = b.done("bq"), sq = b.done("sq"), bpq = b.done("bpq"), spq = b.done("spq");
    Ex copen = b.running("open"), chigh = b.running("high"), clow = b.running("low");
    Ex cbq = b.flow("bq"), csq = b.flow("sq"), cbpq = b.flow("bpq"), cspq = b.flow("spq");
    b.out("open", log(b.stat(StatType::Mean, open, copen) / price));
    b.out("high", log(b.stat(StatType::Max, high, chigh) / price));
    b.out("low", log(b.stat(StatType::Min, low, clow) / price));
    Ex own = norm_vwap(b, price, bq, sq, bpq, spq, cbq, csq, cbpq, cspq);
    b.out("vwap", own);
    if (!b.params().has_ref) return;
    // Calls on b after this read and write the reference block, so everything for the own market
    // must be built before.
    b.reference();
    Ex rprice = b.price(), rbq = b.done("bq"), rsq = b.done("sq"), rbpq = b.done("bpq"), rspq = b.done("spq");
    Ex rcbq = b.flow("bq"), rcsq = b.flow("sq"), rcbpq = b.flow("bpq"), rcspq = b.flow("spq");
    Ex ref = norm_vwap(b, rprice, rbq, rsq, rbpq, rspq, rcbq, rcsq, rcbpq, rcspq);
    b.out("vwap", ref);
    b.out_pair("vwap_diff", own - ref);
}

void high_low_quantile(Builder& b) {
    const auto& p = b.params();
    Ex price = b.price(), high = b.done("high"), low = b.done("low"), chigh = b.running("high"),
       clow = b.running("low");
    // Levels come in pairs, high then low: 0.9, 0.1 gives high_0.9 and low_0.1. An unpaired last
    // level adds no feature, and i + 1 < size stays right for an empty list, where size - 1 would
    // wrap.
    for (std::size_t i = 0; i + 1 < p.levels.size(); i += 2) {
        b.out("high_" + p.level_texts[i], log(b.quantile(p.levels[i], high, chigh) / price));
        b.out("low_" + p.level_texts[i + 1], log(b.quantile(p.levels[i + 1], low, clow) / price));
    }
}

void volatility(Builder& b) {
    const long merge_step = b.params().merge_step;
    Ex price = b.price(), high = b.done("high"), low = b.done("low"), close = b.done("close");
    Ex chigh = b.running("high"), clow = b.running("low"), cclose = b.running("close");
    b.out("ret_std", b.stat(StatType::Std, log(close / shift_rows(close, merge_step)), log(cclose / close)));
    Ex r_high = b.stat(StatType::Max, high, chigh), r_low = b.stat(StatType::Min, low, clow);
    // The share of price gives the divisor a part that remains when all closes in the window are
    // equal and their deviation is 0.
    Ex scale = b.stat(StatType::Std, close, cclose) + kPriceShareOfScale * price;
    b.out("std_norm_high", (r_high - price) / scale);
    b.out("std_norm_low", (r_low - price) / scale);
}

// ret_std reads each close against the one before the window's oldest.
LookBackNeeds volatility_look_back(const LookBack& lb) {
    return {lb.window(), {{"ret_std", lb.behind(lb.params().window, 2)}}};
}

void high_low_time(Builder& b) {
    const double signal_time = b.params().signal_time;
    Ex high = b.done("high"), low = b.done("low"), chigh = b.running("high"), clow = b.running("low");
    Ex ts = b.row_time();
    // Nanoseconds to seconds, then to units of signal_time: a high 90 seconds old with signal_time
    // 300 has age 0.3.
    Ex high_age = ((ts - b.stat(StatType::MaxTime, high, chigh)) / common::kNsPerSecondF) / signal_time;
    Ex low_age = ((ts - b.stat(StatType::MinTime, low, clow)) / common::kNsPerSecondF) / signal_time;
    b.out("high_time0", high_age);
    b.out("low_time0", low_age);
    // exp(-age) is 1 for a fresh extreme and falls towards 0 with age, so the difference is
    // positive when the high is the later one: a high age of 0 and a low age of 1 give about
    // 0.632.
    b.out("high_low_time_diff", exp(-high_age) - exp(-low_age));
    b.out("high_time1", high_age / b.stat(StatType::Mean, high_age));
    b.out("low_time1", low_age / b.stat(StatType::Mean, low_age));
}

// The ages' window mean reads the oldest age's window behind it.
LookBackNeeds high_low_time_look_back(const LookBack& lb) {
    const long window = lb.params().window;
    // For a window of 12 the ages read 12 intervals and their means 12 + 12 - 1 = 23.
    const std::int64_t age = lb.window(), mean_age = std::max(age, lb.behind(window, window));
    return {age, {{"high_time1", mean_age}, {"low_time1", mean_age}}};
}

}  // namespace

// Built on the first call and const from then on, so pointers to its entries stay valid. The Step
// parameters of macd stand in the order in which its functions index steps. A name in a look-back
// rule must match the name given to b.out exactly, or LookBackNeeds::of falls back to the value
// for every other feature.
const std::vector<FamilyDef>& price_families() {
    static const std::vector<FamilyDef> families = {
        {"macd",
         {kMergeStep, {"fast_step", K::Step}, {"slow_step", K::Step}, {"signal_step", K::Step}, kMarket},
         macd,
         macd_look_back},
        {"rsi", {kMergeStep, {"signal_step", K::Step}, kMarket}, rsi, rsi_look_back},
        {"price_move_range", {kMergeStep, kSignalTime, kMarket}, price_move_range, price_move_range_look_back},
        {"price_trend", {kMergeStep, kSignalTime, kMarket}, price_trend, price_trend_look_back},
        {"price_volume_corr", {kMergeStep, kSignalTime, kMarket}, price_volume_corr, price_volume_corr_look_back},
        {"ohlcv",
         {kMergeStep, kSignalTime, {"trade_exchange_market", K::Market}, {"ref_exchange_market", K::RefMarket}},
         ohlcv,
         window_look_back},
        {"high_low_quantile",
         {kMergeStep, kSignalTime, {"quantiles", K::Levels}, kMarket},
         high_low_quantile,
         window_look_back},
        {"volatility", {kMergeStep, kSignalTime, kMarket}, volatility, volatility_look_back},
        {"high_low_time", {kMergeStep, kSignalTime, kMarket}, high_low_time, high_low_time_look_back},
    };
    return families;
}

}  // namespace rq::core::families
