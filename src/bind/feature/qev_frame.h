// The frame the expression families share: one call's engine module, its parameters read
// as the built-in family reads them, the input series names, the windowed statistics and
// the feature names, which come from the built-in calculator's own naming.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"
#include "core/families/daily_run.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace rq::bind {

// What every family member starts from: the engine's expression module, read once.
class ExprFamily {
public:
    explicit ExprFamily(py::handle self) : expr_(self.attr("expr")) {}

    py::object literal(const std::string& name) const { return expr_.attr("Literal")(name); }
    py::object op(const char* name, py::handle x) const { return expr_.attr("Ops").attr(name)(x); }
    py::object ops() const { return expr_.attr("Ops"); }

private:
    py::object expr_;
};

// One call of a family member: (self, exprs_map, parameters...).
class ExprCall {
public:
    ExprCall(const core::families::FamilyDef& family, const std::vector<py::handle>& args);

    const ExprFamily& engine() const { return engine_; }
    // EM + ".price", the completed merged interval of `raw`, the interval in progress.
    py::object price() const;
    py::object done(const char* raw) const;
    py::object running(const char* raw) const;
    // EM + "." + name: a plain series of the feed (".funding_rate", ".index_price").
    py::object series(const char* name) const;
    // The numbers go to the engine as the caller gave them: no parameter is validated.
    const py::object& merge_step() const { return merge_step_; }
    // The window in merged intervals: signal_time // (dump interval x merge step), the
    // interpreter's floor division (its own error for a zero merged interval).
    const py::object& signal_step() const { return window_; }
    // The i-th step-count parameter (macd's fast, slow and signal steps, rsi's window).
    const py::object& step(std::size_t i) const { return steps_.at(i); }
    // Quantile levels and their complements, each pair as the built-in family reads them.
    const core::families::CallParams& params() const { return call_.params; }

    // Running sums of the open interval scaled to a whole interval, in the order given.
    std::vector<py::object> rescaled(const std::vector<py::object>& running) const;

    // op(x, merge_step, step, True[, cx]): a windowed statistic, the interval in progress
    // blended in (without `cx`, x itself stands for it).
    py::object stat(const char* op, py::handle x, py::handle step, py::handle cx = py::handle()) const;
    // merge_maxtime / merge_mintime(x, merge_step, step, True, ts, cx): seconds since the extreme.
    py::object extreme_age(const char* op, py::handle x, py::handle step, py::handle cx) const;
    // merge_quantile(x, merge_step, step, q, True, cx).
    py::object quantile(py::handle x, py::handle step, double q, py::handle cx) const;
    // op(a, b, merge_step, step, True, ca, cb): a statistic of a pair of series.
    py::object pair_stat(const char* op, py::handle a, py::handle b, py::handle step, py::handle ca,
                         py::handle cb) const;
    // merge_loc_max / merge_loc_min(ref, merge_step, step, True, value, cref, cvalue): `value`
    // at the interval where `ref` has its window extreme (the reference series comes first).
    py::object located(const char* op, py::handle ref, py::handle value, py::handle step, py::handle cref,
                       py::handle cvalue) const;
    // `x` one merged interval (merge_step rows) earlier.
    py::object previous(py::handle x) const;

    // Stores `value` under the name the built-in family gives `feature` of this call: with the
    // reading market's short name, or (a pair feature) with the own and reference ones.
    // Members without a window carry MarketsOnly names.
    void store(const std::string& feature, py::handle value,
               core::families::Naming naming = core::families::Naming::WithParams);
    void store_pair(const std::string& feature, py::handle value,
                    core::families::Naming naming = core::families::Naming::WithParams);

    // Whether the call names a reference market; `reference()` makes the series read it and
    // the features carry its short name from then on.
    bool has_reference() const { return call_.params.has_ref; }
    void reference();
    // The series read from now on come from `m`; the naming stays (a required second market).
    void read_market(core::families::Market m);
    py::object map() const { return map_; }

private:
    py::object interval(const std::string& raw) const;
    void store_as(const std::string& feature, py::handle value, core::families::NameMarkets markets,
                  core::families::Naming naming);

    py::object self_;
    ExprFamily engine_;
    py::object map_;
    core::families::FamilyCall call_;
    py::object merge_step_, window_, ref_market_;
    std::vector<py::object> steps_;
    std::string market_;  // the market the series read
    core::families::NameMarkets naming_ = core::families::NameMarkets::Own;
};

// The rows the engine will run a plan over, while the daily entry builds that plan from the
// day's map (none for a member called on its own). A family may leave out terms that can
// only read before the first of these rows when that gives the same values.
std::optional<py::ssize_t> loaded_history_rows();

class LoadedHistory {
public:
    explicit LoadedHistory(py::ssize_t rows);
    ~LoadedHistory();
    LoadedHistory(const LoadedHistory&) = delete;
    LoadedHistory& operator=(const LoadedHistory&) = delete;

private:
    std::optional<py::ssize_t> outer_;
};

// a > b and a < b as the engine's 0/1 series.
py::object greater(py::handle a, py::handle b);
py::object less(py::handle a, py::handle b);

using ExprMember = void (*)(ExprCall&);
// Declares QEVFeatureCalculator.add_<family>_exprs with the built-in family's parameters.
void expr_family(ClassDef& cls, const char* family, ExprMember member);

void add_macd_exprs(ExprCall& c);
void add_rsi_exprs(ExprCall& c);
void add_price_move_range_exprs(ExprCall& c);
void add_price_trend_exprs(ExprCall& c);
void add_price_volume_corr_exprs(ExprCall& c);
void add_ohlcv_exprs(ExprCall& c);
void add_high_low_quantile_exprs(ExprCall& c);
void add_volatility_exprs(ExprCall& c);
void add_high_low_time_exprs(ExprCall& c);
void add_ob_volume_exprs(ExprCall& c);
void add_ob_center_exprs(ExprCall& c);
void add_basis_exprs(ExprCall& c);
void add_index_exprs(ExprCall& c);
void add_funding_rate_exprs(ExprCall& c);
void add_fixedstart_exprs(ExprCall& c);
void add_volume_spike_ohlcv_exprs(ExprCall& c);
void add_price_hl_volume_exprs(ExprCall& c);
void add_spread_exprs(ExprCall& c);
void add_bbo_idq_exprs(ExprCall& c);
void add_bbo_count_exprs(ExprCall& c);
void add_bbo_move_exprs(ExprCall& c);
void add_volume_exprs(ExprCall& c);
void add_directional_volume_exprs(ExprCall& c);
void add_count_volume_exprs(ExprCall& c);
void add_kline_engulfing_exprs(ExprCall& c);

}  // namespace rq::bind
