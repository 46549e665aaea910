"""Every real number a user sets or hands a public call is read one way: text, None or another
value that is no real number raises TypeError "<setting> must be a real number, not <type>" (read
from a step's dictionary, "<setting> in <dictionary> is <value>: <what is allowed>"), and a NaN
where it has no meaning raises ValueError naming the setting. Whole numbers alike: "<setting> must
be a whole number, got <repr>". No setting or argument answers with a C++ cast error."""
import math
import re

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from oracles.labels import config, random_map
from support import long_table as synth

NAN = float("nan")
WEIGHT = dict(recency_method=None, recency_limit=1, max_min_ratio=2, vlimits=None, qlimits=(0.1, 0.9),
              is_qlimits_shared=True, is_clipped=True, is_sign_balanced=False, is_scale_adjusting=False,
              is_pos_neg_shared=True)


def max_min_weight(**over):
    return rq.weight.WeightCalculator(**{**WEIGHT, **over}).calculate_max_min_weight(np.array([1.0, 2.0, 3.0]),
                                                                                     ["A", "B", "A"])


def label(**over):
    return rq.label.calculate_return(dict(random_map(3)), {}, config(**{"return_type": "range", **over}))


def selected_label(value):
    return label(target_time_selection_method="hitting", candidate_compression_side="valid",
                 candidate_significance=value)


def rolling_quantile(q):
    idx = pd.Index(np.arange(1, 21, dtype=np.int64) * 10**10, name="ts")
    df = pd.DataFrame({"A": np.arange(20.0)}, index=idx)
    return rq.feature.RollingStatisticsCalculator("quantile", 1, 5, False, q=q).calculate_without_interpolate(df)


def loss(training=None, **settings):
    params = synth.model_params(settings.pop("name", None))
    params["training_sub_params"].update(training or {})
    params["loss_sub_params"].update(settings)
    return rq.loss.setup_loss(params["training_sub_params"], params["loss_sub_params"])


def calculator():
    return rq.label.ReturnCalculator(*[config(return_type="range")[k] for k in (
        "direction", "horizon_limits", "n_multi", "multi_limits", "half_life", "duration_handling_method",
        "duration_vlimits", "duration_qlimits", "is_duration_qlimits_shared", "target_time_selection_method",
        "candidate_significance", "candidate_compression_side", "deduplication_method", "is_funding_adjusting",
        "is_horizon_adjusting", "is_discrete", "neutralization_method")])


# The label steps a driver may call one by one, with the count of their arguments after the horizon.
LABEL_STEPS = {"initialize_target_time": 0, "adjust_target_time_by_limit_horizon": 1, "calculate_is_valid": 1,
               "adjust_target_time_by_limit_duration": 2, "select_target_time_on_path": 1,
               "calculate_target_time": 0, "calculate_raw_return": 0, "adjust_raw_return": 4}


def label_step(step):
    return lambda v: getattr(calculator(), step)(None, v, *[None] * LABEL_STEPS[step])


def sample(min_time=60.0, min_move=1.0):
    price = pd.DataFrame({"A": [1.0, 2.0, 3.0]}, index=pd.Index(np.arange(1, 4, dtype=np.int64) * 10**10, name="ts"))
    return rq.sampler.sample_valid_data(price, np.ones(price.shape, bool), False, "any", min_time, min_move)


def triggered(**over):
    return rq.sampler.check_is_triggered(**{"trigger_mode": "any", "min_time": 60.0, "min_move": 1.0, "time": 30.0,
                                            "move": 0.5, **over})


def twin(member, *args):
    c = rq.feature.QEVFeatureCalculator()
    c.expr = None  # the parameters are read before the engine is asked for anything
    return getattr(c, member)({}, *args)


def run_with_percentiles(value):
    params = synth.model_params(stats_percentiles=[0.5, value])
    return rq.model.run_model("unused", "m", False, synth.make_long_table(n_ts=300), params)


# A NaN the reading passes on, whose outcome is the call's own: no NaN row.
UNREAD = "unread"


def in_dictionary(setting, rule, given=lambda v: v):
    """A setting the step reads from its dictionary: how it is refused, `given(value)` being what
    the dictionary holds (the pair a value is an end of)."""
    return lambda value: f"{setting} is {given(value)!r}: {rule}"


def listed(setting, items):
    """A list setting of a dictionary that holds something other than a number."""
    def kind(value):
        module = type(value).__module__
        return type(value).__name__ if module == "builtins" else f"{module}.{type(value).__name__}"
    return lambda value: f"{setting} must be an ordered collection of {items}, but holds {kind(value)} {value!r}"


LABEL_FACTORS = "a pair of factors of the horizon (real numbers; a NaN end limits nothing)"
LABEL_LEVELS = "a pair of quantile levels (fractions in [0, 1], 0.99 for the 99th percentile)"
PERCENTILES = "percentiles (fractions in [0, 1], 0.25 for the 25th)"

# Per setting: how a value is set, and what a NaN gives (an error and its message, None where
# NaN is a value the setting takes, or UNREAD).
SETTINGS = {
    "qlimits": (lambda v: max_min_weight(qlimits=(v, 0.9)), "qlimits: the lower level",
                (ValueError, "qlimits: the lower level must be a real number, not NaN")),
    "max_min_ratio": (lambda v: max_min_weight(max_min_ratio=v), "max_min_ratio",
                      (ValueError, "max_min_ratio must be a real number, not NaN")),
    "vlimits": (lambda v: max_min_weight(vlimits=(0.5, v)), "vlimits: the upper limit",
                (ValueError, "vlimits must be numbers, not NaN")),
    "recency_limit": (lambda v: rq.tools.calculate_date_weight("linear", v), "recency_limit",
                      (ValueError, "recency_limit must be a finite number above 0, got nan")),
    "half_life": (lambda v: label(half_life=v),
                  in_dictionary("half_life in return_params_dict", "a number above 0, or None"),
                  (ValueError, "half_life must be a finite number above 0, got nan")),
    "horizon_limits": (lambda v: label(horizon_limits=[0.5, v]), "horizon_limits: the upper limit",
                       (ValueError, "horizon_limits: the upper limit must be a real number, not NaN")),
    "horizon_limits (nearest)": (lambda v: label(direction="nearest", horizon_limits=[v, 2]),
                                 "horizon_limits: the lower limit",
                                 (ValueError, "horizon_limits: the lower limit must be a real number, not NaN")),
    # a NaN limit does not clip, as the table library's clip
    "duration_vlimits": (lambda v: label(duration_handling_method="clip", duration_vlimits=[1, v]),
                         in_dictionary("duration_vlimits in return_params_dict", LABEL_FACTORS, lambda v: [1, v]),
                         None),
    "duration_qlimits": (lambda v: label(duration_handling_method="clip", duration_qlimits=[0.1, v]),
                         in_dictionary("duration_qlimits in return_params_dict", LABEL_LEVELS, lambda v: [0.1, v]),
                         (ValueError, f"duration_qlimits in return_params_dict is [0.1, nan]: {LABEL_LEVELS}")),
    "candidate_significance": (selected_label, in_dictionary("candidate_significance in return_params_dict",
                                                             "a real number other than NaN"),
                               (ValueError, "candidate_significance must be a real number, not NaN")),
    "multi_limits": (lambda v: label(n_multi=2, multi_limits=[0.5, v]), "multi_limits",
                     (ValueError, "multi_limits must be a finite number above 0, got nan")),
    "pred_horizons": (lambda v: label(pred_horizons=[v]),
                      listed("pred_horizons in return_params_dict", "horizons (numbers)"),
                      (ValueError, "pred_horizons must be a finite number above 0, got nan")),
    "q": (rolling_quantile, "q", (ValueError, "quantile needs a level q in [0, 1]")),
    "alpha": (lambda v: loss({"objective": "quantile", "alpha": v}), "alpha in training_sub_params",
              (ValueError, "alpha in training_sub_params must be a finite number above 0, got nan")),
    "fair_c": (lambda v: loss({"objective": "fair", "fair_c": v}), "fair_c in training_sub_params",
               (ValueError, "fair_c in training_sub_params must be a finite number above 0, got nan")),
    "dof": (lambda v: loss(name="t_nll", dof=v), "dof", (ValueError, "dof must be a finite number above 0, got nan")),
    "fee": (lambda v: loss(name="pnl", fee=v), "fee",
            (ValueError, "fee must be a finite number of at least 0, got nan")),
    "sensitivity": (lambda v: loss(name="soft_pnl", sensitivity=v), "sensitivity",
                    (ValueError, "sensitivity must be a finite number above 0, got nan")),
    "stats_percentiles": (run_with_percentiles, listed("stats_percentiles in model_params_dict", PERCENTILES),
                          (ValueError, "stats_percentiles in model_params_dict must be an ordered collection of "
                                       "percentiles (fractions in [0, 1], 0.25 for the 25th), but holds float nan")),
    # the arguments of public calls, NaN kept where the call takes it
    **{f"pred_horizon ({step})": (label_step(step), "pred_horizon", UNREAD) for step in LABEL_STEPS},
    "min_time (sample_valid_data)": (lambda v: sample(min_time=v), "min_time", None),
    "min_move (sample_valid_data)": (lambda v: sample(min_move=v), "min_move", None),
    **{f"{name} (check_is_triggered)": ((lambda n: lambda v: triggered(**{n: v}))(name), name, None)
       for name in ("min_time", "min_move", "time", "move")},
    "quantile (calculate_weighted_quantile)": (
        lambda v: rq.loss.Loss.calculate_weighted_quantile(np.array([1.0, 2.0]), np.array([1.0, 1.0]), v), "quantile",
        (ValueError, "quantile is NaN")),
    # the expression twins hand a number to the engine as given, NaN too
    "merge_step (rsi twin)": (lambda v: twin("add_rsi_exprs", v, 14, "Binance_LinearSwap"),
                              "the rsi family's merge_step", UNREAD),
    "signal_step (rsi twin)": (lambda v: twin("add_rsi_exprs", 6, v, "Binance_LinearSwap"),
                               "the rsi family's signal_step", UNREAD),
    "merge_step (volume twin)": (lambda v: twin("add_volume_exprs", v, 600, "Binance_LinearSwap", None),
                                 "the volume family's merge_step", UNREAD),
    "kline_step (kline_engulfing twin)": (lambda v: twin("add_kline_engulfing_exprs", 6, v, 12, "Binance_LinearSwap"),
                                          "the kline_engulfing family's kline_step", UNREAD),
}

# None switches these off (no half-life; no level, which the quantile then refuses).
NONE_TAKEN = {"half_life": None, "q": (ValueError, "quantile needs a level q in [0, 1]")}


def loss_outputs(count):
    loss = rq.loss.Loss("custom", None, [(None, None)], True, count, 1)
    return loss.calculate_init_score(np.array([1.0, 2.0]), ["A", "A"], np.array([1.0, 1.0]))["overall"]


def prepare_split(last_insample_ts):
    return rq.model.prepare_data_and_models(None, None, None, None, last_insample_ts, *[None] * 11)


# Per whole-number setting or argument: how a value is set.
WHOLE = {
    "pred_count": (loss_outputs, "pred_count"),
    "N (ProgressBar)": (lambda v: rq.parallel.ProgressBar(v).update(1), "N"),
    "n (ProgressBar.update)": (lambda v: rq.parallel.ProgressBar(3).update(v), "n"),
    "last_insample_ts (prepare_data_and_models)": (prepare_split, "last_insample_ts"),
}


def cases():
    out = []
    for setting, (apply, what, nan) in SETTINGS.items():
        def refused(value, kind, what=what):
            return TypeError, what(value) if callable(what) else f"{what} must be a real number, not {kind}"
        none = NONE_TAKEN.get(setting, refused(None, "NoneType"))
        # a number that float() refuses: a duration is no number of seconds
        duration = np.timedelta64(60, "s")
        out += [pytest.param(apply, "0.5", refused("0.5", "str"), id=f"{setting}-text"),
                pytest.param(apply, None, none, id=f"{setting}-None"),
                pytest.param(apply, duration, refused(duration, "numpy.timedelta64"), id=f"{setting}-timedelta")]
        if nan != UNREAD:
            out.append(pytest.param(apply, NAN, nan, id=f"{setting}-NaN"))
    for setting, (apply, what) in WHOLE.items():
        out += [pytest.param(apply, value, (error, f"{what} must be a whole number, got {value!r}"),
                             id=f"{setting}-{value}")
                for value, error in (("2", TypeError), (None, TypeError), (NAN, ValueError), (2.5, ValueError))]
    return out


@pytest.mark.parametrize("apply, value, outcome", cases())
def test_a_setting_that_is_no_real_number_is_refused_naming_it(restore_constants, apply, value, outcome):
    restore_constants.DATES = list(synth.DATES)
    if outcome is None:
        apply(value)
        return
    error, message = outcome
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        apply(value)


# A level in percent is no quantile level: the weights name it, not the percentile call.
@pytest.mark.parametrize("qlimits, message", [
    ((1, 99), "qlimits: the upper level must be a fraction in [0, 1] (0.99 for the 99th percentile), got 99"),
    ((-0.5, 0.9), "qlimits: the lower level must be a fraction in [0, 1] (0.99 for the 99th percentile), got -0.5"),
])
def test_weight_quantile_levels_that_are_no_fractions_are_refused_naming_them(qlimits, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        max_min_weight(qlimits=qlimits)


def test_the_built_in_loss_names_its_settings_where_its_evaluation_reads_them():
    dataset = type("Dataset", (), {"label": np.array([1.0, 2.0]), "weight": None})()
    fair = rq.loss.BuiltinLoss({"objective": "fair", "alpha": 0.9, "fair_c": "1"}, True)
    with pytest.raises(TypeError, match="^fair_c must be a real number, not str$"):
        fair.calculate_loss(np.array([0.0, 0.0]), dataset)
    quantile = rq.loss.BuiltinLoss({"objective": "quantile", "alpha": "0.9", "fair_c": 1.0}, True)
    with pytest.raises(TypeError, match="^alpha must be a real number, not str$"):
        quantile.calculate_init_score_analytical(np.array([1.0, 2.0]), np.array([1.0, 1.0]))


@pytest.mark.parametrize("call, message", [
    (lambda: rq.feature.LookBackCalculator.calculate_start_time(10.0, 2, "3", True),
     "signal_step must be a real number, not str"),
    (lambda: calculator().calculate_return({}, {}, None, "60"), "pred_horizon must be a real number, not str"),
    (lambda: rq.data.process_raw_features({}, False, "1000"), "multiplier must be a real number, not str"),
    (lambda: rq.tools.check_merge_step("3"), "merge_step must be a real number, not str"),
    (lambda: rq.feature.LookBackCalculator("0"), "start_time must be a real number, not str"),
    (lambda: rq.feature.FeatureCalculator.adjust_cummulative_current_features(
        pd.DataFrame({"A": [1.0]}), "0", 1, []), "ts0 must be a real number, not str"),
])
def test_a_public_call_given_text_for_a_number_names_the_argument(call, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call()


def test_stats_percentiles_given_as_text_are_refused_by_the_statistics_too():
    with pytest.raises(TypeError, match="^stats_percentiles must be a real number, not str$"):
        rq.model.calculate_descriptive_stats(pd.Series([1.0, 2.0]), ["0.5"])
    assert math.isclose(rq.model.calculate_descriptive_stats(pd.Series([1.0, 2.0]), [np.float32(0.5)])["50%"], 1.5)


@pytest.mark.parametrize("start_time, error, message", [
    ("0", TypeError, "start_time must be a whole number, got '0'"),
    (0.5, ValueError, "start_time must be a whole number, got 0.5"),
    (2**70, ValueError, "start_time must be a whole number within int64, got 1180591620717411303424"),
])
def test_the_feature_steps_start_time_is_read_as_a_whole_number(start_time, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        rq.feature.PYFeatureCalculator().add_features({}, {}, None, start_time, None)


def test_a_whole_float_is_read_as_the_count_it_holds(capsys):
    assert loss_outputs(2.0) == [0, 0]
    rq.parallel.ProgressBar(4.0).update(np.int64(2))
    assert capsys.readouterr().out.endswith("| 2/4\r")


@pytest.mark.parametrize("count, error, message", [
    (-1, ValueError, "pred_count must be a finite number of at least 0, got -1"),
    (True, TypeError, "pred_count must be a whole number, got True"),  # a bool counts nothing
])
def test_a_loss_output_count_is_a_whole_number_of_at_least_0(count, error, message):
    if error is None:
        assert loss_outputs(count) == message
        return
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        loss_outputs(count)


def test_a_whole_number_beyond_the_argument_type_is_refused_naming_it():
    with pytest.raises(ValueError, match=r"^workers must be a whole number from 0 to 18446744073709551615, got -1$"):
        rq._setup_pipeline_worker("run", -1, -1, None)
