"""Sample weights: recency, max/min and sign-balancing factors and the weight factory."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

DAY = 86400 * 10**9
SEC = 10**9
JAN1 = pd.Timestamp("2024-01-01").value


pytestmark = pytest.mark.usefixtures("three_dates")


def settings(**kw):
    base = {"recency_method": None, "recency_limit": 1, "max_min_ratio": 1, "vlimits": None, "qlimits": (0.0, 1.0),
            "is_qlimits_shared": True, "is_clipped": True, "is_sign_balanced": False, "is_scale_adjusting": False,
            "is_pos_neg_shared": True}
    base.update(kw)
    return base


def calculator(**kw):
    return rq.weight.WeightCalculator(*settings(**kw).values())


def test_all_factors_off():
    ts = JAN1 + np.array([10, 20, 30]) * SEC
    w = rq.weight.setup_weight(settings())(np.array([1.0, -2.0, 0.0]), ts, ["A", "B", "A"])
    np.testing.assert_array_equal(w, [1.0, 1.0, 1.0])


@pytest.mark.parametrize("method,limit,expected", [
    ("linear", 2, [2 / 3, 1, 4 / 3]),
    ("exponential", 4, [3 / 7, 6 / 7, 12 / 7]),
    (None, 4, [1, 1, 1]),
])
def test_recency_factor(method, limit, expected):
    ts = JAN1 + np.array([0, 1, 2]) * DAY + 10 * SEC
    np.testing.assert_allclose(calculator(recency_method=method, recency_limit=limit).calculate_recency_weight(ts),
                               expected, rtol=1e-14)


def test_recency_worked_example():
    ts = JAN1 + np.array([10 * SEC, 3600 * SEC, 2 * DAY + 10 * SEC])
    w = rq.weight.setup_weight(settings(recency_method="linear", recency_limit=2))(np.ones(3), ts, ["A", "A", "A"])
    np.testing.assert_allclose(w, [0.75, 0.75, 1.5], rtol=1e-14)


@pytest.mark.parametrize("interval", [10, 60])
def test_row_dates_follow_the_interval_they_close(interval):
    rq.tools.Constants.DUMP_TIME_INTERVAL = interval
    calc = calculator(recency_method="linear", recency_limit=3)  # date weights 0.5, 1, 1.5
    after = pd.Timedelta(seconds=interval)
    ts = pd.DatetimeIndex([
        pd.Timestamp("2024-01-01") + after,  # first row of the first day
        pd.Timestamp("2024-01-02"),  # midnight closes the first day
        pd.Timestamp("2024-01-02") + after,  # first row of the second day
        pd.Timestamp("2024-01-03 12:00:00"),
        pd.Timestamp("2024-01-04"),  # last row of the last day
    ])
    np.testing.assert_allclose(calc.calculate_recency_weight(ts), [0.5, 0.5, 1.0, 1.5, 1.5], rtol=1e-14)
    with pytest.raises(KeyError, match="20240104"):
        calc.calculate_recency_weight(pd.DatetimeIndex([pd.Timestamp("2024-01-04") + after]))
    with pytest.raises(KeyError, match="20231231"):
        calc.calculate_recency_weight(pd.DatetimeIndex([pd.Timestamp("2024-01-01")]))


def test_unknown_method():
    with pytest.raises(ValueError, match="^only support linear and exponential$"):
        rq.weight.setup_weight(settings(recency_method="Linear"))(np.ones(1), np.array([JAN1 + 10 * SEC]), ["A"])


@pytest.mark.parametrize("clipped,abs_y,expected", [
    (True, [0.5, 1, 2, 3, 5], [2, 2, 3, 4, 4]),
    (False, [0.5, 5], [1.5, 6]),
])
def test_max_min_fixed_limits(clipped, abs_y, expected):
    calc = calculator(max_min_ratio=2, vlimits=(1, 3), is_clipped=clipped)
    y = np.array(abs_y, dtype=float) * np.where(np.arange(len(abs_y)) % 2, -1, 1)
    np.testing.assert_allclose(calc.calculate_max_min_weight(y, ["A"] * len(y)), expected, rtol=1e-14)


def test_max_min_negative_factor_is_refused():
    calc = calculator(max_min_ratio=3, vlimits=(1, 2), is_clipped=False)
    with pytest.raises(ValueError, match="negative"):
        calc.calculate_max_min_weight(np.array([0.2, 1.5]), ["A", "A"])


@pytest.mark.parametrize("limits, message", [
    ({"qlimits": (0.9, 0.1)}, "qlimits (0.9, 0.1) gives the higher level first"),
    ({"vlimits": (3, 1)}, "vlimits (3, 1) gives the higher limit first"),
])
@pytest.mark.parametrize("clipped", [True, False])
def test_max_min_weights_from_crossed_limits_say_the_limits_cross(limits, message, clipped):
    # clipping cannot help: the labels are clipped into limits that cross
    calc = calculator(max_min_ratio=2, is_clipped=clipped, **limits)
    with pytest.raises(ValueError) as refused:
        calc.calculate_max_min_weight(np.array([0.5, -1.0, 2.0, -3.0, 5.0]), ["A"] * 5)
    assert str(refused.value) == ("max/min weights would be negative: the lower limit of the absolute labels lies "
                                  "above the upper one, as " + message)


@pytest.mark.parametrize("ratio", [1, 0.5, 0])
def test_max_min_off(ratio):
    calc = calculator(max_min_ratio=ratio, vlimits=(1, 1))
    np.testing.assert_array_equal(calc.calculate_max_min_weight(np.array([0.0, 3.0]), ["A", "B"]), [1.0, 1.0])


def test_max_min_ratio_none_is_a_type_error():
    with pytest.raises(TypeError):
        calculator(max_min_ratio=None).calculate_max_min_weight(np.array([1.0]), ["A"])


@pytest.mark.parametrize("q,lower,upper", [((0.1, 0.9), 1, 5), ((0.3, 0.6), 2, 4), ((0.5, 0.5), 3, 3)])
def test_max_min_shared_quantile_limits(q, lower, upper):
    y = np.array([1.0, -2.0, 3.0, -4.0, 5.0])
    r = 3.0
    got = calculator(max_min_ratio=r, qlimits=q, is_clipped=True).calculate_max_min_weight(y, ["A", "B"] * 2 + ["A"])
    a = np.clip(np.abs(y), lower, upper)
    np.testing.assert_allclose(got, a + (upper - r * lower) / (r - 1), rtol=1e-14)


def test_max_min_per_symbol_limits_match_pandas():
    rng = np.random.default_rng(0)
    y = rng.normal(size=40)
    sym = rng.choice(["B", "A", "C"], size=40)
    r, q = 4.0, (0.2, 0.7)
    got = calculator(max_min_ratio=r, qlimits=q, is_qlimits_shared=False, is_clipped=True).calculate_max_min_weight(y, sym)
    raw = pd.Series(np.abs(y))
    lo = raw.groupby(sym).transform(lambda s: s.quantile(q[0], interpolation="lower")).to_numpy()
    hi = raw.groupby(sym).transform(lambda s: s.quantile(q[1], interpolation="higher")).to_numpy()
    expected = np.clip(np.abs(y), lo, hi) + (hi - r * lo) / (r - 1)
    np.testing.assert_allclose(got, expected, rtol=1e-14)


@pytest.mark.parametrize("scale,expected", [
    (False, [0.75, 0.75, 1.5, np.sqrt(2) * 0.75]),
    (True, [0.8, 0.8, 2.4, np.sqrt(3) * 0.8]),
])
def test_sign_balance_shared_examples(scale, expected):
    calc = calculator(is_sign_balanced=True, is_scale_adjusting=scale)
    got = calc.calculate_sign_balanced_weight(np.array([1.0, 2.0, -1.0, 0.0]), ["A", "B", "A", "B"])
    np.testing.assert_allclose(got, expected, rtol=1e-14)


def test_sign_balance_per_symbol_matches_numpy():
    rng = np.random.default_rng(1)
    y = np.round(rng.normal(size=30), 1)
    sym = np.array(["A", "B", "C"])[rng.integers(0, 3, size=30)]
    y[sym == "C"] = np.abs(y[sym == "C"]) + 0.1  # one symbol with positive labels only
    got = calculator(is_sign_balanced=True, is_scale_adjusting=True, is_pos_neg_shared=False) \
        .calculate_sign_balanced_weight(y, sym)
    expected = np.empty_like(y)
    for s in ["A", "B", "C"]:
        m = sym == s
        ys = y[m]
        p, n = np.abs(ys)[ys > 0].sum(), np.abs(ys)[ys < 0].sum()
        d = (ys < 0).sum() * p + (ys > 0).sum() * n
        with np.errstate(divide="ignore", invalid="ignore"):
            base = np.where(ys > 0, n, np.where(ys < 0, p, np.sqrt(p * n)))
            expected[m] = base * (p + n) / d
    expected[np.isnan(expected)] = np.nanmean(expected)
    np.testing.assert_allclose(got, expected, rtol=1e-13)
    # in each mixed group both signs carry equal absolute-label mass
    for s in ["A", "B"]:
        m = sym == s
        assert np.isclose((np.abs(y) * got)[m & (y > 0)].sum(), (np.abs(y) * got)[m & (y < 0)].sum())


@pytest.mark.parametrize("y,shared", [
    ([0.0, 0.0, 0.0], True),
    ([1.0, 2.0, 0.0], True),
    ([1.0, -2.0, 3.0], False),  # every symbol one-signed
])
def test_sign_balance_undefined_is_refused(y, shared):
    calc = calculator(is_sign_balanced=True, is_pos_neg_shared=shared)
    with pytest.raises(ValueError, match="sign-balanced weights are undefined"):
        calc.calculate_sign_balanced_weight(np.array(y), ["A", "B", "C"])


def test_final_weight_matches_numpy():
    rng = np.random.default_rng(2)
    n = 50
    y = rng.normal(size=n)
    sym = rng.choice(["A", "B"], size=n)
    ts = JAN1 + rng.integers(1, 3 * 8640 + 1, size=n) * 10 * SEC
    s = settings(recency_method="exponential", recency_limit=3, max_min_ratio=2.5, qlimits=(0.1, 0.9),
                 is_sign_balanced=True, is_scale_adjusting=True, is_pos_neg_shared=False)
    calc = calculator(**s)
    w = calc.calculate_recency_weight(ts) * calc.calculate_max_min_weight(y, sym) * \
        calc.calculate_sign_balanced_weight(y, sym)
    got = rq.weight.setup_weight(s)(y, ts, sym)
    np.testing.assert_allclose(got, w / w.mean(), rtol=1e-14)
    assert abs(got.mean() - 1) < 1e-12


def test_weight_factory_and_equal_clipped_limits():
    s = settings(max_min_ratio=2, vlimits=(1, 1))
    ts = np.full(2, JAN1 + 10 * SEC)
    with pytest.raises(ValueError, match="average zero"):
        rq.weight.setup_weight(s)(np.array([0.5, 2.0]), ts, ["A", "B"])
    del s["is_pos_neg_shared"]
    with pytest.raises(KeyError, match="is_pos_neg_shared"):
        rq.weight.setup_weight(s)


# ---- bad input at the boundary ----------------------------------------------------------

SIGN = "calculate_sign_balanced_weight"
MAX_MIN = "calculate_max_min_weight"
# Each factor switched on in each of its ways (a factor switched off still checks its input).
FACTOR_SETTINGS = {
    "sign balance, shared": (SIGN, dict(is_sign_balanced=True)),
    "sign balance, per symbol": (SIGN, dict(is_sign_balanced=True, is_pos_neg_shared=False, is_scale_adjusting=True)),
    "sign balance off": (SIGN, dict()),
    "max/min, per-symbol quantiles": (MAX_MIN, dict(max_min_ratio=2, qlimits=(0.1, 0.9), is_qlimits_shared=False)),
    "max/min, shared quantiles": (MAX_MIN, dict(max_min_ratio=2, qlimits=(0.1, 0.9))),
    "max/min, fixed limits": (MAX_MIN, dict(max_min_ratio=2, vlimits=(0.5, 3))),
    "max/min off": (MAX_MIN, dict()),
}
ON = {k: v for k, v in FACTOR_SETTINGS.items() if not k.endswith("off")}


@pytest.mark.parametrize("n_labels, n_symbols", [(6000, 2), (2, 6000), (0, 3), (3, 0)])
@pytest.mark.parametrize("factor, kw", FACTOR_SETTINGS.values(), ids=FACTOR_SETTINGS.keys())
def test_symbols_and_labels_of_different_length_are_refused(factor, kw, n_labels, n_symbols):
    y = np.tile([1.0, -1.0, 2.0], n_labels // 3 + 1)[:n_labels]
    symbols = (["A", "B"] * n_symbols)[:n_symbols]
    with pytest.raises(ValueError, match=f"^symbol has {n_symbols} values for {n_labels} labels$"):
        getattr(calculator(**kw), factor)(y, symbols)


@pytest.mark.parametrize("factor, kw", ON.values(), ids=ON.keys())
@pytest.mark.parametrize("what, lengths", [("symbol", (4, 4, 3)), ("ts", (4, 5, 4)), ("symbol", (4, 4, 6000))])
def test_weight_operation_refuses_arguments_of_different_length(factor, kw, what, lengths):
    n_y, n_ts, n_sym = lengths
    op = rq.weight.setup_weight(settings(**kw))
    y = np.array([1.0, -2.0, 3.0, -0.5])[:n_y]
    ts = np.full(n_ts, JAN1 + 10 * SEC)
    symbols = (["A", "B"] * n_sym)[:n_sym]
    with pytest.raises(ValueError, match=f"^{what} has {n_sym if what == 'symbol' else n_ts} values for 4 labels$"):
        op(y, ts, symbols)


@pytest.mark.parametrize("factor, kw", ON.values(), ids=ON.keys())
def test_nan_labels_are_refused(factor, kw):
    # a NaN label would count as a zero label in the sign balance and make every weight NaN
    with pytest.raises(ValueError, match="labels hold NaN"):
        getattr(calculator(**kw), factor)(np.array([1.0, np.nan, -2.0]), ["A", "B", "A"])


@pytest.mark.parametrize("factor", [SIGN, MAX_MIN])
def test_factors_switched_off_ignore_labels(factor):
    got = getattr(calculator(), factor)(np.array([1.0, np.nan]), ["A", "B"])
    np.testing.assert_array_equal(got, [1.0, 1.0])


def test_nan_fixed_limits_are_refused():
    with pytest.raises(ValueError, match="vlimits must be numbers"):
        calculator(max_min_ratio=2, vlimits=(np.nan, 3)).calculate_max_min_weight(np.array([1.0]), ["A"])


@pytest.mark.parametrize("ts", [
    pd.DatetimeIndex([pd.Timestamp("2024-01-01 00:00:10"), pd.NaT]),
    np.array(["2024-01-01T00:00:10", "NaT"], dtype="datetime64[ns]"),
])
def test_missing_timestamps_are_refused(ts):
    with pytest.raises(ValueError, match="timestamps hold NaT"):
        calculator(recency_method="linear", recency_limit=2).calculate_recency_weight(ts)


@pytest.mark.parametrize("ts, day", [
    (np.iinfo(np.int64).min + 1, "16770921"),  # earliest timestamp: no overflow before the day
    (np.iinfo(np.int64).max, "22620411"),
])
def test_extreme_timestamps_find_their_day(ts, day):
    with pytest.raises(KeyError, match=day):
        calculator(recency_method="linear", recency_limit=2).calculate_recency_weight(np.array([ts]))


def test_interval_too_long_for_nanoseconds_is_refused(restore_constants):
    restore_constants.DUMP_TIME_INTERVAL = 10**10
    with pytest.raises(ValueError, match="^DUMP_TIME_INTERVAL must be between 1 and 86400 seconds, got 10000000000$"):
        calculator().calculate_recency_weight(np.array([JAN1]))


def test_overflowing_weights_are_refused():
    calc = calculator(max_min_ratio=2, vlimits=(1, 1e308), is_clipped=True)
    with pytest.raises(ValueError, match="overflow"):
        calc.calculate_weight(np.array([1e308, 1e308]), np.full(2, JAN1 + 10 * SEC), ["A", "B"])


@pytest.mark.parametrize("vlimits", ["ab", (None, 1.0)])
def test_limits_of_the_wrong_type_are_a_type_error(vlimits):
    ts = JAN1 + np.array([10, 20]) * SEC
    with pytest.raises(TypeError):
        op = rq.weight.setup_weight(settings(max_min_ratio=2, vlimits=vlimits))
        op(np.array([0.5, -1.0]), ts, ["A", "B"])
