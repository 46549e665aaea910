"""The label steps one by one on small hand-built price paths."""
import re

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

label = rq.label
NS = 10**9
T0 = pd.Timestamp("20240105").value + 10 * NS  # the day's first row
INF = float("inf")


def table(values, symbols=("A",)):
    values = np.asarray(values, dtype=float)
    if values.ndim == 1:
        values = values[:, None]
    idx = pd.Index(T0 + np.arange(len(values)) * 10 * NS, name="ts")
    return pd.DataFrame(values, index=idx, columns=pd.Index(list(symbols), name="symbol"))


def prepared(prices, return_type="time", merge_step=1, inner=False, weighted=False, end_rows=None, move=None,
             rates=None, hours=None, symbols=("A",)):
    price = table(prices, symbols)
    n = len(price)
    end = T0 + ((n if end_rows is None else end_rows) - 1) * 10 * NS
    zeros = table(np.zeros(price.shape), symbols)
    p = label.ReturnPreparedData(return_type, inner, merge_step, weighted, T0, end, price,
                                 zeros if move is None else table(move, symbols),
                                 zeros if rates is None else table(rates, symbols),
                                 table(np.ones(price.shape), symbols) if hours is None else table(hours, symbols))
    p.prepare_all()
    return p


def calculator(**over):
    s = dict(direction="forward", horizon_limits=[0.5, 2], n_multi=1, multi_limits=[1, 1], half_life=None,
             duration_handling_method=None, duration_vlimits=None, duration_qlimits=None,
             is_duration_qlimits_shared=False, target_time_selection_method=None, candidate_significance=1.0,
             candidate_compression_side=None, deduplication_method=None, is_funding_adjusting=False,
             is_horizon_adjusting=False, is_discrete=False, neutralization_method=None)
    s.update(over)
    return label.ReturnCalculator(**s)


def rows_of(target_time, symbol="A"):
    """Targets as row offsets from each row."""
    t = target_time[symbol].to_numpy()
    return ((t - target_time.index.to_numpy()) // (10 * NS)).tolist()


# ---- horizon limits ----------------------------------------------------------------------

@pytest.mark.parametrize("return_type,direction,limits,want", [
    ("time", "forward", [0.5, 2], [1, 1]),
    ("time", "sideways", [0.5, 2], [1, 1]),
    ("barrier", "nearest", [0.5, 2], [1, INF]),
    ("range", "forward", [0.5, 2], [1, 2]),
    ("range", "backward", [0.5, 2], [0.5, 1]),
    ("range", "nearest", [0.5, 2], [0.5, 2]),
    ("duration", "nearest", [1.5, 3], [1, 3]),
])
def test_horizon_limits_by_type_and_direction(return_type, direction, limits, want):
    c = calculator(direction=direction, horizon_limits=limits)
    p = prepared([1.0] * 5, return_type)
    c.update_horizon_limits(p)
    assert c.horizon_limits == want
    c.update_horizon_limits(p)
    assert c.horizon_limits == want


def test_horizon_limits_refuse_an_unknown_direction():
    with pytest.raises(ValueError, match="only support forward, backward and nearest"):
        calculator(direction="up").update_horizon_limits(prepared([1.0] * 5, "range"))


# ---- initial targets ---------------------------------------------------------------------

@pytest.mark.parametrize("direction,horizon,want_first", [
    ("forward", 60, 6), ("backward", 60, 6), ("nearest", 60, 6),
    ("forward", 45, 5), ("backward", 45, 4), ("nearest", 45, 4),
])
def test_time_targets_by_direction(direction, horizon, want_first):
    p = prepared([1.0] * 20)
    tt = calculator(direction=direction).initialize_target_time(p, horizon)
    offsets = rows_of(tt)
    assert offsets[0] == want_first
    assert tt["A"].iloc[-1] == tt.index[-1]  # the goal lies beyond the path: the last row


@pytest.mark.parametrize("direction,want", [("forward", "last"), ("backward", "first"), ("nearest", "first")])
def test_range_targets_on_a_flat_path(direction, want):
    p = prepared([5.0] * 8, "range")
    tt = calculator(direction=direction).initialize_target_time(p, 10)
    expected = p.horizon_cs.index[-1] if want == "last" else p.horizon_cs.index[0]
    assert (tt["A"] == expected).all()


def test_barrier_targets_are_band_exits():
    lp = [0, 0.0005, 0.0012, 0.0004, -0.0011, 0.0]
    p = prepared(np.exp(lp), "barrier")
    tt = calculator().initialize_target_time(p, 10)
    assert rows_of(tt) == [2, 3, 2, 1, 1, 0]


def test_nearest_moves_a_short_time_target_one_row_on():
    p = prepared([1.0] * 20)
    c = calculator(direction="nearest")
    c.update_horizon_limits(p)
    tt = c.initialize_target_time(p, 45)
    moved = c.adjust_target_time_by_limit_horizon(p, 45, tt)
    assert rows_of(moved)[0] == 5
    assert moved["A"].iloc[-1] == moved.index[-1]
    forward = calculator(direction="forward")
    assert forward.adjust_target_time_by_limit_horizon(p, 45, tt) is tt


def test_measure_that_decreases_is_refused():
    p = prepared([1.0] * 6, "range", inner=True, move=[0, 1, 2, 1, 3, 4])
    with pytest.raises(ValueError, match="do not decrease"):
        calculator().initialize_target_time(p, 1)


# ---- gap cut and validity ----------------------------------------------------------------

def test_gap_cut_stops_targets_at_the_last_move_before_the_gap():
    prices = [1.0, 1.01, 1.02, 1.03, np.nan, np.nan, np.nan, 1.05, 1.06, 1.07]
    p = prepared(prices, "range")
    (i1, i2), = p.missing_value_segments["A"]
    assert (i1, i2) == (T0 + 40 * NS, T0 + 60 * NS)
    c = calculator()
    tt = c.initialize_target_time(p, 150)
    before = rows_of(tt)
    cut = c.adjust_target_time_by_missing_value(p, tt)
    assert cut is tt
    after = rows_of(cut)
    # rows before the gap whose target lay beyond it end at the row before the gap (row 3)
    for row in range(4):
        if row + before[row] > 6:
            assert row + after[row] == 3
    assert after[4:] == before[4:]


@pytest.mark.parametrize("method,want", [("first", [0]), ("last", [7]), (None, [0, 1, 2, 3, 4, 6, 7])])
def test_deduplication_keeps_one_row_per_target(method, want):
    p = prepared(np.exp(np.arange(8) * 0.001), "range")
    c = calculator(deduplication_method=method, horizon_limits=[0, 100])
    c.update_horizon_limits(p)
    tt = pd.DataFrame({"A": np.full(8, p.horizon_cs.index[5])}, index=p.horizon_cs.index)
    valid, issue = c.calculate_is_valid(p, 5, tt)
    assert np.flatnonzero(valid["A"].to_numpy()).tolist() == want  # row 5 is its own target: horizon 0


def test_deduplication_refuses_other_methods():
    p = prepared([1.0, 1.1, 1.2], "range")
    tt = pd.DataFrame({"A": np.full(3, p.horizon_cs.index[2])}, index=p.horizon_cs.index)
    with pytest.raises(ValueError, match="^deduplication_method in return_params_dict is 'middle': only support first "
                                         "and last, or None to keep every target time$"):
        calculator(deduplication_method="middle").calculate_is_valid(p, 10, tt)


def test_issues_are_rows_stopped_at_the_end_within_the_day():
    p = prepared([1.0] * 10, end_rows=8)
    c = calculator()
    c.update_horizon_limits(p)
    tt = c.initialize_target_time(p, 30)
    valid, issue = c.calculate_is_valid(p, 30, tt)
    assert issue["A"].tolist() == [False] * 7 + [True] + [False] * 2
    assert valid["A"].tolist() == [True] * 7 + [False] * 3


# ---- duration limits ---------------------------------------------------------------------

@pytest.mark.parametrize("return_type,merge_step,horizon,vlimits,want", [
    ("time", 1, 300, [0.95, 1.05], (290, 310)),
    ("barrier", 1, 10, [1, 9], (100, 900)),
    ("range", 4, 10, [1, 9], (20, 180)),
])
def test_value_limits(return_type, merge_step, horizon, vlimits, want):
    n = 8640 // 2
    p = prepared(np.ones(n + 200), return_type, merge_step=merge_step)
    idx = p.horizon_cs.index
    offsets = np.arange(len(idx)) % 100
    tt = pd.DataFrame({"A": idx.to_numpy()[np.minimum(np.arange(len(idx)) + offsets, len(idx) - 1)]}, index=idx)
    valid = pd.DataFrame({"A": np.ones(len(idx), bool)}, index=idx)
    c = calculator(duration_handling_method="drop", duration_vlimits=vlimits)
    _, dropped = c.adjust_target_time_by_limit_duration(p, horizon, tt, valid)
    d = (tt["A"] - idx.to_numpy()) / NS
    assert dropped["A"].equals((d >= want[0]) & (d <= want[1]))
    c = calculator(duration_handling_method="clip", duration_vlimits=vlimits)
    clipped, same = c.adjust_target_time_by_limit_duration(p, horizon, tt, valid)
    assert same is valid
    d2 = (clipped["A"] - idx.to_numpy()) / NS
    expected = np.minimum(d.clip(*want) * NS + idx.to_numpy(), idx[-1])
    assert (clipped["A"].to_numpy() == expected).all() and d2.max() <= want[1]


def test_quantile_limits_take_real_durations():
    p = prepared(np.ones(120))
    idx = p.horizon_cs.index
    offsets = np.r_[np.arange(1, 11), np.zeros(110, int)]
    tt = pd.DataFrame({"A": idx.to_numpy()[np.arange(120) + offsets]}, index=idx)
    valid = pd.DataFrame({"A": offsets > 0}, index=idx)
    c = calculator(duration_handling_method="drop", duration_qlimits=[0.1, 0.9])
    _, kept = c.adjust_target_time_by_limit_duration(p, 60, tt, valid)
    assert kept["A"].sum() == 10  # limits 10 s and 100 s keep every valid duration


@pytest.mark.parametrize("method", ["Clip", "keep"])
def test_duration_method_is_checked(method):
    p = prepared(np.ones(10))
    tt = calculator().initialize_target_time(p, 10)
    valid = pd.DataFrame({"A": np.ones(10, bool)}, index=tt.index)
    with pytest.raises(ValueError, match="only support clip and drop"):
        calculator(duration_handling_method=method, duration_vlimits=[1, 2]).adjust_target_time_by_limit_duration(
            p, 10, tt, valid)


@pytest.mark.parametrize("method,vlimits,error,message", [
    *[(method, vlimits, TypeError, f"duration_handling_method '{method}' needs limits, but duration_vlimits is "
                                   f"{vlimits!r} and duration_qlimits is None: give")
      for method, vlimits in [("clip", None), ("drop", None), ("clip", [])]],
    # a method the step does not know wants no limits: it is named as unknown
    ("x", None, ValueError, "duration_handling_method in return_params_dict is 'x': only support clip and drop"),
])
def test_duration_method_without_limits_names_the_settings(method, vlimits, error, message):
    p = prepared(np.ones(10))
    tt = calculator().initialize_target_time(p, 10)
    valid = pd.DataFrame({"A": np.ones(10, bool)}, index=tt.index)
    c = calculator(duration_handling_method=method, duration_vlimits=vlimits, duration_qlimits=None)
    with pytest.raises(error, match="^" + re.escape(message)):
        c.adjust_target_time_by_limit_duration(p, 10, tt, valid)


def test_duration_off_passes_inputs_through():
    p = prepared(np.ones(10))
    tt = calculator().initialize_target_time(p, 10)
    valid = pd.DataFrame({"A": np.ones(10, bool)}, index=tt.index)
    out = calculator(duration_handling_method=None, duration_vlimits=[100, 0]).adjust_target_time_by_limit_duration(
        p, 10, tt, valid)
    assert out[0] is tt and out[1] is valid


# ---- extreme search ----------------------------------------------------------------------

@pytest.mark.parametrize("log_prices,targets,sign,want", [
    ([0.1, 0.3, 0.3, 0.2], [3, 3, 3, 3], 1, [1, 1, 2, 3]),
    ([0.3, 0.1, 0.2, 0.1], [3, 3, 3, 3], -1, [1, 1, 3, 3]),
    ([0.1, 0.2, 0.3, 0.4], [1, 2, 3, 3], 1, [1, 2, 3, 3]),
    ([0.1, 0.2, 0.3, 0.4], [1, 2, 3, 3], -1, [0, 1, 2, 3]),
    ([0.2, 0.2, 0.2], [2, 2, 2], 1, [0, 1, 2]),
    ([np.nan, np.nan, np.nan], [2, 2, 2], 1, [0, 1, 2]),
    ([0.5, 0.1, 0.9, 0.2], [0, 0, 3, 3], 1, [0, 1, 2, 3]),
    ([0.1, 0.5, 0.3, 0.9], [3, 0, 1, 3], 1, [3, 3, 3, 3]),
])
def test_extreme_time(log_prices, targets, sign, want):
    cur = T0 + np.arange(len(log_prices)) * 10 * NS
    got = label.ReturnCalculator.find_extreme_time(cur, cur[targets], np.array(log_prices), sign)
    assert ((got - cur[0]) // (10 * NS)).tolist() == want


def test_extreme_time_takes_a_target_between_rows_as_the_row_before():
    cur = T0 + np.arange(4) * 10 * NS
    got = label.ReturnCalculator.find_extreme_time(cur, cur[[1, 2, 3, 3]] + 9 * NS, np.array([0.1, 0.2, 0.3, 0.4]), 1)
    assert ((got - cur[0]) // (10 * NS)).tolist() == [1, 2, 3, 3]


def test_extreme_time_rejects_targets_beyond_the_path():
    cur = T0 + np.arange(3) * 10 * NS
    with pytest.raises(IndexError, match="^target position 3 is out of bounds for 3 rows$"):
        label.ReturnCalculator.find_extreme_time(cur, cur + 10 * NS, np.zeros(3), 1)
    with pytest.raises(IndexError):
        label.ReturnCalculator.find_extreme_time(cur[:0], cur[:0], np.zeros(0), 1)


# ---- on-path selection and compressors ---------------------------------------------------

@pytest.mark.parametrize("side,values,want", [
    ("valid", [0.01, -0.002, np.nan], [0.004, -0.002, np.nan]),
    ("invalid", [0.002, 0.004, 0.01], [0.0, 0.004, 0.01]),
    ("both", [0.002, 0.004, -0.01], [0.0, 0.004, -0.004]),
    (None, [0.002, 0.004, -0.01], [0.002, 0.004, -0.01]),
])
def test_compressors(side, values, want):
    p = prepared(np.ones(4))
    tt = calculator().initialize_target_time(p, 10)
    c = calculator(target_time_selection_method="hitting", candidate_significance=2, candidate_compression_side=side)
    _, compress = c.select_target_time_on_path(p, 400, tt)
    raw = pd.DataFrame({"A": values})
    np.testing.assert_allclose(compress(raw)["A"].to_numpy(), want, rtol=0, atol=1e-15)


def test_falsy_method_returns_the_table_and_the_identity():
    p = prepared(np.ones(4))
    tt = calculator().initialize_target_time(p, 10)
    out, compress = calculator(candidate_compression_side="sideways").select_target_time_on_path(p, 400, tt)
    raw = pd.DataFrame({"A": [0.5]})
    assert out is tt and compress(raw) is raw


def test_hitting_with_zero_significance_moves_every_target_to_its_row():
    p = prepared(np.exp(np.arange(6) * 0.01))
    tt = calculator().initialize_target_time(p, 30)
    out, _ = calculator(target_time_selection_method="hitting", candidate_significance=0).select_target_time_on_path(
        p, 30, tt)
    assert (out["A"].to_numpy() == out.index.to_numpy()).all()


@pytest.mark.parametrize("method,side,message", [
    ("first", "sideways", "only support valid, invalid and both"),
    ("middle", "sideways", "only support valid, invalid and both"),
    ("middle", None, "only support hitting, first, last, dominant and endpoint"),
])
def test_selection_settings_are_checked(method, side, message):
    p = prepared(np.ones(4))
    tt = calculator().initialize_target_time(p, 10)
    c = calculator(target_time_selection_method=method, candidate_compression_side=side)
    with pytest.raises(ValueError, match=message):
        c.select_target_time_on_path(p, 10, tt)


def test_extreme_rule_takes_a_significant_low_when_the_window_only_falls():
    p = prepared(np.exp([0.0, -0.001, -0.003, -0.002, -0.004]))
    tt = pd.DataFrame({"A": np.full(5, p.horizon_cs.index[4])}, index=p.horizon_cs.index)
    c = calculator(target_time_selection_method="first", candidate_significance=1)
    out, _ = c.select_target_time_on_path(p, 1, tt)  # min_ret 0.0001
    assert rows_of(out)[0] == 4


# ---- raw return, adjustment, weights, issues ---------------------------------------------

def test_raw_return_masks_invalid_cells_and_counts_funding_after_the_row():
    rates = np.zeros(12)
    rates[3] = 0.01
    hours = np.ones(12)
    hours[3] = 0
    p = prepared(np.exp(np.arange(12) * 0.001), rates=rates, hours=hours, end_rows=9)
    c = calculator()
    raw, funding, horizon, duration, issue = c.calculate_raw_return(p, 30)
    np.testing.assert_allclose(raw["A"].iloc[:9], 0.003, rtol=1e-9)
    assert duration["A"].iloc[0] == 30.0 and (horizon["A"].iloc[:9] == duration["A"].iloc[:9]).all()
    assert funding["A"].iloc[0] == pytest.approx(np.log(1.01)) and funding["A"].iloc[3] == 0
    assert raw["A"].iloc[9:].isna().all() and duration["A"].iloc[9:].isna().all()


def test_adjustment_order_and_duration_labels():
    p = prepared(np.ones(4))
    idx = p.horizon_cs.index
    raw = pd.DataFrame({"A": [0.001, np.nan, -0.002, 0.0]}, index=idx)
    funding = pd.DataFrame({"A": [0.0005, 0.0, 0.0, 0.0]}, index=idx)
    horizon = pd.DataFrame({"A": [150.0, 300.0, 300.0, 300.0]}, index=idx)
    duration = pd.DataFrame({"A": [150.0, 300.0, 600.0, 300.0]}, index=idx)
    c = calculator(is_horizon_adjusting=True, is_funding_adjusting=True)
    got = c.adjust_raw_return(p, 300, raw, funding, horizon, duration)
    np.testing.assert_allclose(got["A"].to_numpy(), [(0.002 - 0.0005) * 1e4, np.nan, -20.0, 0.0])
    signs = calculator(is_discrete=True).adjust_raw_return(p, 300, raw, funding, horizon, duration)
    np.testing.assert_array_equal(signs["A"].to_numpy(), [1, np.nan, -1, 0])
    pd_ = prepared(np.ones(4), "duration")
    dur = calculator(is_discrete=True, neutralization_method="mean").adjust_raw_return(
        pd_, 300, raw, funding, horizon, duration)
    np.testing.assert_allclose(dur["A"].to_numpy(), [0.5, 1.0, 2.0, 1.0])


def test_neutralization_needs_two_symbols():
    p = prepared(np.ones(3))
    t = pd.DataFrame({"A": [0.1, 0.2, 0.3]}, index=p.horizon_cs.index)
    with pytest.raises(ValueError, match="only support multiple symbols"):
        calculator(neutralization_method="mean").adjust_raw_return(p, 10, t, t, t, t)


@pytest.mark.parametrize("half_life,want", [(60, [1.0, 0.25, np.nan]), (0, [1, 1, 1]), (None, [1, 1, 1])])
def test_weights(half_life, want):
    d = pd.DataFrame({"A": [0.0, 120.0, np.nan]})
    np.testing.assert_array_equal(calculator(half_life=half_life).calculate_weight(d)["A"].to_numpy(), want)


def test_record_data_issues_appends_sort_keys_and_messages():
    issue = pd.DataFrame({"A": [False, True], "B": [False, False]})
    c = calculator()
    issues = {}
    out = c.record_data_issues(issues, 60, 45, issue)
    c.record_data_issues(issues, 60, 45, issue)
    msg = "DataInsufficientWarning: Target time exceeds current samples for (pred_horizon=60, sub_horizon=45)"
    assert out is issues and issues == {"A": [[(2, 60, 45), msg], [(2, 60, 45), msg]]}


# ---- the sub-horizon loop ----------------------------------------------------------------

@pytest.mark.parametrize("limits,n_multi,horizon,want", [
    ([0.5, 1.5], 5, 60, [30, 45, 60, 75, 90]),
    ([0.5, 1.0], 3, 5, [2, 4, 5]),
    ([0.5, 1.0], 1, 60, [30]),
    ([0.8, 1.0], 3, 2, [2, 2, 2]),
    ([1.5, 0.5], 3, 10, [15, 10, 5]),
])
def test_sub_horizons_in_their_order(limits, n_multi, horizon, want):
    p = prepared(np.ones(5))  # every target runs past the end: one issue per sub-horizon
    issues = {}
    fm, issues = calculator(n_multi=n_multi, multi_limits=limits).calculate_return({}, issues, p, horizon)
    assert [key[2] for key, _ in issues["A"]] == want
    assert list(fm) == [f"ret-{horizon}"]


def test_a_whole_float_horizon_stores_the_label_of_its_integer():
    p = prepared(np.exp(np.arange(30) * 0.001), end_rows=10)
    want = calculator().calculate_return({}, {}, p, 20)[0]
    got = calculator().calculate_return({}, {}, p, 20.0)[0]
    assert list(got) == list(want) == ["ret-20"]
    pd.testing.assert_frame_equal(got["ret-20"], want["ret-20"])


def test_no_sub_horizon_is_a_division_by_zero():
    with pytest.raises(ZeroDivisionError):
        calculator(n_multi=0).calculate_return({}, {}, prepared(np.ones(5)), 10)


def test_label_is_the_weighted_mean_of_the_sub_horizons():
    p = prepared(np.exp(np.arange(30) * 0.001), end_rows=10)
    fm, _ = calculator(n_multi=3, multi_limits=[0.5, 1.5], half_life=20).calculate_return({}, {}, p, 20)
    w = 2.0 ** (-np.array([10, 20, 30]) / 20)
    want = (w * np.array([10, 20, 30])).sum() / w.sum()  # 1 bp per row of 10 s
    np.testing.assert_allclose(fm["ret-20"]["A"].to_numpy(), want, rtol=1e-9)
    assert len(fm["ret-20"]) == 10


# ---- prepared path -----------------------------------------------------------------------

def test_merge_step_is_forced_or_checked():
    for return_type in ("time", "barrier"):
        assert prepared(np.ones(8), return_type, merge_step=7).merge_step == 1
    assert prepared(np.ones(8), "range", merge_step=7, inner=True, move=np.arange(8.0)).merge_step == 1
    with pytest.raises(ValueError, match="only support merged interval length dividing 86400"):
        prepared(np.ones(8), "range", merge_step=7)
    with pytest.raises(ValueError, match="only support time, barrier, range and duration"):
        prepared(np.ones(8), "ticks")


def test_segments_of_runs_of_invalid_boundary_rows():
    prices = [1.0, np.nan, 1.0, np.nan, np.nan, 1.0, np.nan]
    p = prepared(prices, "barrier")
    t = p.horizon_cs.index
    assert p.missing_value_segments == {"A": [(t[1], t[1]), (t[3], t[4]), (t[6], t[6])]}
    assert prepared(prices, "time").missing_value_segments == {"A": []}


def test_funding_accumulates_settlements_only():
    rates = [0.01, 0.02, -0.01, 0.5]
    hours = [1, 0, 0, np.nan]
    p = prepared(np.ones(4), rates=rates, hours=hours)
    np.testing.assert_allclose(p.funding["A"].to_numpy(), np.cumsum([0, np.log(1.02), np.log(0.99), 0]))


def test_nearest_on_a_single_first_reach_row_keeps_the_target():
    p = prepared([5.0] * 8, "range")
    c = calculator(direction="nearest", horizon_limits=[0.5, 2])
    c.update_horizon_limits(p)
    tt = c.initialize_target_time(p, 10)
    moved = c.adjust_target_time_by_limit_horizon(p, 10, tt)
    assert (moved["A"] == p.horizon_cs.index[0]).all()


def test_segments_must_be_ascending_pairs_of_rows():
    p = prepared([1.0, np.nan, 1.0, np.nan, 1.0], "range")
    tt = calculator().initialize_target_time(p, 10)
    t = p.horizon_cs.index
    p.missing_value_segments = {"A": [(t[3], t[3]), (t[1], t[1])]}
    with pytest.raises(ValueError, match="ascending"):
        calculator().adjust_target_time_by_missing_value(p, tt)
    p.missing_value_segments = {"A": [(t[1] + 1, t[1] + 1)]}
    with pytest.raises(KeyError):
        calculator().adjust_target_time_by_missing_value(p, tt)


def test_a_target_off_the_rows_is_a_key_error_naming_the_first_column_by_column():
    p = prepared(np.ones((5, 2)), "range", symbols=("A", "B"))
    tt = calculator().initialize_target_time(p, 10)
    first = int(tt.index[0])
    tt.iloc[0, 1] = first + 2
    tt.iloc[3, 0] = first + 1
    with pytest.raises(KeyError, match=str(first + 1)):
        calculator().calculate_is_valid(p, 10, tt)


@pytest.mark.parametrize("setting,value,error", [("merge_step", 6.0, None), ("merge_step", 6.5, ValueError),
                                                 ("merge_step", "6", TypeError)])
def test_whole_number_settings(setting, value, error):
    fm = {k: table(np.ones((20, 1))) for k in ("price", "move", "funding_rate", "funding_time")}
    p = label.ReturnPreparedData("range", False, value, False, T0, T0 + 10**12, *fm.values())
    if error is None:
        p.prepare_all()
        assert p.horizon_cs.shape == (20, 1)
    else:
        with pytest.raises(error):
            p.prepare_all()
