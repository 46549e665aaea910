"""The training run's front door: every setting a step of training would refuse, or LightGBM would
refuse or pass over, is refused before the first booster is trained, as "<setting> in <dictionary>
is <value>: <the step's own words>"; what the steps take still trains."""
import os
import threading
import time

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from support import long_table as synth

LOSS_NAMES = "only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl"
OBJECTIVES = ("only support regression, regression_l2, l2, mean_squared_error, mse, l2_root, root_mean_squared_error, "
              "rmse, huber, fair, regression_l1, l1, mean_absolute_error, mae and quantile")


class BoosterTrained(Exception):
    pass


def trained_boosters(monkeypatch, tmp_path, changes, loss=None):
    """Runs training on a small long table with its settings changed by `changes` ({"dictionary.key":
    value}, or {"key": value} of model_params_dict). Gives the boosters whose training started (a
    start stops the run) and the error the run raised before, if any."""
    params = synth.model_params(loss, num_iterations=[2])
    for key, value in changes.items():
        holder, _, name = key.rpartition(".")
        (params[holder] if holder else params)[name] = value
    started = []

    def train(*args, **kwargs):
        started.append(args[1])
        raise BoosterTrained()

    monkeypatch.setattr(lgb, "train", train)
    try:
        rq.model.run_model(str(tmp_path), "m", False, synth.make_long_table(n_ts=300, horizons=(60,)), params)
    except BoosterTrained:
        return started, None
    except Exception as error:  # noqa: BLE001 - the refusal under test
        return started, error
    return started, None


REFUSED = [
    # the built-in loss's objective, read whatever the loss, and for a custom loss as text
    ({"training_sub_params.objective": None}, None, ValueError,
     f"objective in training_sub_params is None: {OBJECTIVES}"),
    ({"training_sub_params.objective": 1}, None, ValueError, f"objective in training_sub_params is 1: {OBJECTIVES}"),
    ({"training_sub_params.objective": "binary"}, None, ValueError,
     f"objective in training_sub_params is 'binary': {OBJECTIVES}"),
    ({"training_sub_params.objective": None}, "normal_nll", TypeError,
     "objective in training_sub_params must be text, not NoneType None"),
    # names, in the step's own words
    ({"loss_sub_params.init_method": np.array([1, 2])}, "normal_nll", ValueError,
     "init_method in loss_sub_params is array([1, 2]): only support analytical and numerical"),
    ({"loss_sub_params.init_method": True}, "pnl", ValueError,
     "init_method in loss_sub_params is True: only support analytical and numerical"),
    ({"loss_sub_params.init_method": pd.NA}, "normal_nll", TypeError,
     "init_method in loss_sub_params must be a value or falsy (None, False, 0 or empty), not pd.NA"),
    ({"X_scaler_sub_params.name": "Clip"}, None, ValueError,
     "name in X_scaler_sub_params is 'Clip': only support clip and tanh"),
    ({"y_scaler_sub_params.name": "clp"}, None, ValueError,
     "name in y_scaler_sub_params is 'clp': only support clip and tanh"),
    ({"loss_sub_params.name": "nll"}, None, ValueError, f"name in loss_sub_params is 'nll': {LOSS_NAMES}"),
    ({"weight_sub_params.recency_method": "lin"}, None, ValueError,
     "recency_method in weight_sub_params is 'lin': only support linear and exponential"),
    # flags, each naming its dictionary
    ({"y_scaler_sub_params.is_limits_shared": np.array([1, 2])}, None, TypeError,
     "is_limits_shared in y_scaler_sub_params must be a flag (True or False), not numpy.ndarray array([1, 2])"),
    ({"weight_sub_params.is_sign_balanced": pd.NA}, None, TypeError,
     "is_sign_balanced in weight_sub_params must be a flag (True or False), not pd.NA"),
    ({"weight_sub_params.max_min_ratio": 2, "weight_sub_params.is_clipped": np.array([1, 2])}, None, TypeError,
     "is_clipped in weight_sub_params must be a flag (True or False), not numpy.ndarray array([1, 2])"),
    # LightGBM's own parameters, in its own words or a metric it does not know
    ({"training_sub_params.metric": "l3"}, None, ValueError,
     "metric in training_sub_params is 'l3': LightGBM knows no metric of that name, and the evaluation needs the "
     "metric history: name a metric LightGBM knows"),
    # ... alone or among names it knows, each named
    ({"training_sub_params.metric": ["l2", "l3"]}, None, ValueError,
     "metric in training_sub_params is ['l2', 'l3']: LightGBM knows no metric 'l3', and would leave it out in "
     "silence: name only metrics LightGBM knows"),
    ({"training_sub_params.metric": "l2,l3"}, None, ValueError,
     "metric in training_sub_params is 'l2,l3': LightGBM knows no metric 'l3', and would leave it out in silence: "
     "name only metrics LightGBM knows"),
    ({"training_sub_params.metric": ("l1", "mse", "L3")}, None, ValueError,
     "metric in training_sub_params is ('l1', 'mse', 'L3'): LightGBM knows no metric 'L3', and would leave it out "
     "in silence: name only metrics LightGBM knows"),
    ({"training_sub_params.metrics": "l1,l3,l4"}, None, ValueError,
     "metrics in training_sub_params is 'l1,l3,l4': LightGBM knows no metric 'l3', and would leave it out in "
     "silence: name only metrics LightGBM knows"),
    # LightGBM's verbosity, which it reads as an integer, with every loss
    ({"training_sub_params.verbose": "x"}, None, ValueError,
     "verbose in training_sub_params is 'x': LightGBM takes an integer (int or numpy integer, not float or bool)"),
    ({"training_sub_params.verbosity": "x"}, None, ValueError,
     "verbosity in training_sub_params is 'x': LightGBM takes an integer (int or numpy integer, not float or bool)"),
    ({"training_sub_params.verbose": "x"}, "normal_nll", ValueError,
     "verbose in training_sub_params is 'x': LightGBM takes an integer (int or numpy integer, not float or bool)"),
    ({"training_sub_params.verbosity": 1.5}, "pnl", ValueError,
     "verbosity in training_sub_params is 1.5: LightGBM takes an integer (int or numpy integer, not float or bool)"),
    # what LightGBM refuses, with what it takes in the library's words
    ({"training_sub_params.num_leaves": "x"}, None, ValueError,
     "num_leaves in training_sub_params is 'x': LightGBM takes an integer above 1 and at most 131072 (int or numpy "
     "integer, not float or bool)"),
    ({"training_sub_params.num_leaves": 1}, "normal_nll", ValueError,
     "num_leaves in training_sub_params is 1: LightGBM takes an integer above 1 and at most 131072 (int or numpy "
     "integer, not float or bool)"),
    ({"training_sub_params.num_leaves": 8.0}, None, ValueError,
     "num_leaves in training_sub_params is 8.0: LightGBM takes an integer above 1 and at most 131072 (int or numpy "
     "integer, not float or bool)"),
    ({"training_sub_params.learning_rate": "x"}, None, ValueError,
     "learning_rate in training_sub_params is 'x': LightGBM takes a real number above 0"),
    ({"training_sub_params.bagging_fraction": 2}, "t_nll", ValueError,
     "bagging_fraction in training_sub_params is 2: LightGBM takes a real number above 0 and at most 1"),
    ({"training_sub_params.tweedie_variance_power": 2}, None, ValueError,
     "tweedie_variance_power in training_sub_params is 2: LightGBM takes a real number at least 1 and below 2"),
    ({"training_sub_params.is_unbalance": "x"}, None, ValueError,
     "is_unbalance in training_sub_params is 'x': LightGBM takes a flag (True or False)"),
    ({"training_sub_params.label_gain": [1, "x"]}, None, ValueError,
     "label_gain in training_sub_params is [1, 'x']: LightGBM takes a list of real numbers"),
    # LightGBM's other refusals in its words, without where its build failed a check
    ({"training_sub_params.boosting": "x"}, None, ValueError,
     "boosting in training_sub_params is 'x': Unknown boosting type x"),
    ({"training_sub_params.data_sample_strategy": "goss", "training_sub_params.top_rate": 0.6,
      "training_sub_params.other_rate": 0.6}, None, ValueError,
     "training_sub_params: Check failed: (config_->top_rate + config_->other_rate) <= (1.0f)"),  # none alone
    # a value no parameter takes, naming the setting
    ({"training_sub_params.metric": len}, None, TypeError,
     "metric in training_sub_params is <built-in function len>: LightGBM takes a parameter as text, a number, or a "
     "list, tuple, set or one-dimensional array of them, not builtin_function_or_method"),
    ({"training_sub_params.metric": pd.Index(["l2"])}, None, TypeError,
     "metric in training_sub_params is Index(['l2'], dtype='object'): LightGBM takes a parameter as text, a number, "
     "or a list, tuple, set or one-dimensional array of them, not Index"),
    ({"training_sub_params.feval": abs}, "pnl", TypeError,
     "feval in training_sub_params is <built-in function abs>: LightGBM takes a parameter as text, a number, or a "
     "list, tuple, set or one-dimensional array of them, not builtin_function_or_method"),
]


@pytest.mark.parametrize("changes, loss, error, message", REFUSED)
def test_a_setting_training_would_refuse_is_refused_before_any_booster(long_table_dates, monkeypatch, tmp_path,
                                                                       changes, loss, error, message):
    started, refused = trained_boosters(monkeypatch, tmp_path, changes, loss)
    assert started == []
    assert type(refused) is error
    text = str(refused)
    if message.endswith("..."):
        assert text.startswith(message[:-3]), text
    else:
        assert text == message
    assert list(tmp_path.iterdir()) == []


TAKEN = [
    ({}, None),
    ({"training_sub_params.objective": "Regression"}, None),  # LightGBM reads it in any case
    ({"training_sub_params.objective": "x"}, "normal_nll"),  # a custom loss replaces it
    ({"loss_sub_params.init_method": "exact"}, None),  # the built-in loss reads no method
    ({"loss_sub_params.init_method": None}, "t_nll"),
    ({"X_scaler_sub_params.name": None, "X_scaler_sub_params.is_limits_shared": np.array([1, 2])}, None),
    ({"weight_sub_params.is_clipped": pd.NA, "weight_sub_params.is_scale_adjusting": np.array([1])}, None),
    ({"weight_sub_params.recency_method": "exponential", "weight_sub_params.recency_limit": 2}, None),
    ({"training_sub_params.metric": "l1,mse,l2"}, None),  # names of one metric, each known
    ({"training_sub_params.metric": ["l1", "None", ""]}, None),  # no-metric words beside a name
    ({"training_sub_params.metric": "l1,l3"}, "pnl"),  # a custom loss records its own metrics
    ({"training_sub_params.num_leaves": 8, "training_sub_params.verbose": 1}, "pnl"),
    ({"training_sub_params.verbose": np.int64(2)}, None),
    ({"training_sub_params.verbosity": "0", "training_sub_params.verbose": "x"}, None),  # LightGBM reads verbosity
    ({"training_sub_params.num_leaves": np.int32(131072), "training_sub_params.bagging_fraction": 1}, None),
]


@pytest.mark.parametrize("changes, loss", TAKEN)
def test_what_training_takes_reaches_the_first_booster(long_table_dates, monkeypatch, tmp_path, capsys, changes,
                                                       loss):
    started, refused = trained_boosters(monkeypatch, tmp_path, changes, loss)
    assert refused is None
    assert started and capsys.readouterr().out.splitlines()[-1] == "train ret-60 model"


def test_the_report_names_evaluations_that_are_no_mapping(tmp_path):
    with pytest.raises(TypeError) as refused:
        rq.model.summarize_and_save_results(str(tmp_path), "m", None)
    assert str(refused.value) == ("model_evaluations must be a mapping of the training run's results, as run_model "
                                  "returns them, not NoneType None")
    assert list(tmp_path.iterdir()) == []


# ---- LightGBM's check prints nothing of its own trial ---------------------------------------------

class Recorder:
    """A LightGBM logger of the caller's own."""

    def __init__(self):
        self.lines = []

    def info(self, line):
        self.lines.append(line)

    def warning(self, line):
        self.lines.append(line)


@pytest.fixture
def callers_logger(monkeypatch):
    recorder = Recorder()
    for name in ("_LOGGER", "_INFO_METHOD_NAME", "_WARNING_METHOD_NAME"):
        monkeypatch.setattr(lgb.basic, name, getattr(lgb.basic, name))  # restored after the test
    lgb.register_logger(recorder)
    return recorder


QUIET = [
    ({"training_sub_params.num_leaves": 1}, "num_leaves in training_sub_params is 1: "),
    ({"training_sub_params.learning_rate": "x"}, "learning_rate in training_sub_params is 'x': "),
    ({"training_sub_params.verbose": "x"}, "verbose in training_sub_params is 'x': "),
    ({"training_sub_params.metric": "l2,l3"}, "metric in training_sub_params is 'l2,l3': "),
    ({"training_sub_params.verbose": 2}, None),  # LightGBM would log at its most verbose
]


@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "another thread"])
@pytest.mark.parametrize("changes, refused_as", QUIET)
def test_lightgbm_s_check_prints_nothing_of_its_trial(long_table_dates, monkeypatch, tmp_path, capfd, callers_logger,
                                                       changes, refused_as, in_thread):
    # LightGBM writes a refusal to the standard error itself, and logs through its callback (set
    # in the thread that imported it) or, in another thread, straight to the standard output
    outcome = []
    run = lambda: outcome.append(trained_boosters(monkeypatch, tmp_path, changes))  # noqa: E731
    if in_thread:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    else:
        run()
    (started, refused), = outcome
    out, err = capfd.readouterr()
    if refused_as is None:
        assert refused is None and len(started) == 1
    else:
        assert started == [] and str(refused).startswith(refused_as), refused
    assert "[LightGBM]" not in out and err == ""
    assert callers_logger.lines == [] and lgb.basic._LOGGER is callers_logger


def test_what_another_thread_writes_during_the_check_is_kept(long_table_dates, monkeypatch, tmp_path, capfd):
    stop = threading.Event()
    written = []

    def write():
        while not stop.is_set() or not written:
            written.append(len(written))
            os.write(2, f"line {written[-1]}\n".encode())
            time.sleep(0.0005)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        started, refused = trained_boosters(monkeypatch, tmp_path, {"training_sub_params.num_leaves": 1})
    finally:
        stop.set()
        writer.join()
    assert started == [] and type(refused) is ValueError
    assert capfd.readouterr().err == "".join(f"line {n}\n" for n in written)
