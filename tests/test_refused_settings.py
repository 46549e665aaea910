"""Settings that would quietly empty the dataset or give non-finite numbers are refused with a
ValueError naming them; a date whose table still comes out empty leaves a record saying why."""
import json
import math
import re

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from oracles.labels import config, random_map
from support import long_table as synth
from support.errors import LIST_TAKES, PAIR_TAKES
from support.pipeline_params import run_params

NAN = float("nan")
# A run refused in its tasks lets its progress record go under the progress thread, which must
# end quietly then, whatever the record's proxy raises.
pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")


# ---- date weights ------------------------------------------------------------------------------

@pytest.mark.parametrize("method, limit", [
    ("linear", -1), ("linear", -0.5), ("linear", 0), ("linear", NAN), ("linear", math.inf),
    ("exponential", 0), ("exponential", -2.0), ("exponential", NAN),
])
def test_date_weight_refuses_a_limit_that_is_not_a_positive_number(three_dates, method, limit):
    with pytest.raises(ValueError, match="recency_limit"):
        rq.tools.calculate_date_weight(method, limit)


@pytest.mark.parametrize("method, limit, expected", [
    ("linear", 3, [0.5, 1.0, 1.5]),
    ("linear", 0.25, [1 / 0.625, 0.625 / 0.625, 0.25 / 0.625]),
    ("exponential", 4, [3 / 7, 6 / 7, 12 / 7]),
    (None, NAN, [1.0, 1.0, 1.0]),  # without a method the limit is not read
])
def test_date_weight_keeps_positive_limits(three_dates, method, limit, expected):
    w = rq.tools.calculate_date_weight(method, limit)
    np.testing.assert_allclose(w.to_numpy(), expected, rtol=1e-15)


def test_date_weight_of_an_unknown_method_keeps_its_message(three_dates):
    with pytest.raises(ValueError, match="only support linear and exponential"):
        rq.tools.calculate_date_weight("cubic", NAN)


# ---- the label step ----------------------------------------------------------------------------

def label(**over):
    return rq.label.calculate_return(dict(random_map(3)), {}, config(**over))


@pytest.mark.parametrize("over, name", [
    ({"half_life": NAN}, "half_life"),
    ({"half_life": -60}, "half_life"),
    ({"half_life": 1e-300}, "half_life"),
    ({"half_life": 0.001}, "half_life"),  # a target one 10-second row away weighs 2**-10000 = 0
    ({"multi_limits": [NAN, NAN]}, "multi_limits"),
    ({"multi_limits": [-1, 1], "n_multi": 3}, "multi_limits"),
    ({"multi_limits": [0, 1], "n_multi": 2}, "multi_limits"),
    ({"multi_limits": [0.5, NAN], "n_multi": 2}, "multi_limits"),
    ({"pred_horizons": [0]}, "pred_horizons"),
    ({"pred_horizons": [60, -60]}, "pred_horizons"),
    ({"pred_horizons": [NAN]}, "pred_horizons"),
    ({"decay_multipliers": [math.inf]}, "decay multiplier must be finite"),
    # "range" divided by a step of 0 and took -1 as 1
    ({"return_type": "range", "merge_step": 0}, "^merge_step in return_params_dict is 0: a whole number of at least "
                                                "1$"),
    ({"return_type": "range", "merge_step": -1}, "^merge_step in return_params_dict is -1: a whole number of at least "
                                                 "1$"),
])
def test_label_settings_that_would_empty_every_label_are_refused(over, name):
    with pytest.raises(ValueError, match=name):
        label(**over)


@pytest.mark.parametrize("over, message", [
    ({"pred_horizons": ["60"]}, "pred_horizons in return_params_dict must be an ordered collection of horizons "
                                "(numbers), but holds str '60'"),
    ({"pred_horizons": "60"}, "pred_horizons in return_params_dict must be an ordered collection of horizons "
                              f"(numbers): {LIST_TAKES}, not str '60'"),
    ({"pred_horizons": [60, None]}, "pred_horizons in return_params_dict must be an ordered collection of horizons "
                                    "(numbers), but holds NoneType None"),
    ({"decay_multipliers": ["2"]}, "decay_multipliers in return_params_dict must be an ordered collection of "
                                   "multipliers (numbers), but holds str '2'"),
    ({"decay_multipliers": [0.5, b"2"]}, "decay_multipliers in return_params_dict must be an ordered collection of "
                                         "multipliers (numbers), but holds bytes b'2'"),
    ({"multi_limits": ["0.5", 1.5], "n_multi": 2}, "multi_limits must be a real number, not str"),
    ({"multi_limits": "11", "n_multi": 2},
     f"multi_limits in return_params_dict is '11': a pair of multiples of the horizon ({PAIR_TAKES})"),
])
def test_label_numbers_given_as_text_or_none_are_refused_naming_the_setting(over, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        label(**over)


# Sub-horizons are whole seconds held as int64; one beyond it would wrap around.
@pytest.mark.parametrize("over, name", [
    ({"pred_horizons": [2**70], "decay_multipliers": []}, "pred_horizons 1180591620717411303424"),
    ({"pred_horizons": [1e20], "decay_multipliers": []}, "pred_horizons 1e+20"),
    ({"pred_horizons": [60], "decay_multipliers": [2**70]},
     "decay_multipliers 1180591620717411303424 of pred_horizons 60 (horizon 70835497243044678205440)"),
    ({"pred_horizons": [2**62], "decay_multipliers": [], "n_multi": 2, "multi_limits": [1, 4],
      "return_type": "range"}, "pred_horizons 4611686018427387904"),
])
def test_a_horizon_whose_sub_horizons_lie_beyond_int64_is_refused_naming_it(over, name):
    with pytest.raises(ValueError, match=f"^{re.escape(name)}: its sub-horizons must be whole seconds within int64$"):
        label(**over)


def test_the_calculator_refuses_a_horizon_beyond_int64_rather_than_wrapping_it():
    with pytest.raises(ValueError, match="^its sub-horizons must be whole seconds within int64$"):
        is_empty_label(2**70, config(return_type="range"))


@pytest.mark.parametrize("method, error, message", [
    ("clip", TypeError, "duration_handling_method 'clip' needs limits, but duration_vlimits is None and "
                        "duration_qlimits is None"),
    # a method the step does not know is named as such, not as wanting limits
    ("clamp", ValueError, "duration_handling_method in return_params_dict is 'clamp': only support clip and drop, or "
                          "None to leave the durations unlimited"),
])
def test_a_duration_method_without_limits_is_refused_naming_them(method, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        label(duration_handling_method=method, duration_vlimits=None, duration_qlimits=None)


def test_label_settings_at_the_edge_of_the_defined_ones_are_kept():
    # a falsy half-life and an infinite one weigh the sub-horizons alike
    plain, _ = label(n_multi=3, multi_limits=[0.5, 1.5], half_life=0, decay_multipliers=[2])
    endless, _ = label(n_multi=3, multi_limits=[0.5, 1.5], half_life=math.inf, decay_multipliers=[2])
    pd.testing.assert_frame_equal(plain["ret-60"], endless["ret-60"])
    assert plain["ret-60"].notna().to_numpy().any()
    # a short half-life that still weighs a row away keeps its labels
    short, _ = label(n_multi=3, multi_limits=[0.5, 1.5], half_life=1.0, decay_multipliers=[2])
    assert short["ret-60"].notna().to_numpy().any()


CALCULATOR_KEYS = ("direction", "horizon_limits", "n_multi", "multi_limits", "half_life", "duration_handling_method",
                   "duration_vlimits", "duration_qlimits", "is_duration_qlimits_shared",
                   "target_time_selection_method", "candidate_significance", "candidate_compression_side",
                   "deduplication_method", "is_funding_adjusting", "is_horizon_adjusting", "is_discrete",
                   "neutralization_method")


def is_empty_label(horizon, cfg):
    """Whether the calculator, asked for this one horizon past the label step's checks, leaves
    its label without a value on every row of a day with whole prices."""
    fm = random_map(3, rows_after=200, gaps=False)
    midnight = pd.Timestamp(cfg["date"]).value
    prepared = rq.label.ReturnPreparedData(cfg["return_type"], False, cfg["merge_step"], False,
                                           midnight + 10 * 10**9, midnight + 86400 * 10**9, fm["price"], fm["move"],
                                           fm["funding_rate"], fm["funding_time"])
    prepared.prepare_all()
    calculator = rq.label.ReturnCalculator(*[cfg[k] for k in CALCULATOR_KEYS])
    out, _ = calculator.calculate_return({}, {}, prepared, horizon)
    return out[f"ret-{horizon}"].isna().to_numpy().all()


# Under "time" a target is valid only when it lies exactly the sub-horizon's seconds ahead, on
# rows 10 seconds apart; the merge step plays no part there.
@pytest.mark.parametrize("horizon, over", [
    (15, {}), (29, {}), (20, {}), (30, {}), (30, {"merge_step": 6}), (30, {"direction": "nearest"}),
    (60, {"n_multi": 5, "multi_limits": [0.5, 1.5]}),  # the sub-horizon 45
    (60, {"n_multi": 3, "multi_limits": [0.5, 1.5]}),
    (15, {"multi_limits": [2, 2]}),  # the one sub-horizon is 30
    (10, {"n_multi": 2, "multi_limits": [0.01, 1]}),  # the sub-horizon 0
    (15, {"return_type": "range"}),
    (10, {"return_type": "range", "n_multi": 2, "multi_limits": [0.01, 1]}),
])
def test_a_horizon_is_refused_exactly_when_its_label_can_only_be_empty(horizon, over):
    cfg = config(**{"pred_horizons": [horizon], "decay_multipliers": [], **over})
    empty = is_empty_label(horizon, cfg)
    if not empty:
        label(**cfg)
        return
    with pytest.raises(ValueError, match=f"^pred_horizons {horizon} can only give an empty label"):
        label(**cfg)


@pytest.mark.parametrize("over, message", [
    ({"pred_horizons": [15], "decay_multipliers": []},
     "pred_horizons 15 can only give an empty label: under return_type 'time' a valid target lies exactly 15 seconds "
     "ahead, and rows lie 10 seconds apart (DUMP_TIME_INTERVAL)"),
    ({"pred_horizons": [60, 30], "decay_multipliers": [0.5]},
     "decay_multipliers 0.5 of pred_horizons 30 (horizon 15) can only give an empty label"),
    ({"pred_horizons": [100], "decay_multipliers": [0.29]},
     "decay_multipliers 0.29 of pred_horizons 100 (horizon 29) can only give an empty label"),
    ({"pred_horizons": [60], "decay_multipliers": [0.001], "return_type": "barrier"},
     "decay_multipliers 0.001 of pred_horizons 60 (horizon 0) can only give an empty label: a valid target covers "
     "more than nothing"),
    ({"pred_horizons": [60], "decay_multipliers": [], "n_multi": 5, "multi_limits": [0.5, 1.5]},
     "pred_horizons 60 can only give an empty label: under return_type 'time' a valid target lies exactly 45 "
     "seconds ahead (its sub-horizon by n_multi 5 and multi_limits [0.5, 1.5])"),
])
def test_horizons_and_decay_copies_that_can_only_give_empty_labels_are_named(over, message):
    fm = dict(random_map(3))
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        rq.label.calculate_return(fm, {}, config(**over))
    assert not [k for k in fm if k.startswith("ret")]


# ---- sampler and scaler ------------------------------------------------------------------------

def test_sampler_with_a_nan_recency_limit_is_refused(restore_constants):
    restore_constants.DATES = ["20240101", "20240102"]
    day = pd.Index(pd.Timestamp("2024-01-02").value + np.arange(1, 10, dtype=np.int64) * 10**10, name="ts")
    table = pd.DataFrame(1.0, index=day, columns=pd.Index(["AAA"], name="symbol"))
    fmap = {"price": table, "move": table, "funding_rate": table * 0, "funding_time": table * 0,
            "ret-60": table.copy()}
    params = {"recency_method": "linear", "recency_limit": NAN, "is_move_shared": False, "trigger_mode": "any",
              "min_time": 600, "min_move": 40, "date": "20240102"}
    with pytest.raises(ValueError, match="recency_limit"):
        rq.sampler.sample_data(fmap, params)


SCALER = {"name": "clip", "vlimits": None, "qlimits": (0.1, 0.9), "is_limits_shared": False, "inner_scale": 1.0,
          "outer_scale": 1.0}
SCALED = pd.DataFrame({"f": [-4.0, 2.0, 3.0]},
                      index=pd.MultiIndex.from_product([[1, 2, 3], ["A"]], names=["ts", "symbol"]))


@pytest.mark.parametrize("name", ["clip", "tanh"])
@pytest.mark.parametrize("over, message", [
    ({"qlimits": (0.9, 0.1)}, "qlimits: the lower level 0.9 is above the upper level 0.1"),
    ({"vlimits": (5, -5)}, "vlimits: the lower limit 5 is above the upper limit -5"),
    ({"vlimits": (0.25, 0.125)}, "vlimits: the lower limit 0.25 is above the upper limit 0.125"),
    ({"vlimits": (NAN, 5)}, "vlimits: the lower limit is NaN"),
    ({"vlimits": [-5, np.float64("nan")]}, "vlimits: the upper limit is NaN"),
])
def test_scaler_limits_that_cross_or_hold_a_nan_are_refused(name, over, message):
    # crossed limits give every value the same bound, a NaN limit a NaN in every cell of tanh
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        rq.scaler.setup_scaler({**SCALER, "name": name, **over})


@pytest.mark.parametrize("setting", ["inner_scale", "outer_scale"])
@pytest.mark.parametrize("value", [0, -0.0, NAN, math.inf, -math.inf, np.float32(0)])
def test_tanh_scales_that_are_zero_or_not_finite_are_refused(setting, value):
    # a zero scale makes every value 0, a non-finite one every value +-1, +-inf or NaN
    with pytest.raises(ValueError, match=f"^{setting} must be a finite number other than 0, got "):
        rq.scaler.setup_scaler({**SCALER, "name": "tanh", setting: value})


def test_scalers_built_directly_are_refused_alike():
    with pytest.raises(ValueError, match="^vlimits: the lower limit 5 is above"):
        rq.scaler.ClipScaler((5, -5), (0.1, 0.9), True)
    with pytest.raises(ValueError, match="^qlimits: the lower level 0.9 is above"):
        rq.scaler.LowerUpperScaler(None, (0.9, 0.1), True)
    with pytest.raises(ValueError, match="^outer_scale must be a finite number other than 0, got 0$"):
        rq.scaler.TanhScaler((-1, 1), (0.1, 0.9), True, 1.0, 0)


@pytest.mark.parametrize("name", ["clip", "tanh"])
@pytest.mark.parametrize("over, message", [
    ({"qlimits": ("a", "b")}, "qlimits: the lower level must be a real number, not str"),
    ({"qlimits": (0.1, None)}, "qlimits: the upper level must be a real number, not NoneType"),
    ({"qlimits": "ab"}, f"qlimits must be a pair of quantile levels ({PAIR_TAKES}), not str 'ab'"),
    ({"vlimits": ("-1", "1")}, "vlimits: the lower limit must be a real number, not str"),
    ({"vlimits": [-1, 1j]}, "vlimits: the upper limit must be a real number, not complex"),
])
def test_scaler_limits_that_are_no_numbers_are_refused_by_name(name, over, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        rq.scaler.setup_scaler({**SCALER, "name": name, **over})


@pytest.mark.parametrize("setting", ["inner_scale", "outer_scale"])
@pytest.mark.parametrize("value, kind", [(None, "NoneType"), ("1", "str"), (b"1", "bytes")])
def test_tanh_scales_that_are_no_numbers_are_refused_by_name(setting, value, kind):
    with pytest.raises(TypeError, match=f"^{setting} must be a real number, not {kind}$"):
        rq.scaler.setup_scaler({**SCALER, "name": "tanh", setting: value})
    with pytest.raises(TypeError, match=f"^{setting} must be a real number, not {kind}$"):
        rq.scaler.TanhScaler(None, (0.1, 0.9), True, *{"inner_scale": (value, 1.0), "outer_scale": (1.0, value)}[setting])


def test_scaler_settings_changed_after_building_are_read_by_name():
    scaler = rq.scaler.TanhScaler(None, (0.1, 0.9), False, 1.0, 1.0)
    stats = scaler.calculate_scaler_stats_dict(SCALED)
    scaler.outer_scale = "2"
    with pytest.raises(TypeError, match="^outer_scale must be a real number, not str$"):
        scaler.calculate_scaled_data(stats, SCALED, SCALED)
    scaler.qlimits = (0.1, "0.9")
    with pytest.raises(TypeError, match="^qlimits: the upper level must be a real number, not str$"):
        scaler.calculate_scaler_stats_dict(SCALED)


@pytest.mark.parametrize("over, limits, scaled", [
    ({"qlimits": (0.5, 0.5)}, (2.0, 2.0), [2.0, 2.0, 2.0]),  # equal levels: one value, as asked
    ({"vlimits": (3, 3)}, (3, 3), [3.0, 3.0, 3.0]),
    ({"vlimits": (-math.inf, 2.5)}, (-math.inf, 2.5), [-4.0, 2.0, 2.5]),  # an infinite limit clips one side
    ({"vlimits": (-1, 1), "qlimits": (0.9, 0.1)}, (-1, 1), [-1.0, 1.0, 1.0]),  # levels unread with fixed limits
    ({"inner_scale": 0, "outer_scale": NAN}, (-4.0, 3.0), [-4.0, 2.0, 3.0]),  # clip reads no scale
    ({"inner_scale": None, "outer_scale": "1"}, (-4.0, 3.0), [-4.0, 2.0, 3.0]),
    ({"vlimits": (-1, 1), "qlimits": ("a", None)}, (-1, 1), [-1.0, 1.0, 1.0]),  # levels unread with fixed limits
    ({"name": "tanh", "vlimits": (-1, 1), "outer_scale": -2.0}, (-1, 1), list(-2.0 * np.tanh([-2.0, 1.0, 1.5]))),
    ({"name": "tanh", "vlimits": (-math.inf, math.inf)}, (-math.inf, math.inf), [-0.0, 0.0, 0.0]),
])
def test_scaler_settings_at_the_edge_of_the_sound_ones_are_kept(over, limits, scaled):
    fit, scale = rq.scaler.setup_scaler({**SCALER, **over})
    stats = fit(SCALED)
    assert (stats["lower"]["A"]["f"], stats["upper"]["A"]["f"]) == limits
    train, _ = scale(stats, SCALED, SCALED)
    np.testing.assert_allclose(train.to_numpy(), scaled, rtol=1e-15, atol=0)


# ---- the dataset run ---------------------------------------------------------------------------

def library_run(stand_in, *args):
    """The dataset run with the library's own task, in this process, whose start calls
    `stand_in` with the date: what the library's steps would refuse is refused before it."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(rq.parallel, "update_task_runs_before_running", lambda date, runs, lock: stand_in(date))
        return rq.parallel.prepare_full_features_df(None, rq.parallel.prepare_daily_full_features_df, *args)


def never_called(*args):
    raise AssertionError("no task may run")


def test_a_date_listed_twice_is_refused_before_any_task(market_data, tmp_path, restore_constants):
    restore_constants.DATES = ["20240102", "20240103", "20240102"]
    params = run_params({"data_dir": str(tmp_path), "trade_symbols": ["AAA"]})
    with pytest.raises(ValueError, match="DATES lists '20240102' more than once"):
        rq.parallel.prepare_full_features_df(None, never_called, *params, 1)


@pytest.mark.parametrize("dates, message", [
    (["20240102", "2024-01-04"], "DATES holds '2024-01-04', which is not a calendar date written as %Y%m%d"),
    (["20240102", "20240230"], "DATES holds '20240230', which is not a calendar date"),
    (["20231301"], "DATES holds '20231301', which"),
    (["20240100"], "DATES holds '20240100', which"),
    (["2024011"], "DATES holds '2024011', which"),
    (["202401011"], "DATES holds '202401011', which"),
    (["2024 101"], "DATES holds '2024 101', which"),
    (["\uff12\uff10\uff12\uff14\uff10\uff11\uff10\uff11"], "DATES holds '\uff12"),  # full-width digits
    ([20240101], "DATES holds 20240101, which"),
    (["16000101"], "DATES holds '16000101', which .* within the years of nanosecond timestamps"),
    (["20240229", "20240229"], "DATES lists '20240229' more than once"),  # a leap day is a date
])
def test_a_date_that_is_no_calendar_day_is_refused_before_any_task(tmp_path, restore_constants, dates, message):
    restore_constants.DATES = dates
    params = run_params({"data_dir": str(tmp_path), "trade_symbols": ["AAA"]})
    with pytest.raises(ValueError, match="^" + message):
        rq.parallel.prepare_full_features_df(None, never_called, *params, 1)


@pytest.mark.parametrize("dates, kind", [
    ("20240102", "str"),  # one date as text would be read as its characters
    (b"20240102", "bytes"),
    ({"20240102"}, "set"),  # no order for the date weights
    (iter(["20240102"]), "list_iterator"),  # spent by its first reading
    (None, "NoneType"),
])
@pytest.mark.parametrize("reader", ["dataset run", "date weights", "training run"])
def test_dates_that_are_no_list_are_refused_by_every_reader(tmp_path, restore_constants, dates, kind, reader):
    params = run_params({"data_dir": str(tmp_path), "trade_symbols": ["AAA"]})
    table = synth.make_long_table(n_ts=60)
    calls = {
        "dataset run": lambda: rq.parallel.prepare_full_features_df(None, never_called, *params, 1),
        "date weights": lambda: rq.tools.calculate_date_weight("linear", 2.0),
        "training run": lambda: rq.model.run_model(str(tmp_path), "m", False, table,
                                                   synth.model_params(None, num_iterations=[2])),
    }
    restore_constants.DATES = dates
    with pytest.raises(TypeError, match=f"^DATES must be a list of dates written as %Y%m%d, not {kind}$"):
        calls[reader]()


@pytest.mark.parametrize("dates, over, message", [
    (["20240102", "16770922"], {}, "DATES holds '16770922', whose look-back reaches 1 day before it (look_back_days "
                                   "in data_params_dict), out of the nanosecond timestamp range"),
    (["22620410"], {}, "DATES holds '22620410', whose look-ahead reaches 1 day after it (look_ahead_days in "
                       "data_params_dict), out of the nanosecond timestamp range"),
    (["22620401"], {"look_ahead_days": 10}, "DATES holds '22620401', whose look-ahead reaches 10 days after it"),
    (["20240102"], {"look_back_days": 2**63 - 1}, "DATES holds '20240102', whose look-back reaches 9223372036854775807 "
                                                  "days before it"),
])
def test_a_date_whose_loaded_days_have_no_timestamps_is_refused_naming_the_day_count(
        tmp_path, restore_constants, dates, over, message):
    restore_constants.DATES = dates
    data, *rest = run_params({"data_dir": str(tmp_path), "trade_symbols": ["AAA"]})
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        rq.parallel.prepare_full_features_df(None, never_called, {**data, **over}, *rest, 1)


@pytest.mark.parametrize("dates, over", [
    (("20240102", "20240103"), {}),  # a tuple lists dates as well
    (np.array(["20240102"]), {}),
    (["16770922"], {"look_back_days": 0}),  # the first and last days of nanosecond timestamps
    (["22620410"], {"look_ahead_days": 0}),
])
def test_dates_whose_days_all_have_timestamps_reach_the_tasks(names_folder, restore_constants, dates, over):
    restore_constants.DATES = dates
    data, *rest = run_params({"data_dir": str(names_folder), "trade_symbols": ["AAAUSDT"]})
    with pytest.raises(AssertionError, match="^no task may run$"):
        rq.parallel.prepare_full_features_df(None, never_called, {**data, **over}, *rest, 1)


def first_task(date, *args):
    raise AssertionError(f"{type(date).__name__} {pd.Timestamp(date).date()}")


# list(np.array([...])) holds numpy's str_, which the table library's timestamps refuse
@pytest.mark.parametrize("dates", [list(np.array(["20240102", "20240103"])), np.array(["20240102", "20240103"])])
def test_dates_of_numpy_text_are_taken_as_plain_text(names_folder, restore_constants, dates):
    restore_constants.DATES = dates
    params = run_params({"data_dir": str(names_folder), "trade_symbols": ["AAAUSDT"]})
    with pytest.raises(AssertionError, match="^str 2024-01-02$"):
        rq.parallel.prepare_full_features_df(None, first_task, *params, 1)
    weights = rq.tools.calculate_date_weight("linear", 2.0)
    assert [type(d) for d in weights.index] == [str, str] and list(weights.index) == ["20240102", "20240103"]


@pytest.mark.parametrize("key, days, error, message", [
    ("look_back_days", 1.5, ValueError, "look_back_days in data_params_dict is 1.5: a whole number of at least 0"),
    ("look_back_days", -1, ValueError, "look_back_days in data_params_dict is -1: a whole number of at least 0"),
    ("look_ahead_days", -2.0, ValueError, "look_ahead_days in data_params_dict is -2.0: a whole number of at least 0"),
    ("look_ahead_days", 0.5, ValueError, "look_ahead_days in data_params_dict is 0.5: a whole number of at least 0"),
    ("look_back_days", "1", TypeError, "look_back_days in data_params_dict is '1': a whole number of at least 0"),
    ("look_ahead_days", None, TypeError, "look_ahead_days in data_params_dict is None: a whole number of at least 0"),
])
def test_a_day_count_that_is_no_whole_number_of_at_least_0_is_refused_before_any_task(
        tmp_path, restore_constants, key, days, error, message):
    restore_constants.DATES = ["20240102"]
    data, *rest = run_params({"data_dir": str(tmp_path), "trade_symbols": ["AAA"]})
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        rq.parallel.prepare_full_features_df(None, never_called, {**data, key: days}, *rest, 1)


# A numpy number, and a 0-d array, is the count it holds in the day reader too, not only at the front
# door.
@pytest.mark.parametrize("key, days", [("look_back_days", np.int64(1)), ("look_ahead_days", np.int32(1)),
                                       ("look_back_days", np.float32(1)), ("look_back_days", np.array(1.0)),
                                       ("look_ahead_days", np.array(1.0))])
def test_a_numpy_day_count_reads_the_days_of_its_number(names_folder, key, days):
    data, *_ = run_params({"data_dir": str(names_folder), "trade_symbols": ["AAAUSDT"]})
    data["date"] = "20240103"
    expected_map, expected_issues = rq.data.read_data_to_features_map(data)
    features_map, issues = rq.data.read_data_to_features_map({**data, key: days})
    assert issues == expected_issues
    pd.testing.assert_index_equal(features_map["price"].index, expected_map["price"].index)


@pytest.mark.parametrize("over, error, message", [
    ({"trigger_mode": "all", "min_time": NAN}, ValueError, "min_time NaN can only give an empty table: no time "
                                                           "reaches it, and trigger_mode 'all' needs both thresholds"),
    ({"trigger_mode": "all", "min_time": math.inf}, ValueError, "min_time inf can only give an empty table"),
    ({"trigger_mode": "all", "min_move": NAN}, ValueError, "min_move NaN can only give an empty table: no move"),
    ({"trigger_mode": "all", "min_move": np.inf}, ValueError, "min_move inf can only give an empty table"),
    ({"min_time": math.inf, "min_move": math.inf}, ValueError,
     "min_time inf and min_move inf can only give an empty table: no time or move reaches either, and "
     "trigger_mode 'any' needs one of them reached"),
    ({"min_time": "120"}, TypeError, "min_time in sampler_params_dict is '120': a real number"),
    ({"min_move": [20]}, TypeError, "min_move in sampler_params_dict is [20]: a real number"),
])
def test_sampler_thresholds_that_can_only_give_an_empty_table_are_refused_before_any_task(
        tmp_path, restore_constants, over, error, message):
    restore_constants.DATES = ["20240102"]
    params = run_params({"data_dir": str(tmp_path), "trade_symbols": ["AAA"]}, **over)
    with pytest.raises(error, match="^" + re.escape(message)):
        library_run(never_called, *params, 1)


@pytest.fixture(scope="module")
def small_market(tmp_path_factory, market_data):
    return market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=2, days=3, seed=5)


NO_FEATURE = ("no feature column is left after the feature step (the plan computes none, or the selector kept none), "
              "and a row needs one")


@pytest.mark.parametrize("ret, sampler, features, reason", [
    ({"pred_horizons": [20 * 86400]}, {}, {}, "no row carries a label after the label step"),
    ({}, {"min_time": 10**9, "min_move": 10**9}, {}, "the sampler kept no label"),
    ({}, {}, {"selector": {"method": "keep", "patterns": ["no family's name"]}}, NO_FEATURE),
    ({}, {}, {"selector": {"method": "drop", "patterns": ["time"]}}, NO_FEATURE),
    ({}, {}, {"features": {}}, NO_FEATURE),
])
def test_an_emptied_day_leaves_a_record_saying_why(small_market, restore_constants, ret, sampler, features, reason):
    date = small_market["dates"][1]
    restore_constants.DATES = small_market["dates"]
    data, feature, ret_params, samp = (dict(p, date=date) for p in run_params(small_market))
    feature["features"] = {"time": [[]]}
    feature["is_validating"] = False
    feature.update(features)
    ret_params.update(ret)
    samp.update(sampler)
    table, _, _, issues, _ = rq.parallel.prepare_daily_full_features_df_impl(data, feature, ret_params, samp)
    assert len(table) == 0
    sort_key, message = issues["all_symbols"][-1]
    assert sort_key == (3, 0, 0) and message.startswith("DataInsufficientWarning: The day's dataset is empty: ")
    assert reason in message


def test_a_day_with_rows_has_no_empty_day_record(small_market, restore_constants):
    date = small_market["dates"][1]
    restore_constants.DATES = small_market["dates"]
    data, feature, ret_params, samp = (dict(p, date=date) for p in run_params(small_market))
    feature["features"] = {"time": [[]]}
    feature["is_validating"] = False
    table, _, _, issues, _ = rq.parallel.prepare_daily_full_features_df_impl(data, feature, ret_params, samp)
    assert len(table) > 0
    assert not any("dataset is empty" in m for entries in issues.values() for _, m in entries)


@pytest.fixture(scope="module")
def short_market(tmp_path_factory, market_data):
    """Two symbols over two days; one symbol's file of the first day ends at 22:13:20."""
    return market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=2, days=2, seed=5,
                                        short_day=True)


@pytest.mark.parametrize("shared", [True, False])
def test_a_short_symbol_ends_every_symbols_day_when_sampling_is_shared(short_market, restore_constants, shared):
    [case] = short_market["cases"]
    date = case["date"]
    restore_constants.DATES = short_market["dates"]
    # the first event comes 82000 s into the day, after the short file has ended
    data, feature, ret_params, samp = (dict(p, date=date) for p in run_params(
        short_market, recency_method=None, is_move_shared=shared, min_time=82000, min_move=10**9))
    feature["features"] = {"time": [[]]}
    feature["is_validating"] = False
    table, _, _, issues, _ = rq.parallel.prepare_daily_full_features_df_impl(data, feature, ret_params, samp)
    empty = [m for _, m in issues.get("all_symbols", []) if "dataset is empty" in m]
    if shared:
        assert len(table) == 0
        assert empty == ["DataInsufficientWarning: The day's dataset is empty: the sampler kept no label; "
                         "shared-move sampling ends every symbol's day where the first of them ends, that of "
                         f"'{case['symbol']}'"]
    else:
        assert set(table.index.get_level_values("symbol")) == set(short_market["trade_symbols"]) - {case["symbol"]}
        assert not empty


# ---- a key a parameter dictionary lacks ----------------------------------------------------------

def lacking(params, path):
    """`params` without the key at the end of `path`, the keys that lead to its dictionary before it."""
    holder = params
    for key in path[:-1]:
        holder = holder[key]
    del holder[path[-1]]
    return params


def training_run(path, loss=None):
    params = lacking(synth.model_params(loss, num_iterations=[2]), path)
    return lambda: rq.model.run_model("unused", "m", False, synth.make_long_table(n_ts=60), params)


def dataset_step(position, path):
    params = list(run_params({"data_dir": "unused", "trade_symbols": ["AAA"]}))
    params[position] = lacking(params[position], path)
    data, feature, ret, samp = params
    return [lambda: rq.data.read_data_to_features_map(data), lambda: rq.feature.add_features({}, {}, feature),
            lambda: rq.label.calculate_return({}, {}, ret), lambda: rq.sampler.sample_data({}, samp)][position]


@pytest.mark.parametrize("call, message", [
    (training_run(["sample_split_date"]), "model_params_dict has no key 'sample_split_date'"),
    (training_run(["X_scaler_sub_params", "name"]), "X_scaler_sub_params has no key 'name'"),
    (training_run(["y_scaler_sub_params", "outer_scale"]), "y_scaler_sub_params has no key 'outer_scale'"),
    (training_run(["loss_sub_params", "name"]), "loss_sub_params has no key 'name'"),
    (training_run(["weight_sub_params", "recency_limit"]), "weight_sub_params has no key 'recency_limit'"),
    (training_run(["training_sub_params", "objective"]), "training_sub_params has no key 'objective'"),
    # the built-in loss is built first for a custom loss too, and reads these keys
    (training_run(["training_sub_params", "alpha"], loss="normal_nll"), "training_sub_params has no key 'alpha'"),
    (dataset_step(0, ["mapping"]), "data_params_dict has no key 'mapping'"),
    (dataset_step(0, ["feeds", 0, "market"]), "feeds[0] has no key 'market'"),
    (dataset_step(1, ["selector"]), "feature_params_dict has no key 'selector'"),
    (dataset_step(2, ["half_life"]), "return_params_dict has no key 'half_life'"),
    (dataset_step(3, ["min_move"]), "sampler_params_dict has no key 'min_move'"),
], ids=["model", "X_scaler", "y_scaler", "loss", "weight", "training", "training_with_a_custom_loss", "data", "feed", "feature", "label", "sampler"])
def test_a_key_a_parameter_dictionary_lacks_is_named_with_its_dictionary(long_table_dates, call, message):
    with pytest.raises(KeyError) as missing:
        call()
    assert missing.value.args == (message,)


# ---- the dataset run's front door: a wrong name ------------------------------------------------

class TaskRan(Exception):
    pass


def task_ran(*args):
    raise TaskRan()


def front_door_run(folder, data=None, feature=None, label=None):
    """A dataset run over `folder`, which holds a names map and no day file: its dictionaries
    changed by `data`, `feature` and `label`."""
    params = run_params({"data_dir": str(folder), "trade_symbols": ["AAAUSDT", "AABUSDT"]})
    for given, changes in zip(params, (data, feature, label)):
        given.update(changes or {})
        for key in [key for key, value in given.items() if isinstance(value, KeyDropped)]:
            del given[key]
    return library_run(task_ran, *params, 1)


@pytest.fixture
def names_folder(tmp_path, restore_constants):
    overall = tmp_path / "meta_info" / "overall"
    overall.mkdir(parents=True)
    (overall / "Binance_overall.json").write_text('{"spot_symbol_map": {"AAAUSDT": "AAAUSDT", "AABUSDT": "AABUSDT"}}')
    restore_constants.DATES = ["20240103"]
    return tmp_path


TWO_FEEDS = [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
             {"exchange": "Binance", "market": "Spot", "is_trade": False}]


@pytest.mark.parametrize("changes, message", [
    ({"feature": {"features": {"rsii": [[6, 14, "Binance_LinearSwap"]]}}},
     "features in feature_params_dict names the family 'rsii', which the library does not compute: only support "
     "basis, bbo_count, "),
    ({"feature": {"features": {"time": [[]], "rsi": [[6, 14, "Binance_Future"]]}}, "data": {"feeds": TWO_FEEDS}},
     "the rsi family's exchange_market is 'Binance_Future', which names no feed of feeds in data_params_dict: only "
     "support Binance_LinearSwap and Binance_Spot"),
    ({"feature": {"features": {"ohlcv": [[6, 600, "Binance_LinearSwap", "Binance_Future"]]}}},
     "the ohlcv family's ref_exchange_market is 'Binance_Future', which names no feed of feeds in data_params_dict: "
     "only support Binance_LinearSwap"),
    ({"data": {"static_symbols": ["AAAUSDT", "ZZZUSDT"]}},
     "static_symbols in data_params_dict holds 'ZZZUSDT', which the names map does not list ('spot_symbol_map' of "),
    ({"data": {"static_symbols": []}},
     "static_symbols in data_params_dict is empty, and dynamic_symbols names no rule, so the run has no symbol to "
     "read: give static_symbols a symbol, or dynamic_symbols a rule"),
    ({"data": {"symbol_mode": "all"}},
     "symbol_mode 'all' in data_params_dict keeps the symbols that static_symbols and dynamic_symbols both give, and "
     "dynamic_symbols names no rule, so the run has no symbol to read"),
    ({"label": {"deduplication_method": "middle"}},
     "deduplication_method in return_params_dict is 'middle': only support first and last, or None to keep every "
     "target time"),
    ({"label": {"deduplication_method": "First"}}, "deduplication_method in return_params_dict is 'First': "),
])
def test_a_wrong_name_is_refused_before_any_task_naming_setting_value_and_what_is_allowed(names_folder, changes,
                                                                                           message):
    before = sorted(p.relative_to(names_folder) for p in names_folder.rglob("*"))
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        front_door_run(names_folder, **changes)
    assert sorted(p.relative_to(names_folder) for p in names_folder.rglob("*")) == before


@pytest.mark.parametrize("changes", [
    {},
    {"feature": {"features": {"ohlcv": [[6, 600, "Binance_LinearSwap"]], "rsi": []}}},  # no reference, an empty list
    {"feature": {"features": {"ohlcv": [[6, 600, "Binance_LinearSwap", ""]]}}},
    {"feature": {"features": {"ohlcv": [[6, 600, "Binance_LinearSwap", "Binance_Spot"]]}}, "data": {"feeds": TWO_FEEDS}},
    {"data": {"static_symbols": [], "dynamic_symbols": {"rule": "top_turnover", "count": 2}}},
    {"data": {"dynamic_symbols": {"rule": "top_turnover", "count": np.int64(0)}}},
    {"feature": {"features": {"ob_volume": [[6, 600, [np.int64(1), 5], "Binance_LinearSwap"]],
                              "ob_center": [[30, 1800, (1, 25), "Binance_LinearSwap"]],
                              "high_low_quantile": [[30, 1800, [0.0, 1.0], "Binance_LinearSwap"]]}}},
    {"label": {"deduplication_method": "last"}},
    {"label": {"deduplication_method": None}},
])
def test_names_the_run_knows_reach_the_tasks(names_folder, changes):
    with pytest.raises(TaskRan):
        front_door_run(names_folder, **changes)


def test_a_static_symbol_a_drivers_own_get_symbol_takes_reaches_the_tasks(names_folder, monkeypatch):
    monkeypatch.setattr(rq.data, "get_symbol", lambda symbol, is_trade, names, issues: (symbol, 1, issues))
    with pytest.raises(TaskRan):
        front_door_run(names_folder, data={"static_symbols": ["AAAUSDT", "ZZZUSDT"]})


WANTED = ": give the market-data folder, which holds the names map meta_info/overall/Binance_overall.json"


# A mistyped data_dir would leave every date without a symbol, each recording the same.
@pytest.mark.parametrize("data_dir, error, message", [
    (lambda folder: folder / "no_such_folder", FileNotFoundError,
     "data_dir in data_params_dict is '{folder}/no_such_folder', which does not exist" + WANTED),
    (lambda folder: folder / "a_file" / "below", FileNotFoundError,
     "data_dir in data_params_dict is '{folder}/a_file/below', which does not exist" + WANTED),
    (lambda folder: str(folder / "a_file"), NotADirectoryError,
     "data_dir in data_params_dict is '{folder}/a_file', which is no folder" + WANTED),
    (lambda folder: str(folder / "meta_info"), FileNotFoundError,
     "data_dir in data_params_dict is '{folder}/meta_info', which holds no names map: "
     "'{folder}/meta_info/meta_info/overall/Binance_overall.json' does not exist"),
    (lambda folder: folder, None, None),  # a path object, or bytes, naming the folder is the folder
    (lambda folder: bytes(folder), None, None),
], ids=["missing", "below a file", "a file", "no names map", "path", "bytes"])
def test_a_data_dir_that_is_no_market_data_folder_is_refused_before_any_task(names_folder, data_dir, error, message):
    (names_folder / "a_file").touch()
    if error is None:
        with pytest.raises(TaskRan):
            front_door_run(names_folder, data={"data_dir": data_dir(names_folder)})
        return
    with pytest.raises(error) as refused:
        front_door_run(names_folder, data={"data_dir": data_dir(names_folder)})
    assert str(refused.value) == message.format(folder=names_folder)


# A folder with names maps is a market-data folder: the trade feed's exchange is what is wrong.
@pytest.mark.parametrize("exchange, others, held", [
    ("Binanse", [], "'Binance'"),
    ("binance", ["Okx", "Bybit"], "'Binance', 'Bybit' and 'Okx'"),
])
def test_a_trade_exchange_without_a_names_map_in_a_market_data_folder_is_named(names_folder, exchange, others, held):
    for other in others:
        (names_folder / "meta_info" / "overall" / f"{other}_overall.json").write_text('{"spot_symbol_map": {}}')
    feeds = [{"exchange": exchange, "market": "LinearSwap", "is_trade": True}]
    with pytest.raises(FileNotFoundError) as refused:
        front_door_run(names_folder, data={"feeds": feeds})
    assert str(refused.value) == (
        f"the trade feed's exchange in feeds in data_params_dict is '{exchange}', which has no names map in data_dir "
        f"'{names_folder}': '{names_folder}/meta_info/overall/{exchange}_overall.json' does not exist; the folder "
        f"holds the names maps of {held}")


# ---- what a setting takes as the steps read it -------------------------------------------------

FALSY = [False, 0, 0.0, "", [], (), np.False_, np.int64(0), np.float64(0.0)]  # None aside, the form compared


def labels(**over):
    out, _ = label(**over)
    return {k: v for k, v in out.items() if k.startswith("ret")}


def assert_same_labels(got, expected):
    assert got.keys() == expected.keys()
    for key in expected:
        pd.testing.assert_frame_equal(got[key], expected[key])


# "time" and "barrier" merge no rows, nor does the inner move: each takes any merge step as 1.
@pytest.mark.parametrize("return_type, inner", [("time", False), ("barrier", False), ("range", True),
                                                ("duration", True)])
@pytest.mark.parametrize("merge_step", [0, -1, NAN])
def test_a_merge_step_that_merges_no_rows_is_taken_as_1(return_type, inner, merge_step):
    assert_same_labels(labels(return_type=return_type, is_inner_move=inner, merge_step=merge_step),
                       labels(return_type=return_type, is_inner_move=inner, merge_step=1))


# What the steps read as "or falsy" takes every false value as it takes None.
@pytest.mark.parametrize("over", [
    *[{"half_life": value} for value in ("", [], ())],
    *[{"duration_qlimits": value} for value in FALSY],
    *[{"duration_handling_method": "clip", "duration_vlimits": [0.5, 2], "duration_qlimits": value} for value in FALSY],
], ids=repr)
def test_a_falsy_label_setting_is_taken_as_none(over):
    off = {k: None if k in ("half_life", "duration_qlimits") else v for k, v in over.items()}
    assert_same_labels(labels(**over), labels(**off))


@pytest.mark.parametrize("qlimits", FALSY, ids=repr)
def test_a_duration_method_with_falsy_limits_is_refused_naming_them(qlimits):
    with pytest.raises(TypeError, match="^" + re.escape(
            f"duration_handling_method 'clip' needs limits, but duration_vlimits is None and duration_qlimits is "
            f"{qlimits!r}: give")):
        label(duration_handling_method="clip", duration_vlimits=None, duration_qlimits=qlimits)


# A pair is taken in every ordinary kind, by its values in order (a Series's index is no position).
PAIR_KINDS = {"array": np.array, "Series": lambda pair: pd.Series(pair, index=[5, 3]), "Index": pd.Index}
# an array was taken where a pair is never tested for its truth
TRUTH_TESTED = {"duration_vlimits", "vlimits"}


def kinds_of(*keys):
    return [(key, kind) for key in keys for kind in PAIR_KINDS if kind != "array" or key in TRUTH_TESTED]


LABEL_PAIRS = {
    "horizon_limits": ([0.5, 2], {"return_type": "range"}),
    "multi_limits": ([0.5, 1.5], {"n_multi": 3, "decay_multipliers": [2]}),
    "duration_vlimits": ([0.5, 2], {"duration_handling_method": "clip", "return_type": "range"}),
    "duration_qlimits": ([0.1, 0.9], {"duration_handling_method": "drop", "return_type": "range"}),
}


@pytest.mark.parametrize("key, kind", kinds_of(*LABEL_PAIRS))
def test_a_label_pair_of_every_kind_gives_the_labels_of_its_list(key, kind):
    pair, over = LABEL_PAIRS[key]
    assert_same_labels(labels(**over, **{key: PAIR_KINDS[kind](pair)}), labels(**over, **{key: pair}))


LONG = synth.make_long_table(n_ts=40, symbols=("AAA", "BBB"), n_features=2, horizons=(60,))


def scaled(**over):
    fit, scale = rq.scaler.setup_scaler(synth.scaler_params() | over)
    stats = fit(LONG[["f|x0", "f|x1"]])
    return stats, scale(stats, LONG[["f|x0", "f|x1"]], LONG[["f|x0", "f|x1"]].iloc[:4])


SCALER_PAIRS = {"vlimits": [-1, 1], "qlimits": [0.1, 0.9]}


@pytest.mark.parametrize("key, kind", kinds_of(*SCALER_PAIRS))
def test_a_scaler_pair_of_every_kind_gives_the_stats_and_table_of_its_list(key, kind):
    pair = SCALER_PAIRS[key]
    stats, tables = scaled(**{key: PAIR_KINDS[kind](pair)})
    listed_stats, listed_tables = scaled(**{key: pair})
    assert json.dumps(stats) == json.dumps(listed_stats)  # the pair's numbers, as a report writes them
    for got, expected in zip(tables, listed_tables):
        pd.testing.assert_frame_equal(got, expected)


def weighed(**over):
    settings = synth.model_params()["weight_sub_params"] | {"max_min_ratio": 3} | over
    index = LONG.index
    return rq.weight.setup_weight(settings)(LONG["ret-60"].to_numpy(), index.get_level_values("ts").to_numpy(),
                                            index.get_level_values("symbol").to_numpy())


@pytest.mark.parametrize("over, listed", [
    *[({key: PAIR_KINDS[kind](SCALER_PAIRS[key])}, {key: SCALER_PAIRS[key]}) for key, kind in kinds_of(*SCALER_PAIRS)],
    *[({"vlimits": [0.5, 2], "qlimits": value}, {"vlimits": [0.5, 2], "qlimits": None}) for value in FALSY],
], ids=repr)
def test_weight_limits_of_every_kind_weigh_as_their_list(long_table_dates, over, listed):
    np.testing.assert_array_equal(weighed(**over), weighed(**listed))


# A refusal shows the value given on one line, a Series or array by its values.
@pytest.mark.parametrize("call, message", [
    (lambda: scaled(qlimits=pd.Series([0.1, 0.5, 0.9])),
     f"qlimits must be a pair of quantile levels ({PAIR_TAKES}), but holds 3: Series [0.1, 0.5, 0.9]"),
    (lambda: scaled(vlimits=np.array([-1.0, 0.0, 1.0])),
     f"vlimits must be a pair of limits ({PAIR_TAKES}), but holds 3: numpy.ndarray array([-1.,  0.,  1.])"),
    (lambda: label(horizon_limits=pd.Series([0.5, 1.0, 2.0], name="limits")),
     f"horizon_limits in return_params_dict is [0.5, 1.0, 2.0]: a pair of multiples of the horizon ({PAIR_TAKES})"),
    (lambda: scaled(vlimits=np.array([[-1.0], [1.0]])),
     f"vlimits must be a pair of limits ({PAIR_TAKES}), not numpy.ndarray [[-1.0], [1.0]]"),
], ids=["Series", "array", "label Series", "two-dimensional"])
def test_a_pair_refused_is_shown_on_one_line(call, message):
    with pytest.raises(TypeError) as refused:
        call()
    assert str(refused.value) == message


@pytest.mark.parametrize("signal_idxs", [0, False, "", np.int64(0), np.False_], ids=repr)
def test_falsy_signal_indexes_evaluate_every_signal(long_table_dates, signal_idxs):
    df = synth.make_long_table(n_ts=150, symbols=("AAA", "BBB"), horizons=(60,))
    runs = [rq.model.run_model("unused", "m", False, df, synth.model_params(
        "normal_nll", num_iterations=[1], signal_idxs=value)) for value in (signal_idxs, None)]
    assert runs[0]["basic"] == runs[1]["basic"]
    assert runs[0]["basic"]["signal_idxs"] == [0, 1]


# What the steps take reaches the tasks of the dataset run.
@pytest.mark.parametrize("changes", [
    {"label": {"merge_step": 0}},
    {"label": {"return_type": "barrier", "merge_step": NAN}},
    {"label": {"half_life": ""}},
    {"label": {"duration_qlimits": False}},
    {"label": {"horizon_limits": pd.Series([0.5, 2.0]), "duration_handling_method": "clip",
               "duration_vlimits": np.array([0.5, 2.0])}},
], ids=["time merge_step 0", "barrier merge_step NaN", "half_life ''", "duration_qlimits False", "Series, array"])
def test_what_the_steps_take_reaches_the_tasks(names_folder, changes):
    with pytest.raises(TaskRan):
        front_door_run(names_folder, **changes)


# ---- the dataset run's front door: a wrong shape ------------------------------------------------

EM = "Binance_LinearSwap"
OHLCV_TAKES = "3 or 4 parameters (merge_step, signal_time, trade_exchange_market, ref_exchange_market='')"


# Each setting in a shape its reader cannot take, or a number of a kind or range it cannot,
# named before any task with what is taken: a text is never read letter by letter, nor a flat
# list as a list of calls, nor a percent as a quantile level.
@pytest.mark.parametrize("changes, error, message", [
    ({"data": {"sources": "main"}}, TypeError,
     "sources in data_params_dict must be an ordered collection of source folder names (texts): "
     f"{LIST_TAKES}, not str 'main'"),
    ({"data": {"sources": {"main"}}}, TypeError,
     "sources in data_params_dict must be an ordered collection of source folder names (texts): "
     f"{LIST_TAKES}, not set {{'main'}}"),
    ({"data": {"static_symbols": "AAAUSDT"}}, TypeError,
     "static_symbols in data_params_dict must be an ordered collection of trade symbols (texts): "
     f"{LIST_TAKES}, not str 'AAAUSDT'"),
    ({"data": {"static_symbols": ["AAAUSDT", 1]}}, TypeError,
     "static_symbols in data_params_dict must be an ordered collection of trade symbols (texts), but holds int 1"),
    ({"data": {"feeds": {"exchange": "Binance", "market": "LinearSwap", "is_trade": True}}}, TypeError,
     "feeds in data_params_dict must be an ordered collection of feeds (mappings of exchange, market and is_trade): "
     f"{LIST_TAKES}, not "
     "dict {'exchange': 'Binance', 'market': 'LinearSwap', 'is_trade..."),
    ({"data": {"dynamic_symbols": "top_turnover"}}, TypeError,
     "dynamic_symbols in data_params_dict must be a mapping of rule and count, not str 'top_turnover'"),
    ({"data": {"mapping": ["spot"]}}, TypeError, "mapping in data_params_dict must be text, not list ['spot']"),
    ({"data": {"dynamic_symbols": {"rule": "top_turnover", "count": "2"}}}, TypeError,
     "count in dynamic_symbols of data_params_dict is '2': a whole number of at least 0"),
    ({"feature": {"features": None}}, TypeError,
     "features in feature_params_dict must be a mapping of family names to lists of parameter lists, not "
     "NoneType None"),
    ({"feature": {"features": {"rsi": [6, 14, EM]}}}, TypeError,
     "features['rsi'] in feature_params_dict must be an ordered collection of parameter lists, one per call, but holds "
     "int 6"),
    ({"feature": {"features": {"rsi": [[6, 14, EM, 1]]}}}, TypeError,
     "the rsi family takes 3 parameters (merge_step, signal_step, exchange_market), not 4: "
     "[6, 14, 'Binance_LinearSwap', 1]"),
    ({"feature": {"features": {"ohlcv": [(6, 600)]}}}, TypeError, f"the ohlcv family takes {OHLCV_TAKES}, not 2: "
                                                                  "(6, 600)"),
    ({"feature": {"features": {"time": [[6]]}}}, TypeError, "the time family takes no parameter, not 1: [6]"),
    ({"feature": {"features": {"rsi": [[6, "14", EM]]}}}, TypeError,
     "the rsi family's signal_step must be a real number, not str"),
    ({"feature": {"features": {"high_low_quantile": [[30, 1800, 0.9, EM]]}}}, TypeError,
     "the high_low_quantile family's quantiles must be a list, not float"),
    ({"feature": {"features": {"rsi": [[6, 14, 5]]}}}, TypeError,
     "the rsi family's exchange_market must be text, not int"),
    ({"feature": {"selector": {"method": "keep", "patterns": "rsi"}}}, TypeError,
     "patterns in selector of feature_params_dict must be an ordered collection of texts: "
     f"{LIST_TAKES}, not str 'rsi'"),
    ({"feature": {"selector": None}}, TypeError,
     "selector in feature_params_dict must be a mapping of method and patterns, not NoneType None"),
    ({"label": {"pred_horizons": 60}}, TypeError,
     "pred_horizons in return_params_dict must be an ordered collection of horizons (numbers): "
     f"{LIST_TAKES}, not int 60"),
    ({"label": {"decay_multipliers": 0.5}}, TypeError,
     "decay_multipliers in return_params_dict must be an ordered collection of multipliers (numbers): "
     f"{LIST_TAKES}, not float 0.5"),
    ({"label": {"horizon_limits": [0.5]}}, TypeError,
     f"horizon_limits in return_params_dict is [0.5]: a pair of multiples of the horizon ({PAIR_TAKES})"),
    ({"label": {"duration_handling_method": "clip", "duration_qlimits": 0.9}}, TypeError,
     f"duration_qlimits in return_params_dict is 0.9: a pair of quantile levels ({PAIR_TAKES})"),
    ({"label": {"target_time_selection_method": "first", "candidate_significance": "1"}}, TypeError,
     "candidate_significance in return_params_dict is '1': a real number other than NaN"),
    ({"sampler": {"recency_limit": "2"}}, TypeError, "recency_limit in sampler_params_dict is '2': a finite number "
                                                     "above 0"),
    ({"data": {"static_symbols": [], "dynamic_symbols": {"rule": "top_turnover", "count": -1}}}, ValueError,
     "count in dynamic_symbols of data_params_dict is -1: a whole number of at least 0"),
    ({"label": {"return_type": "duration", "merge_step": 0}}, ValueError,
     "merge_step in return_params_dict is 0: a whole number of at least 1"),
    ({"label": {"return_type": "range", "merge_step": -1}}, ValueError,
     "merge_step in return_params_dict is -1: a whole number of at least 1"),
    *[({"feature": {"features": {family: [[30, 1800, levels, EM]]}}}, TypeError,
       f"the {family} family's levels must be book levels, integers from 1 (1 the best bid and offer), but hold {held}")
      for family, levels, held in [("ob_volume", ["1", "5"], "'1'"), ("ob_volume", [1, 1.5], "1.5"),
                                   ("ob_volume", [None], "None"), ("ob_volume", [[1, 5]], "[1, 5]"),
                                   ("ob_volume", [True], "True"), ("ob_volume", [np.True_], "np.True_"),
                                   ("ob_center", ["1", "25"], "'1'")]],
    # a bool, numpy's too, is no count, as a fraction is none
    *[({"feature": {"features": {family: [params]}}}, TypeError, f"the {family} family's {step} must be a whole "
                                                                 f"number, got {shown}")
      for family, params, step, shown in [("rsi", [6, True, EM], "signal_step", "True"),
                                          ("rsi", [True, 14, EM], "merge_step", "True"),
                                          ("kline_engulfing", [6, np.True_, 10, EM], "kline_step", "np.True_")]],
    ({"data": {"dynamic_symbols": {"rule": "top_turnover", "count": np.True_}}}, TypeError,
     "count in dynamic_symbols of data_params_dict is np.True_: a whole number of at least 0"),
    ({"feature": {"features": {"ob_center": [[30, 1800, [1, 0], EM]]}}}, ValueError,
     "the ob_center family's levels must be book levels, integers from 1 (1 the best bid and offer), but hold 0"),
    ({"feature": {"features": {"high_low_quantile": [[30, 1800, [0.9, 1.5], EM]]}}}, ValueError,
     "a level of the high_low_quantile family's quantiles must be a fraction in [0, 1] (0.99 for the 99th "
     "percentile), got 1.5"),
    ({"label": {"duration_handling_method": "clip", "duration_qlimits": [1, 99]}}, ValueError,
     "duration_qlimits in return_params_dict is [1, 99]: a pair of quantile levels (fractions in [0, 1], 0.99 for "
     "the 99th percentile)"),
    *[({"feature": {"features": {family: [params]}}}, ValueError, f"the {family} family's {step} must be a finite "
                                                                  "number above 0, got 0")
      for family, params, step in [("rsi", [6, 0, EM], "signal_step"), ("macd", [6, 12, 26, 0, EM], "signal_step"),
                                   ("kline_engulfing", [6, 0, 10, EM], "kline_step")]],
    ({"label": {"duration_handling_method": "clamp"}}, ValueError,
     "duration_handling_method in return_params_dict is 'clamp': only support clip and drop, or None to leave the "
     "durations unlimited"),
    ({"feature": {"features": {"rsi": np.array([[6, 14]])}}}, TypeError,
     "features['rsi'] in feature_params_dict must be an ordered collection of parameter lists, one per call: a list, "
     "tuple, one-dimensional array, pandas Index or Series, range, or dict keys or values, not numpy.ndarray "
     "array([[ 6, 14]])"),
    ({"n_jobs": 0}, ValueError, "n_jobs must be a finite number other than 0, got 0"),
], ids=lambda v: None if isinstance(v, (dict, str, type)) else v)
def test_a_wrong_shape_is_refused_before_any_task_naming_setting_type_and_what_is_taken(names_folder, changes, error,
                                                                                        message):
    before = sorted(p.relative_to(names_folder) for p in names_folder.rglob("*"))
    changes = dict(changes)
    n_jobs = changes.pop("n_jobs", 1)
    params = run_params({"data_dir": str(names_folder), "trade_symbols": ["AAAUSDT", "AABUSDT"]})
    for given, key in zip(params, ("data", "feature", "label", "sampler")):
        given.update(changes.get(key, {}))
    with pytest.raises(error) as refused:
        library_run(task_ran, *params, n_jobs)
    assert str(refused.value) == message
    assert sorted(p.relative_to(names_folder) for p in names_folder.rglob("*")) == before


# The steps read their own dictionaries by the same rule when called one by one.
@pytest.mark.parametrize("step, message", [
    (lambda d, f, r: rq.data.read_data_to_features_map({**d, "sources": "main"}),
     "sources in data_params_dict must be an ordered collection of source folder names (texts): "
     f"{LIST_TAKES}, not str 'main'"),
    (lambda d, f, r: rq.feature.add_features({}, {}, {**f, "features": {"rsi": [[6, 14, EM, 1]]}}),
     "the rsi family takes 3 parameters (merge_step, signal_step, exchange_market), not 4: "
     "[6, 14, 'Binance_LinearSwap', 1]"),
    (lambda d, f, r: rq.label.calculate_return({}, {}, {**r, "pred_horizons": 60}),
     "pred_horizons in return_params_dict must be an ordered collection of horizons (numbers): "
     f"{LIST_TAKES}, not int 60"),
])
def test_each_step_refuses_a_wrong_shape_before_reading(names_folder, step, message):
    data, feature, ret, _ = run_params({"data_dir": str(names_folder), "trade_symbols": ["AAAUSDT"]})
    with pytest.raises(TypeError) as refused:
        step(data, feature, ret)
    assert str(refused.value) == message


@pytest.mark.parametrize("changes", [
    {"data": {"sources": ("main", "backup"), "static_symbols": ("AAAUSDT", "AABUSDT"),
              "feeds": ({"exchange": "Binance", "market": "LinearSwap", "is_trade": True},)}},
    {"feature": {"features": {"rsi": ((6, 14, EM),), "ohlcv": [(6, 600, EM)], "time": ((),)},
                 "selector": {"method": "keep", "patterns": ("rsi",)}}},
    {"feature": {"features": {"high_low_quantile": [[30, 1800, (0.9,), EM]]}}},
    {"label": {"pred_horizons": (30, 60), "decay_multipliers": (2,), "horizon_limits": (0.5, 2),
               "multi_limits": (1, 1)}},
    {"label": {"pred_horizons": np.array([30, 60])}},
])
def test_tuples_reach_the_tasks_as_lists_do(names_folder, changes):
    with pytest.raises(TaskRan):
        front_door_run(names_folder, **changes)


def as_tuples(value):
    """`value` with every list, at any depth, as a tuple."""
    if isinstance(value, list):
        return tuple(as_tuples(v) for v in value)
    if isinstance(value, dict):
        return {k: as_tuples(v) for k, v in value.items()}
    return value


def test_a_day_built_from_tuples_is_the_day_built_from_lists(small_market, restore_constants):
    restore_constants.DATES = small_market["dates"]
    params = [dict(p, date=small_market["dates"][1]) for p in run_params(small_market)]
    params[1].update(features={"time": [[]], "rsi": [[6, 60, EM]], "ohlcv": [[6, 600, EM]],
                               "high_low_quantile": [[30, 1800, [0.9], EM]]},
                     selector={"method": "drop", "patterns": ["ohlcv|high"]})
    lists = rq.parallel.prepare_daily_full_features_df_impl(*params)
    tuples = rq.parallel.prepare_daily_full_features_df_impl(*[as_tuples(p) for p in params])
    assert len(lists[0]) > 0 and not lists[0].filter(like="ohlcv|high").columns.size
    for got, expected in zip(tuples[:2], lists[:2]):
        pd.testing.assert_frame_equal(got, expected)
    assert tuples[3] == lists[3]


# What a researcher holds for a list (an Index, a Series, a range, a dict's keys or values), in
# place of the list: the day it builds is the day the list builds. small_market's trade symbols:
SYMBOLS = ["1000XYZUSDT", "AAAUSDT"]


@pytest.mark.parametrize("dictionary, key, listed, collection", [
    (0, "static_symbols", SYMBOLS, pd.Index(SYMBOLS)),
    (0, "static_symbols", SYMBOLS, pd.Series(SYMBOLS, index=[7, 3])),
    (0, "static_symbols", SYMBOLS, dict.fromkeys(SYMBOLS).keys()),
    (0, "sources", ["main"], pd.Index(["main"])),
    (1, "selector", {"method": "keep", "patterns": ["rsi"]}, {"method": "keep", "patterns": pd.Index(["rsi"])}),
    (2, "pred_horizons", [30, 60], range(30, 61, 30)),
    (2, "pred_horizons", [60, 30], pd.Series([60, 30], index=[7, 3])),  # its values, not its index
    (2, "pred_horizons", [30, 60], pd.Index([30, 60])),
    (2, "pred_horizons", [30, 60], {30: "a", 60: "b"}.keys()),
    (2, "decay_multipliers", [2, 3], pd.Series([2, 3])),
    (2, "decay_multipliers", [2], {"copy": np.int64(2)}.values()),
], ids=lambda v: type(v).__name__ if not isinstance(v, (int, str)) else str(v))
def test_an_ordered_collection_builds_the_day_its_list_builds(small_market, restore_constants, dictionary, key,
                                                              listed, collection):
    assert small_market["trade_symbols"] == SYMBOLS
    restore_constants.DATES = small_market["dates"]

    def day(value):
        params = [dict(p, date=small_market["dates"][1]) for p in run_params(small_market)]
        params[1]["features"] = {"time": [[]], "rsi": [[6, 60, EM]], "ohlcv": [[6, 600, EM]]}
        params[dictionary][key] = value
        return rq.parallel.prepare_daily_full_features_df_impl(*params)

    lists, collections = day(listed), day(collection)
    assert len(lists[0]) > 0
    for got, expected in zip(collections[:2], lists[:2]):
        pd.testing.assert_frame_equal(got, expected)
    assert collections[3] == lists[3]


# A text or bytes would be read letter by letter, a set has no order, an iterator is spent by its
# first reading, a table or a two-dimensional array is no list of items.
@pytest.mark.parametrize("value, shown", [
    ("60", "str '60'"), (b"60", "bytes b'60'"), (bytearray(b"6"), "bytearray bytearray(b'6')"),
    (memoryview(b"6"), "memoryview <memory at "), ({60}, "set {60}"),
    ({60: 1}, "dict {60: 1}"), ({60: 1}.items(), "dict_items dict_items([(60, 1)])"), (60, "int 60"),
    (None, "NoneType None"), (iter([60]), "list_iterator <list_iterator object at "),
    (np.array([[60]]), "numpy.ndarray array([[60]])"), (pd.DataFrame({"h": [60]}), "DataFrame h 0 60"),
], ids=lambda v: type(v).__name__)
def test_what_is_no_ordered_collection_is_refused_for_a_list(value, shown):
    with pytest.raises(TypeError) as refused:
        rq.label.calculate_return({}, {}, config(pred_horizons=value))
    assert str(refused.value).startswith(
        f"pred_horizons in return_params_dict must be an ordered collection of horizons (numbers): {LIST_TAKES}, not "
        + shown)


# ---- the dataset run's front door: dictionaries, counts, windows and whole floats -------------

STEP_SETTINGS = [("data_params_dict", "the data input's settings"), ("feature_params_dict", "the feature step's settings"),
                 ("return_params_dict", "the label step's settings"), ("sampler_params_dict", "the sampler's settings")]
STEPS = [lambda d: rq.data.read_data_to_features_map(d), lambda d: rq.feature.add_features({}, {}, d),
         lambda d: rq.label.calculate_return({}, {}, d), lambda d: rq.sampler.sample_data({}, d)]


# A dictionary of another kind is named by the run and by its step, before any of its keys is read.
@pytest.mark.parametrize("position", range(4), ids=[name for name, _ in STEP_SETTINGS])
@pytest.mark.parametrize("value, shown", [(None, "NoneType None"), ("main", "str 'main'"), ([1], "list [1]")])
def test_a_settings_dictionary_of_another_kind_is_named_by_the_run_and_its_step(names_folder, position, value, shown):
    params = list(run_params({"data_dir": str(names_folder), "trade_symbols": ["AAAUSDT"]}))
    params[position] = value
    name, holds = STEP_SETTINGS[position]
    message = f"{name} must be a mapping of {holds}, not {shown}"
    for call in (lambda: library_run(task_ran, *params, 1),
                 lambda: STEPS[position](value)):
        with pytest.raises(TypeError) as refused:
            call()
        assert str(refused.value) == message


LINEAR = {"exchange": "Binance", "market": "LinearSwap", "is_trade": True}
SUB_HORIZONS = "a whole number of at least 1 (the number of sub-horizons)"
NO_TRADE_FEED = ("feeds in data_params_dict holds no trade feed (no feed's is_trade is true): only support one trade "
                 "feed")
LONG_WINDOW = " must set a look-back that int64 seconds can count (at most about 292 billion years), got "
LEVEL = ("a level of the high_low_quantile family's quantiles must be a fraction in [0, 1] (0.99 for the 99th "
         "percentile), got ")


# Each failed every date inside its task, or reached it with another error.
@pytest.mark.parametrize("changes, message", [
    ({"feature": {"features": {"rsi": [[6.5, 14, EM]]}}}, "the rsi family's merge_step must be a whole number, got 6.5"),
    ({"constants": {"DUMP_TIME_INTERVAL": 10.5}}, "DUMP_TIME_INTERVAL must be a whole number, got 10.5"),
    ({"label": {"return_type": "range", "merge_step": 2.5}},
     "merge_step in return_params_dict is 2.5: a whole number of at least 1"),
    ({"label": {"n_multi": -1}}, f"n_multi in return_params_dict is -1: {SUB_HORIZONS}"),
    ({"label": {"n_multi": 0}}, f"n_multi in return_params_dict is 0: {SUB_HORIZONS}"),
    ({"label": {"n_multi": 1.5}}, f"n_multi in return_params_dict is 1.5: {SUB_HORIZONS}"),
    ({"data": {"feeds": [LINEAR, {"exchange": "Binance", "market": "Spot", "is_trade": 1}]}},
     "feeds in data_params_dict holds 2 trade feeds (is_trade true), Binance_LinearSwap and Binance_Spot: only support "
     "one trade feed"),
    ({"data": {"feeds": [{**LINEAR, "is_trade": False}]}}, NO_TRADE_FEED),
    ({"data": {"feeds": []}}, NO_TRADE_FEED),
    ({"feature": {"features": {"volume": [[6, 30, EM]]}}},
     "the volume family's signal_time must be at least one merged interval (60 seconds: merge_step 6 x "
     "DUMP_TIME_INTERVAL 10), got 30"),
    ({"feature": {"features": {"ohlcv": [[30, -600.0, EM]]}}},
     "the ohlcv family's signal_time must be at least one merged interval (300 seconds: merge_step 30 x "
     "DUMP_TIME_INTERVAL 10), got -600.0"),
    ({"feature": {"features": {"ohlcv": [[6, math.inf, EM]]}}},
     "the ohlcv family's signal_time must be a finite number above 0, got inf"),
    ({"feature": {"features": {"ohlcv": [[6, 1e20, EM]]}}}, "the ohlcv family's signal_time" + LONG_WINDOW + "1e+20"),
    ({"feature": {"features": {"price_trend": [[6, 1e21, EM]]}}},
     "the price_trend family's signal_time" + LONG_WINDOW + "1e+21"),
    ({"feature": {"features": {"rsi": [[6, 10**18, EM]]}}}, "the rsi family's signal_step" + LONG_WINDOW + str(10**18)),
    ({"feature": {"features": {"macd": [[6, 12, 10**18, 9, EM]]}}},
     "the macd family's slow_step" + LONG_WINDOW + str(10**18)),
    ({"feature": {"features": {"high_low_quantile": [[30, 1800, [0.9, 90], EM]]}}}, LEVEL + "90"),
    ({"feature": {"features": {"high_low_quantile": [[30, 1800, [NAN], EM]]}}}, LEVEL + "nan"),
], ids=lambda v: None if isinstance(v, (dict, str)) else v)
def test_a_wrong_count_or_window_is_refused_before_any_task_naming_it(names_folder, restore_constants, changes,
                                                                     message):
    changes = dict(changes)
    for key, value in changes.pop("constants", {}).items():
        setattr(restore_constants, key, value)
    with pytest.raises(ValueError) as refused:
        front_door_run(names_folder, **changes)
    assert str(refused.value) == message


def day_file(root, source="main", market="LinearSwap"):
    """A day file of AAAUSDT on the run's date under `source`, its market spelt `market`."""
    folder = root / source / "binance" / f"{market.lower()}_vorn" / "10s" / "20240103"
    folder.mkdir(parents=True)
    (folder / f"Binance_{market}_AAAUSDT_20240103.csv.zst").write_bytes(b"")


# Each failed every date in its tasks (a KeyError naming no setting, a FileNotFoundError recorded
# for each symbol and a table of no row, numpy's own words), or was refused naming another.
@pytest.mark.parametrize("folders, changes, error, message", [
    (["main"], {"data": {"sources": ["mian"]}}, ValueError,
     "sources in data_params_dict is ['mian'], none of which names a folder in data_dir '{dir}', where the day files "
     "are looked for: give source folders it holds ('main')"),
    (["main", "backup"], {"data": {"sources": ("mian", "bakup")}}, ValueError,
     "sources in data_params_dict is ('mian', 'bakup'), none of which names a folder in data_dir '{dir}', where the "
     "day files are looked for: give source folders it holds ('backup' and 'main')"),
    ([], {"data": {"feeds": [{"exchange": "Binance", "market": "Linearswap", "is_trade": True}]},
          "feature": {"features": {"rsi": [[6, 14, "Binance_Linearswap"]]}}}, ValueError,
     "the market of feeds[0] in data_params_dict is 'Linearswap', which the market folder does not hold: the day "
     "files of '{dir}/main/binance/linearswap_vorn' are of the market 'LinearSwap' (write the market in its files' "
     "case)"),
    ([], {"constants": {"DUMP_TIME_INTERVAL": 10.0}}, TypeError,
     "DUMP_TIME_INTERVAL must be an integer (an int or numpy integer) to read the day files, whose folders and columns "
     "carry its digits (10s/, open_10s), got 10.0"),
    ([], {"constants": {"DUMP_TIME_INTERVAL": np.float32(10)}}, TypeError,
     "DUMP_TIME_INTERVAL must be an integer (an int or numpy integer) to read the day files, whose folders and columns "
     "carry its digits (10s/, open_10s), got np.float32(10.0)"),
    ([], {"constants": {"DUMP_TIME_INTERVAL": np.True_}}, TypeError, "DUMP_TIME_INTERVAL must be a whole number, got "
                                                                     "np.True_"),
    ([], {"data": {"feeds": None}}, KeyError, "\"data_params_dict has no key 'feeds'\""),
    ([], {"label": {"return_type": "range", "is_inner_move": np.array([True, False])}}, TypeError,
     "is_inner_move in return_params_dict must be a flag (True or False), not numpy.ndarray array([ True, False])"),
], ids=["source", "sources", "market", "interval 10.0", "interval float32", "interval numpy bool", "no feeds",
        "flag array"])
def test_what_failed_every_date_is_refused_before_any_task_naming_it(names_folder, restore_constants, folders,
                                                                     changes, error, message):
    day_file(names_folder)
    for folder in folders:
        (names_folder / folder).mkdir(exist_ok=True)
    changes = dict(changes)
    for key, value in changes.pop("constants", {}).items():
        setattr(restore_constants, key, value)
    if changes.get("data", {}).get("feeds", ()) is None:
        changes["data"] = {"feeds": KeyDropped()}
    with pytest.raises(error) as refused:
        front_door_run(names_folder, **changes)
    assert str(refused.value) == message.replace("{dir}", str(names_folder))


class KeyDropped:
    """Marks a key front_door_run leaves out."""


# What worked before still does: one source of the list is a folder, a market in its files' case,
# a reference feed of an exchange whose folder holds no day file (its missing files each date's
# record).
@pytest.mark.parametrize("folders, changes", [
    (["main"], {"data": {"sources": ["mian", "main"]}}),
    ([], {}),
    ([], {"data": {"feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                             {"exchange": "Okx", "market": "Spot", "is_trade": False}]},
          "feature": {"features": {"rsi": [[6, 14, "Okx_Spot"]]}}}),
    ([], {"label": {"return_type": "range", "is_inner_move": np.array([])}}),
], ids=["one source of two", "market as written", "exchange without day files", "empty flag"])
def test_what_reads_as_before_reaches_the_tasks(names_folder, folders, changes):
    day_file(names_folder)
    for folder in folders:
        (names_folder / folder).mkdir(exist_ok=True)
    with pytest.raises(TaskRan):
        front_door_run(names_folder, **changes)


# An empty array, Index or Series is falsy, as None is: every sub-horizon weighed alike.
@pytest.mark.parametrize("empty", [np.array([]), pd.Series([], dtype=float), pd.Index([], dtype=float)],
                         ids=["array", "Series", "Index"])
def test_an_empty_half_life_weighs_as_none_does(empty):
    over = {"n_multi": 2, "multi_limits": [1, 2]}
    expected, _ = rq.label.calculate_return(dict(random_map(3)), {}, config(half_life=None, **over))
    got, _ = rq.label.calculate_return(dict(random_map(3)), {}, config(half_life=empty, **over))
    assert list(got) == list(expected)
    for key in expected:
        pd.testing.assert_frame_equal(got[key], expected[key])


# The label step and the calculator name a negative count alike; none is the even spacing's
# division by zero, as it was.
def test_a_negative_sub_horizon_count_is_named_by_the_label_step_and_the_calculator():
    with pytest.raises(ValueError) as refused:
        label(n_multi=-2)
    assert str(refused.value) == f"n_multi in return_params_dict is -2: {SUB_HORIZONS}"
    with pytest.raises(ValueError) as refused:
        is_empty_label(60, config(n_multi=-2))
    assert str(refused.value) == f"n_multi must be {SUB_HORIZONS}, got -2"


@pytest.mark.parametrize("changes", [
    {"data": {"dynamic_symbols": {"rule": "top_turnover", "count": 2.0}}},
    {"data": {"dynamic_symbols": {"rule": "top_turnover", "count": np.float32(2)}}},
], ids=["count 2.0", "count float32"])
def test_whole_floats_reach_the_tasks(names_folder, changes):
    with pytest.raises(TaskRan):
        front_door_run(names_folder, **changes)


# A plan read from JSON or built with numpy floats: a whole float is the integer it holds, beside
# integers in other families too, and reads the merged series of the integer; its features carry
# its text (6.0), as a float parameter's name always has.
INTEGER_PLAN = {"rsi": [[6, 60, EM]], "ohlcv": [[6, 600, EM]], "kline_engulfing": [[6, 5, 10, EM]],
                "ob_volume": [[30, 1800, [1, 5], EM]]}


# The day of INTEGER_PLAN, built once.
INTEGER_DAY = {}


@pytest.mark.parametrize("plan, interval", [
    ({**INTEGER_PLAN, "rsi": [[6.0, 60.0, EM]]}, 10),
    ({"rsi": [[np.float32(6), np.float64(60), EM]], "ohlcv": [[np.float16(6), 600.0, EM]],
      "kline_engulfing": [[6.0, np.float32(5), 10.0, EM]], "ob_volume": [[30.0, 1800.0, [1, 5], EM]]}, 10),
    ({**INTEGER_PLAN, "ob_volume": [[30, 1800, [1.0, np.float32(5)], EM]]}, 10),  # reads bid_l5_pq
    # a 0-d array is the number it holds
    ({"rsi": [[np.array(6.0), np.array(60.0), EM]], "ohlcv": [[np.array(6.0), np.array(600), EM]],
      "kline_engulfing": [[np.array(6.0), np.array(5.0), 10, EM]],
      "ob_volume": [[np.array(30.0), 1800, [np.array(1.0), 5], EM]]}, 10),
], ids=["6.0 beside 6", "numpy floats", "book levels", "0-d arrays"])
def test_whole_floats_build_the_day_of_the_integers(small_market, restore_constants, qev_engine, plan, interval):
    restore_constants.DATES = small_market["dates"]

    def day(features, dump):
        restore_constants.DUMP_TIME_INTERVAL = dump
        params = [dict(p, date=small_market["dates"][1]) for p in run_params(small_market)]
        params[1].update(features=features, is_validating=False)
        return rq.parallel.prepare_daily_full_features_df_impl(*params)

    if small_market["data_dir"] not in INTEGER_DAY:
        INTEGER_DAY[small_market["data_dir"]] = day(INTEGER_PLAN, 10)
    integers, floats = INTEGER_DAY[small_market["data_dir"]], day(plan, interval)
    assert len(integers[0]) > 0 and "rsi|rsi0|6-60-Bi_Sw" in integers[0]
    whole_named = floats[0].rename(columns=lambda name: re.sub(r"(?<![\d.])(\d+)\.0(?!\d)", r"\1", name))
    pd.testing.assert_frame_equal(whole_named, integers[0])
    twin, integer_twin = floats[2].to_dict(), integers[2].to_dict()  # the expression twin's plans
    assert twin["nodes"] == integer_twin["nodes"] and twin["merge_steps"] == integer_twin["merge_steps"] == [6, 30]
    assert floats[3] == integers[3]


# ---- the training run: a wrong shape -----------------------------------------------------------

def scaler_with(**over):
    return {**synth.scaler_params(), **over}


@pytest.mark.parametrize("over, error, message", [
    ({"stats_percentiles": [25, 50, 75]}, ValueError,
     "stats_percentiles in model_params_dict must be an ordered collection of percentiles (fractions in [0, 1], 0.25 for "
     "the 25th), but holds int 25"),
    ({"stats_percentiles": 0.25}, TypeError,
     "stats_percentiles in model_params_dict must be an ordered collection of percentiles (fractions in [0, 1], 0.25 for "
     f"the 25th): {LIST_TAKES}, not float 0.25"),
    ({"num_iterations": 0}, TypeError,
     "num_iterations in model_params_dict must be an ordered collection of iteration counts: "
     f"{LIST_TAKES}, not int 0"),
    ({"signal_idxs": {1}}, TypeError,
     "signal_idxs in model_params_dict must be an ordered collection of signal indexes: "
     f"{LIST_TAKES}, not set {{1}}"),
    ({"loss_sub_params": None}, TypeError,
     "loss_sub_params in model_params_dict must be a mapping of the loss's settings, not NoneType None"),
    ({"X_scaler_sub_params": scaler_with(vlimits=[1.0])}, TypeError,
     f"vlimits in X_scaler_sub_params is [1.0]: a pair of limits ({PAIR_TAKES})"),
    ({"y_scaler_sub_params": scaler_with(vlimits=None, qlimits=None)}, TypeError,
     f"qlimits in y_scaler_sub_params is None: a pair of quantile levels ({PAIR_TAKES})"),
    ({"neutralization_method": "avg"}, ValueError,
     "neutralization_method 'avg' in model_params_dict: only support mean, median, mean_std and median_std"),
    ({"X_scaler_sub_params": scaler_with(qlimits=[1, 99])}, ValueError,
     "qlimits in X_scaler_sub_params is [1, 99]: a pair of quantile levels (fractions in [0, 1], 0.99 for the 99th "
     "percentile), the lower first"),
], ids=lambda v: None if isinstance(v, (dict, str, type)) else v)
def test_a_wrong_training_shape_is_refused_before_training(long_table_dates, tmp_path, capsys, over, error, message):
    with pytest.raises(error) as refused:
        rq.model.run_model(str(tmp_path), "m", False, synth.make_long_table(n_ts=60),
                           synth.model_params(**{"num_iterations": [2], **over}))
    assert str(refused.value) == message
    assert "train " not in capsys.readouterr().out
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("key, listed, collection", [
    ("num_iterations", [2], range(2, 3)),
    ("num_iterations", [2], pd.Index([2])),
    ("num_iterations", [2], {2: "two"}.keys()),
    ("stats_percentiles", [0.25, 0.75], pd.Series([0.25, 0.75], index=[1, 0])),
], ids=lambda v: type(v).__name__ if not isinstance(v, str) else v)
def test_an_ordered_collection_trains_as_its_list_does(long_table_dates, key, listed, collection):
    df = synth.make_long_table(n_ts=300, horizons=(60,))
    runs = [rq.model.run_model("unused", "m", False, df, synth.model_params(
        "normal_nll", **{"num_iterations": [2], "signal_idxs": [1], key: value})) for value in (listed, collection)]
    assert runs[0]["basic"] == runs[1]["basic"]
    for part in ("full_features_stats", "metric_over_iterations", "importance"):
        assert runs[0]["details"]["ret-60"][part] == runs[1]["details"]["ret-60"][part]


def test_tuples_train_as_lists_do(long_table_dates):
    df = synth.make_long_table(n_ts=300, horizons=(60,))
    runs = [rq.model.run_model("unused", "m", False, df, synth.model_params(
        "normal_nll", stats_percentiles=kind([0.25, 0.75]), num_iterations=kind([2]), signal_idxs=kind([1])))
        for kind in (list, tuple)]
    assert runs[0]["basic"] == runs[1]["basic"] == {"ret_cols": ["ret-60"], "num_iterations": [2], "signal_idxs": [1],
                                                    "evaluated_symbols": ["AAA", "BBB", "CCC"]}
    stats = [r["details"]["ret-60"]["full_features_stats"] for r in runs]
    assert stats[0] == stats[1] and "75%" in json.dumps(stats[0])


# An argument of another kind is named by the call before anything is read or written.
@pytest.mark.parametrize("call, error, message", [
    (lambda out: rq.model.run_model(out, "m", False, synth.make_long_table(n_ts=60), None), TypeError,
     "model_params_dict must be a mapping of the training run's settings, not NoneType None"),
    *[((lambda table: lambda out: rq.model.run_model(out, "m", False, table, synth.model_params()))(table), TypeError,
       f"full_features_df must be a pandas DataFrame indexed by (ts, symbol), not {kind}")
      for table, kind in [(None, "NoneType"), (np.zeros((3, 3)), "numpy.ndarray")]],
    (lambda out: rq.model.summarize_and_save_results(out, "m", {}), KeyError, "model_evaluations has no key 'basic'"),
])
def test_a_training_or_report_argument_of_another_kind_is_named(long_table_dates, tmp_path, call, error, message):
    with pytest.raises(error) as refused:
        call(str(tmp_path))
    assert refused.value.args == (message,)
    assert not list(tmp_path.iterdir())


# ---- flags given on their own ------------------------------------------------------------------

FUNDING_SERIES = pd.Series([1704441600.0, np.nan], index=pd.Index([1704441600, 1704441610], name="ts") * 10**9)
FLAG_CALLS = {
    "is_trade": lambda flag: rq.tools.Constants.get_basic_features(flag),
    "is_trade of feeds[0]": lambda flag: rq.data.get_trade_exchange_market(
        [{"exchange": "Binance", "market": "LinearSwap", "is_trade": flag}]),
    "is_non_interval": lambda flag: rq.data.calculate_funding_time(FUNDING_SERIES, flag),
    "is_to_raw_features": lambda flag: rq.feature.LookBackCalculator.calculate_start_time(600, 6, 6, flag),
    "is_log": lambda flag: rq.tools.get_current_time(is_log=flag),
}


def flag_outcome(call, flag):
    result = call(flag)
    return result.to_numpy() if isinstance(result, pd.Series) else result


# An empty array, Index or Series reads as False; a longer one is refused naming the flag, as
# numpy's and pandas' own truth tests refused it in their words or read its one value.
@pytest.mark.parametrize("name", FLAG_CALLS)
@pytest.mark.parametrize("empty", [np.array([], dtype=bool), pd.Index([]), pd.Series([], dtype=bool)],
                         ids=["array", "Index", "Series"])
def test_a_flag_given_as_a_collection_reads_by_its_length(name, empty, capsys):
    call = FLAG_CALLS[name]
    if name == "is_trade of feeds[0]":  # one feed, no trade feed: refused alike for False and empty
        with pytest.raises(ValueError) as false_refused:
            call(False)
        with pytest.raises(ValueError) as empty_refused:
            call(empty)
        assert str(empty_refused.value) == str(false_refused.value)
    elif name != "is_log":
        np.testing.assert_equal(flag_outcome(call, empty), flag_outcome(call, False))
    else:
        call(empty)
        assert capsys.readouterr().out == ""
    with pytest.raises(TypeError) as refused:
        call(np.array([True, False]))
    assert str(refused.value) == f"{name} must be a flag (True or False), not numpy.ndarray array([ True, False])"
