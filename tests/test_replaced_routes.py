"""A driver may replace a namespace function or override a calculator method; the library
then calls the replacement with the documented arguments and uses what it returns. With
nothing replaced the core runs directly and the replacement is never consulted."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

import oracles.features as fo
from oracles.labels import config, random_map

EM = "Binance_LinearSwap"
ReturnCalculator = rq.label.ReturnCalculator


class Spy:
    """Wraps a function: records each call's arguments and hands its result to `change`."""

    def __init__(self, fn, change=lambda result: result):
        self.fn, self.change, self.calls = fn, change, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.change(self.fn(*args, **kwargs))


# ---- the day reader and the derivation ------------------------------------------------------

@pytest.fixture(scope="module")
def md(tmp_path_factory, market_data):
    info = market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=3, days=2, seed=5,
                                        start_date="20240104")
    params = dict(data_dir=info["data_dir"], look_back_days=1, look_ahead_days=0,
                  static_symbols=info["trade_symbols"], dynamic_symbols={"rule": None, "count": 0},
                  symbol_mode="any", feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                                            {"exchange": "Binance", "market": "Spot", "is_trade": False}],
                  sources=["main"], is_sources_combined=0, mapping="spot", date="20240105")
    return info, params


def test_read_data_goes_through_replaced_reader_and_derivation(monkeypatch, md):
    info, params = md
    direct, direct_issues = rq.data.read_data_to_features_map(params)

    def doubled_price(derived):
        if "price" in derived:  # the trade feed's
            derived["price"] = derived["price"] * 2
        return derived

    read = Spy(rq.data.read_raw_features)
    derive = Spy(rq.data.process_raw_features, doubled_price)
    monkeypatch.setattr(rq.data, "read_raw_features", read)
    monkeypatch.setattr(rq.data, "process_raw_features", derive)
    fm, issues = rq.data.read_data_to_features_map(params)

    symbols = sorted(info["trade_symbols"])
    read_args = [args for args, _ in read.calls]
    assert [(a[3], a[4]) for a in read_args] == [("Binance", "LinearSwap")] * len(symbols) + [
        ("Binance", "Spot")] * len(symbols)
    assert [a[5] for a in read_args[:len(symbols)]] == symbols
    for a in read_args:
        assert a[:3] == (info["data_dir"], ["main"], False) and a[6] == ["20240104", "20240105"]
        assert a[7] is issues
    assert [args[1:] for args, _ in derive.calls][:len(symbols)] == [(True, 1.0)] * len(symbols)
    assert list(fm) == list(direct) and issues == direct_issues
    for key in direct:
        want = direct[key] * 2 if key == "price" else direct[key]
        pd.testing.assert_frame_equal(fm[key], want, check_exact=True)

    monkeypatch.undo()
    rq.data.read_data_to_features_map(params)
    assert len(read.calls) == 2 * len(symbols) and len(derive.calls) == 2 * len(symbols)


# ---- the family methods --------------------------------------------------------------------

def features_of(calc, fmap, family="volume", args=(3, 300, EM)):
    m = dict(fmap)
    getattr(calc, f"add_{family}_features")(m, *args)
    return {k: v for k, v in m.items() if "|" in k}


def test_family_statistics_go_through_replaced_statistics_class(monkeypatch, calc, fmap):
    direct = features_of(calc, fmap)
    made = []

    class Shifted(rq.feature.RollingStatisticsCalculator):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

        def calculate(self, *tables):
            result = super().calculate(*tables)
            return tuple(t + 1 for t in result) if isinstance(result, tuple) else result + 1

    monkeypatch.setattr(rq.feature, "RollingStatisticsCalculator", Shifted)
    shifted = features_of(calc, fmap)
    assert made and all(args[1:] == (3, 10, True) for args, _ in made)  # merge step, 300 s / 30 s, interpolated
    assert {args[0] for args, _ in made} <= {"mean", "std", "max", "min", "ewm", "quantile", "corr", "lr"}
    assert list(shifted) == list(direct)
    changed = [k for k in direct if not np.allclose(shifted[k], direct[k], equal_nan=True)]
    assert changed  # the replacement's results reach the features

    monkeypatch.undo()
    count = len(made)
    fo.assert_tables(features_of(calc, fmap), direct)
    assert len(made) == count


def test_running_sums_go_through_overridden_rescaling(calc, fmap):
    direct = features_of(calc, fmap)
    calls = []

    class Halved(rq.feature.PYFeatureCalculator):
        def adjust_cummulative_current_features(self, ts, ts0, merge_step, features):
            calls.append((ts, ts0, merge_step, features))
            adjusted = rq.feature.PYFeatureCalculator.adjust_cummulative_current_features(ts, ts0, merge_step,
                                                                                          features)
            return [t / 2 for t in adjusted]

    same = features_of(Halved(), fmap, "price_trend", (3, 300, EM))  # no running sum: never asked
    assert not calls and same.keys() == features_of(calc, fmap, "price_trend", (3, 300, EM)).keys()

    halved = features_of(Halved(), fmap)
    assert calls
    ts, ts0, merge_step, features = calls[0]
    index = fmap[EM + ".price"].index
    assert merge_step == 3 and ts0 == index[0] and isinstance(features, list) and len(features) == 1
    np.testing.assert_array_equal(ts.to_numpy(), np.repeat(index.to_numpy()[:, None], ts.shape[1], axis=1))
    assert list(halved) == list(direct)
    assert any(not np.allclose(halved[k], direct[k], equal_nan=True) for k in direct)


def test_daily_entry_leaves_the_core_route_when_the_statistics_class_is_replaced(monkeypatch, calc, fmap):
    plan = {"volume": [[3, 300, EM]]}
    start, end = int(fmap["price"].index[0]), int(fmap["price"].index[-1])
    select = {"method": None, "patterns": []}
    direct = calc.add_features(dict(fmap), plan, select, start, end)
    spy = Spy(rq.feature.RollingStatisticsCalculator)
    monkeypatch.setattr(rq.feature, "RollingStatisticsCalculator", spy)
    routed = calc.add_features(dict(fmap), plan, select, start, end)
    assert spy.calls
    fo.assert_tables({k: v for k, v in routed.items() if "|" in k}, {k: v for k, v in direct.items() if "|" in k})



REF = "Bybit_LinearSwap"


def flow_sums(m, em, n):
    return {"q": m[f"{em}.bq_{n}s"] + m[f"{em}.sq_{n}s"], "pq": m[f"{em}.bpq_{n}s"] + m[f"{em}.spq_{n}s"]}


def running_sums(m, em, n, prefix=""):
    return {prefix + raw: m[f"{em}.{raw}_{n}s"] for raw in ("cbq", "csq", "cbpq", "cspq")}


def rsi_reads(m, n):
    ret = np.log(m[f"{EM}.mclose_{n}s"] / m[f"{EM}.mopen_{n}s"])
    up, down = (ret > 0).astype(float), (ret < 0).astype(float)
    return {"up_count": up, "down_count": down, "total_up": ret * up, "total_down": ret * down}


def volatility_reads(m, n):
    close = m[f"{EM}.close_{n}s"]
    return {"std": np.log(close / close.shift(3)), "max": m[f"{EM}.high_{n}s"], "min": m[f"{EM}.low_{n}s"],
            "std(close)": close}


def ohlcv_reads(m, n):
    own, ref = flow_sums(m, EM, n), flow_sums(m, REF, n)
    return {"open": m[f"{EM}.open_{n}s"], "high": m[f"{EM}.high_{n}s"], "low": m[f"{EM}.low_{n}s"],
            "q": own["q"], "pq": own["pq"], "ref q": ref["q"], "ref pq": ref["pq"],
            **running_sums(m, EM, n), **running_sums(m, REF, n, "ref ")}


@pytest.mark.parametrize("family, args, reads, expected", [
    ("rsi", (3, 10, EM), rsi_reads, ["mean up_count", "mean down_count", "mean total_up", "mean total_down"]),
    ("volatility", (3, 300, EM), volatility_reads, ["std std", "max max", "min min", "std std(close)"]),
    ("ohlcv", (3, 300, EM, REF), ohlcv_reads,
     ["mean open", "max high", "min low", "adjust cbq", "adjust csq", "mean q", "adjust cbpq", "adjust cspq",
      "mean pq", "adjust ref cbq", "adjust ref csq", "mean ref q", "adjust ref cbpq", "adjust ref cspq",
      "mean ref pq"]),
])
def test_replaced_statistics_are_asked_in_the_documented_order(monkeypatch, calc, fmap, family, args, reads,
                                                               expected):
    """Each statistic and rescaled running sum is named by the table it reads first."""
    named = reads(fmap, 30)
    asked = []

    def name_of(table):
        found = [k for k, t in named.items() if t.shape == table.shape and
                 np.allclose(t.to_numpy(float), table.to_numpy(float), rtol=1e-12, equal_nan=True)]
        assert len(found) == 1, found
        return found[0]

    class Recorded(rq.feature.RollingStatisticsCalculator):
        def __init__(self, stat_type, *args, **kwargs):
            self.stat_type = stat_type
            super().__init__(stat_type, *args, **kwargs)

        def calculate(self, x, *tables):
            asked.append(f"{self.stat_type} {name_of(x)}")
            return super().calculate(x, *tables)

    class Rescaled(rq.feature.PYFeatureCalculator):
        def adjust_cummulative_current_features(self, ts, ts0, merge_step, features):
            asked.extend(f"adjust {name_of(t)}" for t in features)
            return rq.feature.PYFeatureCalculator.adjust_cummulative_current_features(ts, ts0, merge_step, features)

    direct = features_of(calc, fmap, family, args)
    monkeypatch.setattr(rq.feature, "RollingStatisticsCalculator", Recorded)
    recorded = features_of(Rescaled(), fmap, family, args)
    assert asked == expected
    assert list(recorded) == list(direct)
    for k in direct:
        np.testing.assert_array_equal(recorded[k].to_numpy(), direct[k].to_numpy(), err_msg=k)

# ---- the label step -----------------------------------------------------------------------

LABEL = dict(n_multi=3, multi_limits=[0.5, 1.5], half_life=30, pred_horizons=[60], decay_multipliers=[])


def labels(monkeypatch=None, calculator=None, **over):
    if calculator is not None:
        monkeypatch.setattr(rq.label, "ReturnCalculator", calculator)
    settings = config(**{**LABEL, **over})
    fm, issues = rq.label.calculate_return(dict(random_map(4)), {}, settings)
    return fm[f"ret-{settings['pred_horizons'][0]}"], issues


def test_sub_horizon_loop_goes_through_overridden_weight(monkeypatch):
    seen = []

    class EqualWeights(ReturnCalculator):
        def calculate_weight(self, duration):
            seen.append(duration)
            return pd.DataFrame(1.0, index=duration.index, columns=duration.columns)

    plain_mean, plain_issues = labels(half_life=None)
    weighted, _ = labels()
    got, issues = labels(monkeypatch, EqualWeights)
    assert len(seen) == 3 and all(d.shape == got.shape for d in seen)
    pd.testing.assert_frame_equal(got, plain_mean, check_exact=True)
    assert issues == plain_issues
    assert not np.allclose(weighted.to_numpy(), got.to_numpy(), equal_nan=True)

    del EqualWeights.calculate_weight  # restored: the core route, the override never asked
    again, _ = labels(monkeypatch, EqualWeights)
    assert len(seen) == 3
    pd.testing.assert_frame_equal(again, weighted, check_exact=True)


@pytest.mark.parametrize("method, horizon_at", [
    ("initialize_target_time", 1),
    ("adjust_target_time_by_limit_horizon", 1),
    ("adjust_target_time_by_missing_value", None),
    ("calculate_is_valid", 1),
    ("adjust_target_time_by_limit_duration", 1),
    ("select_target_time_on_path", 1),
    ("calculate_target_time", 1),
    ("calculate_raw_return", 1),
    ("slice_to_end_time", None),
    ("adjust_raw_return", 1),
    ("record_data_issues", 2),
])
def test_every_step_of_the_label_is_asked_when_overridden(monkeypatch, method, horizon_at):
    calls = []

    def passing(self, *args):
        calls.append(args)
        return getattr(ReturnCalculator, method)(self, *args)

    over = dict(return_type="barrier", pred_horizons=[20], target_time_selection_method="dominant", candidate_compression_side="both")
    direct, direct_issues = labels(**over)
    assert np.isfinite(direct.to_numpy()).any()
    steps = type("Steps", (ReturnCalculator,), {method: passing})
    got, issues = labels(monkeypatch, steps, **over)
    assert len(calls) == 3
    if horizon_at is not None:
        assert [args[horizon_at] for args in calls] == [10, 20, 30]  # 0.5, 1 and 1.5 times 20
    pd.testing.assert_frame_equal(got, direct, check_exact=True)
    assert issues == direct_issues


def prepared_day():
    fm = random_map(6)
    prepared = rq.label.ReturnPreparedData("time", False, 1, False, int(fm["price"].index[0]),
                                           int(fm["price"].index[-40]), fm["price"], fm["move"],
                                           fm["funding_rate"], fm["funding_time"])
    prepared.prepare_all()
    return prepared


def calculator_args(**over):
    settings = config(**{"n_multi": 1, "multi_limits": [1, 1], **over})
    return [settings[k] for k in ("direction", "horizon_limits", "n_multi", "multi_limits", "half_life",
                                  "duration_handling_method", "duration_vlimits", "duration_qlimits",
                                  "is_duration_qlimits_shared", "target_time_selection_method",
                                  "candidate_significance", "candidate_compression_side", "deduplication_method",
                                  "is_funding_adjusting", "is_horizon_adjusting", "is_discrete",
                                  "neutralization_method")]


HORIZON_STEPS = ("initialize_target_time", "adjust_target_time_by_limit_horizon", "calculate_is_valid",
                 "adjust_target_time_by_limit_duration", "select_target_time_on_path", "calculate_target_time")


def horizon_recorder(seen):
    """A calculator whose target-time steps note the type of the horizon they are handed."""
    def recording(method):
        def step(self, prepared_data, pred_horizon, *rest):
            seen.append((method, type(pred_horizon)))
            return getattr(ReturnCalculator, method)(self, prepared_data, pred_horizon, *rest)
        return step

    return type("HorizonTypes", (ReturnCalculator,), {m: recording(m) for m in HORIZON_STEPS})


@pytest.mark.parametrize("route", ["sub-horizon loop", "calculate_raw_return", "calculate_target_time"])
def test_target_time_steps_are_handed_integer_horizons(monkeypatch, route):
    seen = []
    recorder = horizon_recorder(seen)
    if route == "sub-horizon loop":
        labels(monkeypatch, recorder)  # sub-horizons 30, 60 and 90
    else:
        getattr(recorder(*calculator_args()), route)(prepared_day(), 20)
    assert {method for method, _ in seen} == set(HORIZON_STEPS)
    assert {kind for _, kind in seen} == {int}


@pytest.mark.parametrize("route", ["calculate_raw_return", "calculate_target_time"])
def test_target_time_steps_are_handed_a_horizon_with_a_fraction_as_it_is(route):
    seen = []
    getattr(horizon_recorder(seen)(*calculator_args()), route)(prepared_day(), 20.5)
    assert {method for method, _ in seen} == set(HORIZON_STEPS)
    assert {kind for _, kind in seen} == {float}


def test_target_steps_results_are_used():
    prepared = prepared_day()
    args = calculator_args()

    class NothingValid(rq.label.ReturnCalculator):
        def calculate_is_valid(self, prepared_data, pred_horizon, target_time):
            is_valid, is_issue = super().calculate_is_valid(prepared_data, pred_horizon, target_time)
            return is_valid & False, is_issue

    class Halving(rq.label.ReturnCalculator):
        def select_target_time_on_path(self, prepared_data, pred_horizon, target_time):
            target_time, _ = super().select_target_time_on_path(prepared_data, pred_horizon, target_time)
            return target_time, lambda raw_ret: raw_ret / 2

    base = rq.label.ReturnCalculator(*args)
    raw, funding, horizon, duration, _ = base.calculate_raw_return(prepared, 60)
    assert np.isfinite(raw.to_numpy()).any()
    nothing = NothingValid(*args).calculate_raw_return(prepared, 60)
    assert all(t.isna().all().all() for t in nothing[:4])
    halved = Halving(*args).calculate_raw_return(prepared, 60)
    pd.testing.assert_frame_equal(halved[0], raw / 2, check_exact=True)
    for got, want in zip(halved[1:4], (funding, horizon, duration)):
        pd.testing.assert_frame_equal(got, want, check_exact=True)


# ---- the sampler ---------------------------------------------------------------------------

def test_sampler_asks_the_replaced_trigger_test(monkeypatch):
    idx = pd.Index(1_700_000_000_000_000_000 + np.arange(8) * 10_000_000_000, name="ts")
    price = pd.DataFrame({"A": np.linspace(100, 101, 8), "B": np.linspace(50, 49, 8)}, index=idx)
    valid = np.ones(price.shape, bool)
    valid[3, 1] = False
    direct = rq.sampler.sample_valid_data(price, valid, False, "any", 60.0, 1e9)
    spy = Spy(rq.sampler.check_is_triggered, lambda result: True)
    monkeypatch.setattr(rq.sampler, "check_is_triggered", spy)
    every = rq.sampler.sample_valid_data(price, valid, False, "any", 60.0, 1e9)
    assert len(spy.calls) == 16
    mode, min_time, min_move, time, move = spy.calls[1][0]
    assert (mode, min_time, min_move, time) == ("any", 60.0, 1e9, 10.0)
    assert move == pytest.approx(1e4 * abs(np.log(price["A"].iloc[1] / price["A"].iloc[0])), rel=1e-12)
    np.testing.assert_array_equal(every.to_numpy(), valid)
    assert not direct.to_numpy().all()

    monkeypatch.undo()
    pd.testing.assert_frame_equal(rq.sampler.sample_valid_data(price, valid, False, "any", 60.0, 1e9), direct)
    assert len(spy.calls) == 16
