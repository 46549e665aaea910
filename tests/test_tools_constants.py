"""Run configuration, column roles, clock, merge-step check and date weights."""
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

tools = rq.tools
Constants = tools.Constants

DEFAULT_NAMES = [n for n in vars(Constants) if n.isupper()]


# ---- Constants -------------------------------------------------------------------

def test_defaults_and_class_shape():
    assert DEFAULT_NAMES == ["INDEX_NAME", "RAW_TRADE_FEATURES", "RAW_BBO_FEATURES", "RAW_ORDERBOOK_FEATURES",
                             "RAW_FUNDING_FEATURES", "RAW_INDEX_FEATURES", "PRICE_SOURCE", "MOVE_SOURCE",
                             "FUNDING_TIME_SOURCE", "DUMP_TIME_INTERVAL", "ROLLING_WINDOW_NAN_LIMIT", "DATES"]
    assert Constants.__bases__ == (object,) and type(Constants) is type
    assert Constants.__doc__ is None and "__init__" not in vars(Constants)
    assert Constants.__module__ == "ravelquist._ext"
    assert type(Constants.DUMP_TIME_INTERVAL) is int and Constants.DUMP_TIME_INTERVAL == 10
    assert Constants.ROLLING_WINDOW_NAN_LIMIT == 0.1 and Constants.DATES == []
    assert (Constants.INDEX_NAME, Constants.PRICE_SOURCE, Constants.MOVE_SOURCE, Constants.FUNDING_TIME_SOURCE) == (
        "ts", "mclose", "bbo_mid_move", "funding_time_sec")
    methods = [n for n, v in vars(Constants).items() if isinstance(v, classmethod)]
    assert methods == ["set", "get_raw_features", "get_multiplied_and_divided_features", "get_interval_features",
                       "get_non_interval_features", "get_basic_features", "get_agg_type"]
    assert Constants.get_raw_features.__doc__ == "Constants.get_raw_features(cls, market='LinearSwap')"
    assert Constants.get_raw_features.__qualname__ == "Constants.get_raw_features"


@pytest.mark.parametrize("args, kwargs, count, first, last", [
    ((), {}, 37, "open_10s", "index_price_10s"),
    (("Spot",), {}, 34, "open_10s", "ask_l25_pq_10s"),
    ((), {"market": "linearswap"}, 34, "open_10s", "ask_l25_pq_10s"),
])
def test_raw_features_default_and_spot(args, kwargs, count, first, last):
    names = Constants.get_raw_features(*args, **kwargs)
    assert (len(names), names[0], names[-1]) == (count, first, last)


@pytest.mark.parametrize("interval, first", [(60, "open_60s"), (10.0, "open_10.0s"), (np.float32(60), "open_60.0s")])
def test_raw_features_follow_interval(restore_constants, interval, first):
    tools.set_constants({"DUMP_TIME_INTERVAL": interval})
    assert Constants.get_raw_features()[0] == first


def test_interval_features():
    interval = Constants.get_interval_features()
    assert len(interval) == 36 and "funding_time_sec" not in interval and interval[-1] == "index_price"
    spot = Constants.get_interval_features("Spot")
    assert spot == Constants.RAW_TRADE_FEATURES + Constants.RAW_BBO_FEATURES + Constants.RAW_ORDERBOOK_FEATURES


@pytest.mark.parametrize("method, args, kwargs, expected", [
    ("get_non_interval_features", (), {}, ["price", "funding_rate", "funding_time", "index_price"]),
    ("get_non_interval_features", ("Spot",), {}, ["price"]),
    ("get_basic_features", (), {}, ["price", "move", "funding_rate", "funding_time"]),
    ("get_basic_features", (False,), {}, []),
    ("get_basic_features", (), {"is_trade": 0}, []),
])
def test_non_interval_and_basic_features(method, args, kwargs, expected):
    assert getattr(Constants, method)(*args, **kwargs) == expected


def test_funding_time_source_moves_the_renaming(restore_constants):
    tools.set_constants({"FUNDING_TIME_SOURCE": "funding_rate"})
    interval = Constants.get_interval_features()
    assert "funding_time_sec" in interval and "funding_rate" not in interval
    assert Constants.get_non_interval_features() == ["price", "funding_time", "funding_time_sec", "index_price"]
    assert Constants.get_basic_features() == ["price", "move", "funding_time", "funding_time_sec"]


def test_multiplied_and_divided():
    mult, div = Constants.get_multiplied_and_divided_features()
    assert mult == ["open", "high", "low", "close", "mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p",
                    "index_price"]
    assert div == ["bq", "sq", "bid_q", "ask_q", "bid_idq", "ask_idq", "bid_l5_q", "ask_l5_q", "bid_l15_q",
                   "ask_l15_q", "bid_l25_q", "ask_l25_q"]
    smult, sdiv = Constants.get_multiplied_and_divided_features("Spot")
    assert smult == mult[:10] and sdiv == div


AGG = {"first": ["open", "mopen"], "max": ["high", "mhigh"], "min": ["low", "mlow"],
       "last": ["close", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "bid_l5_q", "ask_l25_pq", "funding_rate",
                "funding_time_sec", "index_price"],
       "sum": ["bc", "sc", "bq", "sq", "bpq", "spq", "bid_idq", "ask_idq", "mc", "bbo_mid_move"]}


AGG_OF = {n: a for a, ns in AGG.items() for n in ns}


@pytest.mark.parametrize("name, agg", AGG_OF.items())
def test_agg_type(name, agg):
    assert Constants.get_agg_type(name) == agg


@pytest.mark.parametrize("market", ["LinearSwap", "Spot"])
def test_every_interval_feature_has_an_aggregation(market):
    aggs = {name: Constants.get_agg_type(name) for name in Constants.get_interval_features(market)}
    assert set(aggs.values()) == set(AGG)
    # the listed features keep their listed aggregation in both markets
    assert {n: a for n, a in aggs.items() if n in AGG_OF} == {n: AGG_OF[n] for n in aggs if n in AGG_OF}


@pytest.mark.parametrize("name", ["open_10s", "price"])
def test_agg_type_unknown(name):
    all_raw = (Constants.RAW_TRADE_FEATURES + Constants.RAW_BBO_FEATURES + Constants.RAW_ORDERBOOK_FEATURES
               + Constants.RAW_FUNDING_FEATURES + Constants.RAW_INDEX_FEATURES)
    with pytest.raises(ValueError) as err:
        Constants.get_agg_type(name)
    assert str(err.value) == "only support " + str(all_raw)


def test_agg_type_goes_by_position(restore_constants):
    Constants.set({"RAW_TRADE_FEATURES": ["close", "high", "low", "open", "bc", "sc", "bq", "sq", "bpq", "spq"]})
    assert Constants.get_agg_type("close") == "first"
    assert Constants.get_agg_type("open") == "last"


def test_set_semantics(restore_constants):
    dates = ["20240101"]
    before = dict(vars(Constants))
    tools.set_constants({})
    assert dict(vars(Constants)) == before
    with pytest.warns(UserWarning, match="'NEW_NAME', an attribute no step reads"):
        assert tools.set_constants({"DATES": dates, "NEW_NAME": 5}) is None
    assert Constants.DATES is dates and Constants.NEW_NAME == 5
    dates.append("20240102")
    assert list(tools.calculate_date_weight(None, 1).index) == ["20240101", "20240102"]
    # a non-text key fails after the earlier keys were applied
    with pytest.raises(TypeError):
        Constants.set({"INDEX_NAME": "time", 3: 1})
    assert Constants.INDEX_NAME == "time"
    # works on an instance as well
    assert Constants().get_basic_features() == ["price", "move", "funding_rate", "funding_time"]


@pytest.mark.parametrize("constants, warned", [
    ({"DATES": ["20240101"], "DUMP_TIME_INTERVALL": 60},
     "Constants now holds 'DUMP_TIME_INTERVALL', an attribute no step reads; 'DUMP_TIME_INTERVALL' may be a "
     "misspelling of 'DUMP_TIME_INTERVAL', which keeps its value"),
    ({"dates": ["20240101"], "RUN_LABEL": "mine"},
     "Constants now holds 'dates' and 'RUN_LABEL', attributes no step reads; 'dates' may be a misspelling of "
     "'DATES', which keeps its value"),
    ({"RUN_LABEL": "mine"}, "Constants now holds 'RUN_LABEL', an attribute no step reads"),
    ({"DATES": ["20240101"], "DUMP_TIME_INTERVAL": 60}, None),
])
def test_a_key_no_step_reads_is_set_and_named_in_a_warning(restore_constants, constants, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tools.set_constants(constants)
    assert [(w.category, str(w.message), w.filename) for w in caught] == (
        [(UserWarning, warned, __file__)] if warned else [])  # said at the caller's line
    for key, value in constants.items():
        assert vars(Constants)[key] is value
    assert Constants.DUMP_TIME_INTERVAL == constants.get("DUMP_TIME_INTERVAL", 10)


METHODS = [n for n, v in vars(Constants).items() if isinstance(v, classmethod)]


@pytest.mark.parametrize("name", METHODS)
def test_set_constants_refuses_a_method_name_before_changing_anything(restore_constants, name):
    methods = {n: vars(Constants)[n] for n in METHODS}
    before = dict(vars(Constants))
    try:
        with pytest.raises(ValueError, match=f"^'{name}' names a method of Constants, not a setting$"):
            tools.set_constants({"DATES": ["20240101"], name: 5})
        assert dict(vars(Constants)) == before
        # every later call still works, an empty one included
        tools.set_constants({})
        tools.set_constants({"DATES": ["20240102"]})
        assert Constants.DATES == ["20240102"]
    finally:
        for n, m in methods.items():
            setattr(Constants, n, m)


def test_returned_lists_are_fresh():
    for fn in [Constants.get_raw_features, Constants.get_interval_features, Constants.get_non_interval_features,
               Constants.get_basic_features]:
        first = fn()
        first.append("x")
        assert "x" not in fn()
    mult, div = Constants.get_multiplied_and_divided_features()
    mult.append("x")
    div.append("x")
    assert "x" not in Constants.get_multiplied_and_divided_features()[0] + Constants.RAW_TRADE_FEATURES


def test_mixed_group_types_fail_like_host(restore_constants):
    Constants.set({"RAW_INDEX_FEATURES": ("index_price",)})
    with pytest.raises(TypeError):
        Constants.get_raw_features()


def test_set_constants_in_fresh_process_is_read_at_call_time():
    code = """
        import ravelquist._ext as rq
        rq.tools.set_constants({"DUMP_TIME_INTERVAL": 60, "DATES": ["20240101", "20240102"]})
        print(rq.tools.Constants.get_raw_features()[0])
        try:
            rq.tools.check_merge_step(1441)
        except ValueError as e:
            print(e)
        print(list(rq.tools.calculate_date_weight("linear", 3)))
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["open_60s", "only support merged interval length dividing 86400",
                                       "[0.5, 1.5]"]


# ---- get_required_cols -------------------------------------------------------------

@pytest.mark.parametrize("ctype, names, expected", [
    ("feature", ["b|x", "a|y", "price"], ["a|y", "b|x"]),
    ("label", ["ret-120", "ret-9", "ret-60", "move"], ["ret-9", "ret-60", "ret-120"]),
    ("label_decay", ["ret_decay-60,3", "ret_decay-30,2", "ret_decay-60,1", "ret-5"],
     ["ret_decay-30,2", "ret_decay-60,1", "ret_decay-60,3"]),
    ("label_decay", ["ret_decay-60,10", "ret_decay-60,2"], ["ret_decay-60,2", "ret_decay-60,10"]),
    ("label", ["ret-60.0", "ret-60", "ret-1e1"], ["ret-1e1", "ret-60.0", "ret-60"]),
    ("label", ["ret-60,5", "ret-60"], ["ret-60", "ret-60,5"]),
    ("label", [" ret-1", "ret- 7 ", "ret-inf", "ret-3"], ["ret-3", "ret- 7 ", "ret-inf"]),
])
def test_required_cols_groups(ctype, names, expected):
    assert tools.get_required_cols(names, ctype) == expected


@pytest.mark.parametrize("ctype", ["", None])
def test_required_cols_all_groups(ctype):
    cols = pd.Index(["ret_decay-60,2", "ret-60", "x|b", "price", "ret-10", "x|a"])
    assert tools.get_required_cols(cols, ctype) == ["x|a", "x|b", "ret-10", "ret-60", "ret_decay-60,2"]
    assert tools.get_required_cols([], ctype) == []


@pytest.mark.parametrize("ctype", ["Feature", "labels"])
def test_required_cols_bad_ctype(ctype):
    with pytest.raises(ValueError, match="^only support feature, label and label_decay$"):
        tools.get_required_cols(["a|b"], ctype)


def test_required_cols_bad_number():
    with pytest.raises(ValueError, match="could not convert"):
        tools.get_required_cols(["ret-60,"], "label")


def test_required_cols_default_goes_through_namespace(monkeypatch):
    calls = []
    original = tools.get_required_cols

    def spy(columns, ctype=""):
        calls.append(ctype)
        return original(columns, ctype)

    monkeypatch.setattr(tools, "get_required_cols", spy)
    original(["a|b"])
    assert calls == ["feature", "label", "label_decay"]


# ---- clock ---------------------------------------------------------------------------

def test_current_time():
    text = tools.get_current_time()
    assert len(text) == 26
    assert pd.Timestamp.now() - pd.Timestamp(text) < pd.Timedelta(seconds=5)
    a = tools.get_current_time(is_log=False)
    b = tools.get_current_time(False)
    assert isinstance(a, float) and b >= a
    assert abs(a - time.perf_counter()) < 5


# ---- check_merge_step ------------------------------------------------------------------

@pytest.mark.parametrize("step", [1, 2, 3, 5, 6, 30, 360, 8640, 2.5])
def test_merge_step_passes(step):
    assert tools.check_merge_step(step) is None


@pytest.mark.parametrize("step", [7, 100, 17280])
def test_merge_step_fails(step):
    with pytest.raises(ValueError, match="^only support merged interval length dividing 86400$"):
        tools.check_merge_step(step)


def test_merge_step_zero_and_interval(restore_constants):
    with pytest.raises(ZeroDivisionError):
        tools.check_merge_step(0)
    Constants.DUMP_TIME_INTERVAL = 7
    for step in [1, 2, 3]:
        with pytest.raises(ValueError):
            tools.check_merge_step(step)


# ---- calculate_date_weight ------------------------------------------------------------

def numpy_weights(dates, method, limit):
    w = pd.Series(1.0, index=dates)
    if method == "linear":
        w[:] = np.linspace(1, limit, len(dates))
    elif method == "exponential":
        w[:] = np.exp(np.linspace(0, np.log(limit), len(dates)))
    return w / w.mean() if method else w


@pytest.mark.parametrize("method", ["linear", "exponential", None, ""])
@pytest.mark.parametrize("n, limit", [(1, 3), (3, 3), (3, 4), (10, 0.25), (40, 7), (5, 1)])
def test_date_weight_against_numpy(restore_constants, method, n, limit):
    dates = [f"202401{d:02d}" if d < 32 else f"202402{d - 31:02d}" for d in range(1, n + 1)]
    tools.set_constants({"DATES": dates})
    got = tools.calculate_date_weight(method, limit)
    pd.testing.assert_series_equal(got, numpy_weights(dates, method, limit), rtol=1e-13, atol=0)


THREE_DATES = {"DATES": ["20240101", "20240102", "20240103"]}


@pytest.mark.parametrize("method, limit, expected", [
    ("linear", 3, [0.5, 1, 1.5]),
    ("exponential", 4, [3 / 7, 6 / 7, 12 / 7]),
])
def test_date_weight_worked_examples(restore_constants, method, limit, expected):
    tools.set_constants(THREE_DATES)
    np.testing.assert_allclose(tools.calculate_date_weight(method, limit), expected, rtol=1e-14)


@pytest.mark.parametrize("method, limit, error, match", [
    ("Linear", 2, ValueError, "^only support linear and exponential$"),
    ("linear", None, TypeError, None),
])
def test_date_weight_bad_arguments(restore_constants, method, limit, error, match):
    tools.set_constants(THREE_DATES)
    with pytest.raises(error, match=match):
        tools.calculate_date_weight(method, limit)


@pytest.mark.parametrize("method", [None, "linear", "exponential"])
def test_date_weight_empty_dates(method):
    w = tools.calculate_date_weight(method, 2)
    assert isinstance(w, pd.Series) and len(w) == 0


def test_date_weight_empty_dates_unknown_method():
    with pytest.raises(ValueError, match="only support linear and exponential"):
        tools.calculate_date_weight("flat", 2)
