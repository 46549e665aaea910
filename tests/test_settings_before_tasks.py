"""The dataset run's front door as the library's own task meets it: every setting its steps would
refuse inside the first task is refused before any task starts, naming the dictionary, the setting,
the value and what is allowed; what the steps take still starts the tasks; and a task of the
caller's own gets its dictionaries as given."""
import math
import re

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from support.pipeline_params import run_params

NAN = float("nan")
EM = "Binance_LinearSwap"
TWO_FEEDS = [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
             {"exchange": "Binance", "market": "Spot", "is_trade": False}]


class TaskStarted(Exception):
    pass


@pytest.fixture
def market_folder(tmp_path, restore_constants):
    """A market-data folder with a names map and the day files' names of LinearSwap and Spot (empty
    files: nothing here reads them), DATES one of their days."""
    overall = tmp_path / "meta_info" / "overall"
    overall.mkdir(parents=True)
    (overall / "Binance_overall.json").write_text('{"spot_symbol_map": {"AAAUSDT": "AAAUSDT"}}')
    for market in ("LinearSwap", "Spot"):
        day = tmp_path / "main" / "binance" / f"{market.lower()}_vorn" / "10s" / "20240103"
        day.mkdir(parents=True)
        (day / f"Binance_{market}_AAAUSDT_20240103.csv.zst").touch()
    restore_constants.DATES = ["20240103"]
    return tmp_path


def started_tasks(monkeypatch, folder, changes, replaced=()):
    """Runs the library's own task over `folder` with its dictionaries changed by `changes`
    ({"data": {...}, ..., "n_jobs": n}; a value `DROP` leaves the key out), `replaced` names of
    namespaces replaced by a step of the caller's. Gives the dates whose task started (a start
    stops the run) and the error the run raised before, if any."""
    drop = changes.get("drop", {})
    params = run_params({"data_dir": str(folder), "trade_symbols": ["AAAUSDT"]})
    for given, key in zip(params, ("data", "feature", "label", "sampler")):
        given.update(changes.get(key, {}))
        for name in drop.get(key, ()):
            del given[name]
    started = []

    def start(date, task_runs, lock):
        started.append(date)
        raise TaskStarted(date)

    monkeypatch.setattr(rq.parallel, "update_task_runs_before_running", start)
    for namespace, name in replaced:
        monkeypatch.setattr(getattr(rq, namespace), name, lambda *args: pytest.fail("a replaced step ran"))
    try:
        rq.parallel.prepare_full_features_df(None, rq.parallel.prepare_daily_full_features_df, *params,
                                             changes.get("n_jobs", 1))
    except TaskStarted:
        return started, None
    except Exception as error:  # noqa: BLE001 - the refusal under test
        return started, error
    return started, None


def feeds_with(market, is_trade=False):
    return [{"exchange": "Binance", "market": "LinearSwap", "is_trade": not is_trade},
            {"exchange": "Binance", "market": market, "is_trade": is_trade}]


REFUSED = [
    # a bool is no count
    ({"data": {"look_back_days": True}}, TypeError,
     "look_back_days in data_params_dict is True: a whole number of at least 0"),
    ({"data": {"look_ahead_days": np.False_}}, TypeError,
     "look_ahead_days in data_params_dict is np.False_: a whole number of at least 0"),
    ({"label": {"n_multi": True}}, TypeError,
     "n_multi in return_params_dict is True: a whole number of at least 1 (the number of sub-horizons)"),
    ({"label": {"return_type": "range", "merge_step": True}}, TypeError,
     "merge_step in return_params_dict is True: a whole number of at least 1"),
    ({"label": {"return_type": "duration", "merge_step": np.True_}}, TypeError,
     "merge_step in return_params_dict is np.True_: a whole number of at least 1"),
    ({"n_jobs": True}, TypeError, "n_jobs must be a whole number, got True"),
    ({"n_jobs": np.False_}, TypeError, "n_jobs must be a whole number, got np.False_"),
    # names, in the step's own words after the setting and its value
    ({"data": {"symbol_mode": "ANY"}}, ValueError,
     "symbol_mode in data_params_dict is 'ANY': only support any and all"),
    ({"data": {"dynamic_symbols": {"rule": "top", "count": 2}}}, ValueError,
     "rule in dynamic_symbols of data_params_dict is 'top': only support top_turnover"),
    ({"feature": {"selector": {"method": "Keep", "patterns": ["rsi"]}}}, ValueError,
     "method in selector of feature_params_dict is 'Keep': only support keep and drop"),
    ({"label": {"return_type": "Time"}}, ValueError,
     "return_type in return_params_dict is 'Time': only support time, barrier, range and duration"),
    ({"label": {"direction": "fwd"}}, ValueError,
     "direction in return_params_dict is 'fwd': only support forward, backward and nearest"),
    ({"label": {"target_time_selection_method": "hit"}}, ValueError,
     "target_time_selection_method in return_params_dict is 'hit': only support hitting, first, last, dominant and "
     "endpoint"),
    ({"label": {"target_time_selection_method": "first", "candidate_compression_side": "all"}}, ValueError,
     "candidate_compression_side in return_params_dict is 'all': only support valid, invalid and both"),
    ({"label": {"neutralization_method": "avg"}}, ValueError,
     "neutralization_method in return_params_dict is 'avg': only support mean, median, mean_std and median_std"),
    ({"sampler": {"trigger_mode": "both"}}, ValueError,
     "trigger_mode in sampler_params_dict is 'both': only support any and all"),
    ({"sampler": {"trigger_mode": None}}, ValueError,
     "trigger_mode in sampler_params_dict is None: only support any and all"),
    ({"sampler": {"recency_method": "lin"}}, ValueError,
     "recency_method in sampler_params_dict is 'lin': only support linear and exponential"),
    # keys the steps read
    ({"drop": {"label": ["direction"]}}, KeyError, "return_params_dict has no key 'direction'"),
    ({"drop": {"sampler": ["min_move"]}}, KeyError, "sampler_params_dict has no key 'min_move'"),
    ({"drop": {"feature": ["is_validating"]}}, KeyError, "feature_params_dict has no key 'is_validating'"),
    ({"drop": {"data": ["is_sources_combined"]}}, KeyError, "data_params_dict has no key 'is_sources_combined'"),
    ({"data": {"feeds": [TWO_FEEDS[0], {"exchange": "Binance", "market": "Spot"}]}}, KeyError,
     "feeds[1] has no key 'is_trade'"),
    ({"data": {"dynamic_symbols": {"rule": None}}}, KeyError, "dynamic_symbols has no key 'count'"),
    ({"feature": {"selector": {"method": None}}}, KeyError, "selector has no key 'patterns'"),
    # horizons that look no time ahead, sub-horizon limits that are no numbers
    *[({"label": {"pred_horizons": horizons}}, ValueError,
       f"pred_horizons in return_params_dict must be a finite number above 0, got {shown}")
      for horizons, shown in [([0], "0"), ([60, -60], "-60"), ([NAN], "nan"), ([math.inf], "inf")]],
    ({"label": {"pred_horizons": [15]}}, ValueError,
     "pred_horizons 15 can only give an empty label: under return_type 'time' a valid target lies exactly 15 seconds "
     "ahead, and rows lie 10 seconds apart (DUMP_TIME_INTERVAL)"),
    # the calculator's numbers, as its steps read them
    ({"label": {"half_life": -60}}, ValueError, "half_life in return_params_dict is -60: a number above 0, or None"),
    ({"label": {"target_time_selection_method": "first", "candidate_significance": NAN}}, ValueError,
     "candidate_significance in return_params_dict is nan: a real number other than NaN"),
    ({"label": {"return_type": "range", "horizon_limits": [0.5, NAN]}}, ValueError,
     "horizon_limits in return_params_dict is [0.5, nan]: a pair of multiples of the horizon (real numbers other "
     "than NaN)"),
    ({"label": {"multi_limits": [1, None]}}, TypeError,
     "multi_limits in return_params_dict is [1, None]: a pair of multiples of the horizon (finite numbers above 0)"),
    ({"label": {"multi_limits": [pd.NA, 1]}}, TypeError,
     "multi_limits in return_params_dict is [<NA>, 1]: a pair of multiples of the horizon (finite numbers above 0)"),
    # flags given non-empty arrays, or pd.NA, which has no truth
    *[({key: {flag: value}}, TypeError, f"{flag} in {dictionary} must be a flag (True or False), not {shown}")
      for key, dictionary, flag, value, shown in [
          ("label", "return_params_dict", "is_discrete", np.array([1, 2]), "numpy.ndarray array([1, 2])"),
          ("label", "return_params_dict", "is_funding_adjusting", pd.Series([True, False]),
           "Series [True, False]"),
          ("data", "data_params_dict", "is_sources_combined", np.array([1, 2]), "numpy.ndarray array([1, 2])"),
          ("feature", "feature_params_dict", "is_validating", pd.NA, "pd.NA"),
          ("label", "return_params_dict", "is_inner_move", pd.NA, "pd.NA"),
          ("label", "return_params_dict", "is_internal_weighted", pd.NA, "pd.NA"),
          ("label", "return_params_dict", "is_horizon_adjusting", pd.NA, "pd.NA"),
          ("sampler", "sampler_params_dict", "is_move_shared", pd.NA, "pd.NA")]],
    ({"data": {"feeds": [{**TWO_FEEDS[0], "is_trade": pd.NA}]}}, TypeError,
     "is_trade of feeds[0] in data_params_dict must be a flag (True or False), not pd.NA"),
    *[({key: {setting: pd.NA}}, TypeError,
       f"{setting} in {dictionary} must be a value or falsy (None, False, 0 or empty), not pd.NA")
      for key, dictionary, setting in [("label", "return_params_dict", "half_life"),
                                       ("label", "return_params_dict", "duration_vlimits"),
                                       ("label", "return_params_dict", "duration_handling_method"),
                                       ("label", "return_params_dict", "target_time_selection_method"),
                                       ("label", "return_params_dict", "deduplication_method"),
                                       ("label", "return_params_dict", "neutralization_method"),
                                       ("sampler", "sampler_params_dict", "recency_method")]],
    ({"data": {"dynamic_symbols": {"rule": pd.NA, "count": 1}}}, TypeError,
     "rule in dynamic_symbols of data_params_dict must be a value or falsy (None, False, 0 or empty), not pd.NA"),
    ({"n_jobs": pd.NA}, TypeError, "n_jobs must be a whole number, got <NA>"),
    # feeds: a market of which no day file exists beside those of others, a Spot trade feed
    ({"data": {"feeds": [{"exchange": "Binance", "market": "LinearSwp", "is_trade": True}]},
      "feature": {"features": {"rsi": [[6, 14, "Binance_LinearSwp"]]}}}, ValueError,
     "the market of feeds[0] in data_params_dict is 'LinearSwp', of which no source holds a day file under "
     "'{folder}/main/binance': the day files there are of the markets 'LinearSwap' and 'Spot' (write the market as "
     "they do)"),
    ({"data": {"feeds": feeds_with("Spt")}}, ValueError,
     "the market of feeds[1] in data_params_dict is 'Spt', of which no source holds a day file under "
     "'{folder}/main/binance': the day files there are of the markets 'LinearSwap' and 'Spot' (write the market as "
     "they do)"),
    ({"data": {"feeds": feeds_with("Spot", is_trade=True)}, "feature": {"features": {"rsi": [[6, 14, "Binance_Spot"]]}}},
     ValueError, "the trade feed of feeds in data_params_dict is Binance_Spot, whose market 'Spot' carries no "
                 "funding_rate and funding_time_sec, which a trade feed carries (its labels read the funding): mark a "
                 "feed of a market with funding as the trade feed"),
    *[({"data": {"feeds": feeds_with("Spot")}, "feature": {"features": {family: [params]}}}, ValueError,
       f"the {family} family's exchange_market is 'Binance_Spot', a feed whose market 'Spot' carries no {series}, "
       "which the family reads: name a feed of a market that carries it")
      for family, params, series in [("funding_time", ["Binance_Spot"], "funding_time_sec"),
                                     ("funding_rate", [6, 600, "Binance_Spot"], "funding_rate"),
                                     ("index", [6, 300, "Binance_Spot"], "index_price")]],
    # a book level is no array
    ({"feature": {"features": {"ob_volume": [[6, 600, np.array([[1, 5]]), EM]]}}}, TypeError,
     "the ob_volume family's levels must be book levels, integers from 1 (1 the best bid and offer), but hold "
     "array([1, 5])"),
    # duration limits that cross: every duration the upper one, or every target dropped
    ({"label": {"duration_handling_method": "clip", "duration_vlimits": [2, 0.5]}}, ValueError,
     "duration_vlimits in return_params_dict: the lower limit 2 is above the upper limit 0.5"),
    ({"label": {"duration_handling_method": "drop", "duration_qlimits": np.array([0.9, 0.1])}}, ValueError,
     "duration_qlimits in return_params_dict: the lower level 0.9 is above the upper level 0.1"),
    # a reference feed's exchange misspelt, beyond letter case or in it
    ({"data": {"feeds": [TWO_FEEDS[0], {"exchange": "Binanse", "market": "Spot", "is_trade": False}]}}, ValueError,
     "the exchange of feeds[1] in data_params_dict is 'Binanse', of which no source holds a folder, and which may be "
     "a misspelling of 'binance': the sources hold the exchange folders 'binance' (write the exchange as its day "
     "files do)"),
    ({"data": {"feeds": [TWO_FEEDS[0], {"exchange": "binance", "market": "Spot", "is_trade": False}]}}, ValueError,
     "the exchange of feeds[1] in data_params_dict is 'binance', which the exchange folder does not hold: the day "
     "files of '{folder}/main/binance' are of the exchange 'Binance' (write the exchange in its files' case)"),
]


@pytest.mark.parametrize("changes, error, message", REFUSED)
def test_a_setting_the_steps_would_refuse_is_refused_before_any_task(market_folder, monkeypatch, changes, error,
                                                                     message):
    started, refused = started_tasks(monkeypatch, market_folder, changes)
    assert started == []
    assert type(refused) is error
    text = refused.args[0] if error is KeyError else str(refused)
    assert text == message.format(folder=market_folder)


TAKEN = [
    ({}, ()),
    ({"data": {"look_back_days": np.int64(1), "look_ahead_days": 1.0}}, ()),
    ({"n_jobs": np.int64(1)}, ()),
    ({"label": {"n_multi": np.int32(2), "multi_limits": np.array([1.0, 2.0])}}, ()),
    ({"label": {"return_type": "time", "merge_step": True}}, ()),  # "time" reads no merge step
    ({"label": {"horizon_limits": [0.5, NAN]}}, ()),  # nor its horizon limits
    ({"label": {"return_type": "range", "horizon_limits": [None, 2]}}, ()),  # "forward" reads the upper one
    ({"label": {"return_type": "duration", "neutralization_method": "avg"}}, ()),  # nor "duration" a method
    ({"label": {"candidate_compression_side": "all"}}, ()),  # read only with a selection method
    ({"label": {"target_time_selection_method": np.array([]), "deduplication_method": "",
                "neutralization_method": None, "half_life": False}}, ()),
    ({"label": {"is_discrete": np.array([]), "is_inner_move": np.False_}}, ()),
    ({"label": {"pred_horizons": np.array([30, 60]), "direction": "nearest"}}, ()),
    ({"data": {"dynamic_symbols": {"rule": None, "count": 0}, "symbol_mode": "any"}}, ()),
    ({"feature": {"selector": {"method": "drop", "patterns": ["macd"]}}}, ()),
    ({"sampler": {"recency_method": None, "trigger_mode": "all"}}, ()),
    ({"data": {"feeds": feeds_with("Spot")}, "feature": {"features": {"funding_time": [[EM]], "rsi": [[6, 14, EM]]}}},
     ()),
    ({"feature": {"features": {"ob_volume": [[6, 600, {1, 5}, EM]],
                               "high_low_quantile": [[30, 1800, {0.9}, EM]]}}}, ()),
    # duration limits read only with a method, a NaN end limiting nothing; an exchange alike to none held
    ({"label": {"duration_vlimits": [2, 0.5], "duration_qlimits": [0.9, 0.1]}}, ()),
    ({"label": {"duration_handling_method": "clip", "duration_vlimits": [NAN, 0.5]}}, ()),
    ({"label": {"duration_handling_method": "drop", "duration_qlimits": [0.5, 0.5]}}, ()),
    ({"data": {"feeds": [TWO_FEEDS[0], {"exchange": "Okx", "market": "Spot", "is_trade": False}]}}, ()),
    # a step the caller replaced reads its dictionary itself
    ({"sampler": {"trigger_mode": "both", "recency_method": "lin"}}, [("sampler", "sample_data")]),
    ({"label": {"return_type": "Time"}, "drop": {"label": ["direction"]}}, [("label", "calculate_return")]),
    ({"data": {"symbol_mode": "ANY"}, "drop": {"data": ["feeds"]}}, [("data", "read_data_to_features_map")]),
    ({"feature": {"selector": {"method": "Keep"}}}, [("feature", "add_features")]),
]


@pytest.mark.parametrize("changes, replaced", TAKEN)
def test_what_the_steps_take_starts_the_tasks(market_folder, monkeypatch, changes, replaced):
    started, refused = started_tasks(monkeypatch, market_folder, changes, replaced)
    assert refused is None
    assert started == ["20240103"]


def own_task(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs,
             progress_lock, progress_update_event):
    """A caller's own task: counts itself, and gives a one-row table naming its data folder."""
    rq.parallel.update_task_runs_before_running(date, task_runs, progress_lock)
    index = pd.MultiIndex.from_tuples([(pd.Timestamp(date), "AAAUSDT")], names=["ts", "symbol"])
    table = pd.DataFrame({"own|x": [float(date[-1])]}, index=index)
    rq.parallel.update_task_runs_after_running(date, task_runs, 0.5, {"data": 0.5}, progress_lock,
                                               progress_update_event)
    issues = {"AAAUSDT": [[(0, 1, 0), f"read {data_params_dict['data_dir']}"]]}
    return table, table * 2, {"plan": sorted(feature_params_dict)}, {date: issues}


def test_a_task_of_the_callers_own_gets_its_dictionaries_as_given(restore_constants, capfd):
    restore_constants.DATES = ["20240103", "20240104"]
    data = {"data_dir": "/nonexistent", "look_back_days": 1}  # no feeds, no symbols
    feature = {"features": {"rsii": [[6, 14, "Binance_Future"]]}, "selector": {"method": "Keep"}}
    label = {"return_type": "Time", "pred_horizons": [0], "n_multi": True}
    sampler = {"trigger_mode": "both", "is_move_shared": np.array([1, 2])}
    full, qev_full, plan, issues, runs = rq.parallel.prepare_full_features_df(None, own_task, data, feature, label,
                                                                              sampler, 1)
    assert list(full["own|x"]) == [3.0, 4.0] and list(qev_full["own|x"]) == [6.0, 8.0]
    assert plan == {"plan": ["features", "selector"]}
    assert issues == {date: {"AAAUSDT": ["read /nonexistent"]} for date in ("20240103", "20240104")}
    assert list(runs) == ["overall", "20240103", "20240104"]
    assert all(runs[date]["total"] == 0.5 and runs[date]["data"] == 0.5 for date in ("20240103", "20240104"))
    assert capfd.readouterr().out.endswith("| 2/2\n")


@pytest.mark.parametrize("data, error, message", [
    ({"look_back_days": True}, TypeError, "look_back_days in data_params_dict is True: a whole number of at least 0"),
    ({"look_ahead_days": -1}, ValueError, "look_ahead_days in data_params_dict is -1: a whole number of at least 0"),
], ids=["bool", "negative"])
def test_the_day_counts_are_the_runs_own_for_any_task(restore_constants, data, error, message):
    restore_constants.DATES = ["20240103"]
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        rq.parallel.prepare_full_features_df(None, own_task, data, {}, {}, {}, 1)


# ---- numpy values read as the values they hold ----------------------------------------------------

@pytest.mark.parametrize("key, listed, given", [
    ("signal_idxs", [1], [np.array(1)]),
    ("stats_percentiles", [0.25, 0.5], [np.array(0.25), 0.5]),
    ("num_iterations", [2], [np.array(2)]),
], ids=["signal_idxs", "stats_percentiles", "num_iterations"])
def test_a_0d_array_in_a_list_trains_as_its_value(long_table_dates, key, listed, given):
    from support import long_table as synth
    df = synth.make_long_table(n_ts=300, horizons=(60,))
    runs = [rq.model.run_model("unused", "m", False, df, synth.model_params(
        "normal_nll", **{"num_iterations": [2], "signal_idxs": [1], key: value})) for value in (listed, given)]
    assert runs[0]["basic"] == runs[1]["basic"]
    for part in ("full_features_stats", "metric_over_iterations", "importance"):
        assert runs[0]["details"]["ret-60"][part] == runs[1]["details"]["ret-60"][part]


@pytest.fixture(scope="module")
def two_days(tmp_path_factory, market_data):
    return market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=2, days=3, seed=5)


def day_tables(info, constants, feature=None):
    data, plan, label, sampler = run_params(info)
    if feature:
        plan = dict(plan, features=feature)
    full, qev_full, *_ = rq.parallel.prepare_full_features_df(None, rq.parallel.prepare_daily_full_features_df, data,
                                                              plan, label, sampler, 1)
    return full, qev_full


# A narrow numpy integer is its value, in 64 bits: no product of it overflows its width.
@pytest.mark.filterwarnings("error::RuntimeWarning")
@pytest.mark.parametrize("interval, merge_step, signal_time, set_directly", [
    (np.int8(10), 4320, 43200, False), (np.uint8(10), 4320, 43200, False), (np.int8(10), 4320, 43200, True),
    (10, np.int16(4320), np.int32(43200), False), (np.int16(10), np.int16(4320), 43200, False),
], ids=["int8 interval", "uint8 interval", "int8 interval set on Constants", "int16 merge step", "int16 both"])
def test_numpy_integers_build_the_day_of_their_values(two_days, restore_constants, interval, merge_step,
                                                      signal_time, set_directly):
    restore_constants.DATES = two_days["dates"][1:2]
    plan = {"rsi": [[4320, 2, EM]], "volume": [[4320, 43200, EM]]}
    expected = day_tables(two_days, restore_constants, plan)
    if set_directly:
        restore_constants.DUMP_TIME_INTERVAL = interval
    else:
        rq.tools.set_constants({"DUMP_TIME_INTERVAL": interval})
    got = day_tables(two_days, restore_constants, {"rsi": [[merge_step, 2, EM]],
                                                   "volume": [[merge_step, signal_time, EM]]})
    assert len(expected[0]) > 0
    for table, want in zip(got, expected):
        pd.testing.assert_frame_equal(table, want)


@pytest.mark.parametrize("date, shown", [
    (20240103, "int 20240103"),
    (pd.Timestamp("20240103"), "Timestamp Timestamp('2024-01-03 00:00:00')"),
    (np.int64(20240103), "numpy.int64 np.int64(20240103)"),
], ids=["int", "Timestamp", "numpy int"])
def test_a_date_of_another_form_is_named_by_the_data_input(two_days, date, shown):
    data, *_ = run_params(two_days)
    with pytest.raises(TypeError) as refused:
        rq.data.read_data_to_features_map(dict(data, date=date))
    assert str(refused.value) == f"date in data_params_dict must be text written as %Y%m%d, such as '20240103', not {shown}"


def with_sub(key, **changes):
    from support import long_table as synth
    return {key: dict(synth.model_params("normal_nll")[key], **changes)}


# pd.NA has no truth: a falsy setting or flag of the training run given it is named before training.
@pytest.mark.parametrize("over, message", [
    ({"signal_idxs": pd.NA}, "signal_idxs in model_params_dict must be a value or falsy (None, False, 0 or empty), "
                             "not pd.NA"),
    ({"neutralization_method": pd.NA}, "neutralization_method in model_params_dict must be a value or falsy (None, "
                                       "False, 0 or empty), not pd.NA"),
    (with_sub("X_scaler_sub_params", is_limits_shared=pd.NA),
     "is_limits_shared in X_scaler_sub_params must be a flag (True or False), not pd.NA"),
    (with_sub("weight_sub_params", vlimits=pd.NA),
     "vlimits in weight_sub_params must be a value or falsy (None, False, 0 or empty), not pd.NA"),
    (with_sub("loss_sub_params", is_init_score_shared=pd.NA),
     "is_init_score_shared in loss_sub_params must be a flag (True or False), not pd.NA"),
], ids=["signal_idxs", "neutralization_method", "is_limits_shared", "weight vlimits", "is_init_score_shared"])
def test_pd_na_in_a_training_setting_is_named_before_training(long_table_dates, tmp_path, capsys, over, message):
    from support import long_table as synth
    with pytest.raises(TypeError) as refused:
        rq.model.run_model(str(tmp_path), "m", False, synth.make_long_table(n_ts=300, horizons=(60,)),
                           synth.model_params("normal_nll", **{"num_iterations": [2], **over}))
    assert str(refused.value) == message
    assert "train " not in capsys.readouterr().out


# ---- the run constants a run reads, and the day reader called on its own --------------------------

@pytest.mark.parametrize("limit, error, message", [
    (1, ValueError, "ROLLING_WINDOW_NAN_LIMIT must be a finite number of at least 0 and below 1, got 1"),
    (1.5, ValueError, "ROLLING_WINDOW_NAN_LIMIT must be a finite number of at least 0 and below 1, got 1.5"),
    (-0.1, ValueError, "ROLLING_WINDOW_NAN_LIMIT must be a finite number of at least 0 and below 1, got -0.1"),
    ("0.1", TypeError, "ROLLING_WINDOW_NAN_LIMIT must be a real number, not str"),
    (None, TypeError, "ROLLING_WINDOW_NAN_LIMIT must be a real number, not NoneType"),
    (np.True_, TypeError, "ROLLING_WINDOW_NAN_LIMIT must be a real number, not numpy.bool"),
])
def test_a_nan_limit_is_refused_before_any_task(market_folder, monkeypatch, limit, error, message):
    rq.tools.Constants.ROLLING_WINDOW_NAN_LIMIT = limit
    started, refused = started_tasks(monkeypatch, market_folder, {})
    assert started == []
    assert type(refused) is error and str(refused) == message


@pytest.mark.parametrize("limit", [0, np.float32(0.5), 0.999])
def test_a_nan_limit_in_its_range_starts_the_tasks(market_folder, monkeypatch, limit):
    rq.tools.Constants.ROLLING_WINDOW_NAN_LIMIT = limit
    assert started_tasks(monkeypatch, market_folder, {}) == (["20240103"], None)


def reader_alone(folder, **changes):
    data = run_params({"data_dir": str(folder), "trade_symbols": ["AAAUSDT"]})[0]
    return rq.data.read_data_to_features_map({**data, "date": "20240103", **changes})


# The day reader called on its own refuses a day count as the dataset run does, in its words: a
# fraction would shift every loaded day, a negative count read a day fewer than none.
@pytest.mark.parametrize("changes, error, message", [
    ({"look_back_days": 1.5}, ValueError, "look_back_days in data_params_dict is 1.5: a whole number of at least 0"),
    ({"look_ahead_days": 0.5}, ValueError, "look_ahead_days in data_params_dict is 0.5: a whole number of at least 0"),
    ({"look_back_days": -1}, ValueError, "look_back_days in data_params_dict is -1: a whole number of at least 0"),
    ({"look_ahead_days": True}, TypeError, "look_ahead_days in data_params_dict is True: a whole number of at least 0"),
    ({"look_back_days": "1"}, TypeError, "look_back_days in data_params_dict is '1': a whole number of at least 0"),
])
def test_the_day_reader_alone_refuses_a_day_count_as_the_run_does(market_folder, monkeypatch, changes, error,
                                                                 message):
    with pytest.raises(error) as refused:
        reader_alone(market_folder, **changes)
    assert str(refused.value) == message
    started, run_refused = started_tasks(monkeypatch, market_folder, {"data": changes})
    assert started == [] and type(run_refused) is error and str(run_refused) == message


NO_DATE = "which is not a calendar date written as %Y%m%d within the years of nanosecond timestamps"
REACHED = "out of the nanosecond timestamp range"


# The date as DATES holds it, and the days its counts reach, in the run's words.
@pytest.mark.parametrize("date, back, ahead, refusal", [
    ("2024-01-03", 1, 1, NO_DATE), ("20240230", 1, 1, NO_DATE), ("2024013", 1, 1, NO_DATE),
    ("16770921", 0, 0, NO_DATE),
    ("16770922", 1, 0, "whose look-back reaches 1 day before it (look_back_days in data_params_dict), " + REACHED),
    ("22620401", 0, 20, "whose look-ahead reaches 20 days after it (look_ahead_days in data_params_dict), " + REACHED),
])
def test_the_day_reader_alone_names_a_date_of_another_form(market_folder, monkeypatch, date, back, ahead, refusal):
    with pytest.raises(ValueError) as refused:
        reader_alone(market_folder, date=date, look_back_days=back, look_ahead_days=ahead)
    assert str(refused.value) == f"date in data_params_dict is {date!r}, {refusal}"
    rq.tools.Constants.DATES = [date]
    started, run_refused = started_tasks(monkeypatch, market_folder,
                                         {"data": {"look_back_days": back, "look_ahead_days": ahead}})
    assert started == [] and str(run_refused) == f"DATES holds {date!r}, {refusal}"


@pytest.mark.parametrize("changes", [{}, {"look_back_days": np.int64(0), "look_ahead_days": 1.0},
                                     {"date": np.str_("20240103")}])
def test_the_day_reader_alone_takes_whole_counts_and_dates(market_folder, changes):
    features_map, issues = reader_alone(market_folder, **changes)
    assert isinstance(features_map, dict) and isinstance(issues, dict)


# ---- the library's steps called on their own --------------------------------------------------------

UNKNOWN_FAMILY = "features in feature_params_dict names the family 'rsii', which the library does not compute: "
NO_FEED = "the rsi family's exchange_market is 'Binance_Future', which names no feed of "


def day_map(info):
    data, plan, *_ = run_params(info)
    date = info["dates"][1]
    features_map, _ = rq.data.read_data_to_features_map(dict(data, date=date))
    return features_map, dict(plan, date=date)


def wrapped_task(*args):
    """A caller's own task that runs the library's."""
    return rq.parallel.prepare_daily_full_features_df(*args)


# A misspelt family and a market no feed gives, named by the feature step called on its own, and in a
# caller's task wrapping the library's, in the words of the run's check before its first task.
@pytest.mark.parametrize("features, words", [
    ({"rsii": [[6, 14, EM]]}, UNKNOWN_FAMILY),
    ({"rsi": [[6, 14, "Binance_Future"]]}, NO_FEED),
], ids=["family", "feed"])
def test_a_step_on_its_own_names_what_the_plan_cannot_use(two_days, market_folder, monkeypatch, restore_constants,
                                                          features, words):
    started, up_front = started_tasks(monkeypatch, market_folder, {"feature": {"features": features}})
    assert started == [] and str(up_front).startswith(words)
    monkeypatch.undo()  # the tasks below run
    features_map, plan = day_map(two_days)
    with pytest.raises(ValueError) as alone:
        rq.feature.add_features(features_map, {}, dict(plan, features=features))
    restore_constants.DATES = two_days["dates"][1:2]
    data, plan, label, sampler = run_params(two_days)
    with pytest.raises(ValueError) as wrapped:
        rq.parallel.prepare_full_features_df(None, wrapped_task, data, dict(plan, features=features), label, sampler, 1)
    if words == NO_FEED:
        assert str(up_front) == NO_FEED + "feeds in data_params_dict: only support Binance_LinearSwap"
        expected = NO_FEED + "the features map: only support Binance_LinearSwap"
    else:
        expected = str(up_front)
    assert str(alone.value) == expected and str(wrapped.value) == expected
