"""The training run's front door: every setting a step of training would refuse, or LightGBM would
refuse or pass over, is refused before the first booster is trained, as "<setting> in <dictionary>
is <value>: <the step's own words>"; what the steps take still trains."""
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
    ({"training_sub_params.num_leaves": "x"}, None, ValueError,
     "num_leaves in training_sub_params is 'x': Parameter num_leaves should be of type int, got \"x\""),
    ({"training_sub_params.num_leaves": 1}, "normal_nll", ValueError,
     "num_leaves in training_sub_params is 1: Check failed: (num_leaves) > (1) at ..."),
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
    ({"training_sub_params.metric": "l1,l3"}, None),  # l1 is recorded
    ({"training_sub_params.num_leaves": 8, "training_sub_params.verbose": 1}, "pnl"),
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
