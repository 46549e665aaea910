"""LightGBM's settings judged on the user's own table: every setting plain lightgbm.train takes on
the table trains through run_model with the same boosters, and every wrong one is named before any
booster, with the table's feature count, the file, or the bounds LightGBM reads a number within."""
import json
import math
import os

import lightgbm as lgb
import numpy as np
import pytest

import ravelquist._ext as rq
from support import long_table as synth

N_FEATURES = 6
ONE_EACH = "LightGBM takes a list of one value per feature column, 6 here, each "
MONOTONE = ONE_EACH + "an integer from -128 to 127 (below 0 decreasing, 0 unconstrained, above 0 increasing)"
REALS = ONE_EACH + "a real number"
BINS = ONE_EACH + "an integer from 2 to 2147483647"
POSITIONS = "LightGBM takes feature columns by position, from 0 to 5 here"
GROUPS = "LightGBM takes a list of lists of feature column positions, from 0 to 5 here"
C_INT = "LightGBM takes an integer at least -2147483648 and at most 2147483647 (int or numpy integer, not float or bool)"
ROUNDS = "LightGBM trains that many rounds in place of num_boost_round, an integer from 1 to 2147483647"
JSON_FILE = "LightGBM takes the name of a JSON file, and "


@pytest.fixture(scope="module")
def table():
    return synth.make_long_table(n_ts=200, horizons=(60,), n_features=N_FEATURES)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lightgbm_files")
    made = {
        "splits.json": {"feature": 1, "threshold": 0.1, "left": {"feature": 2, "threshold": -0.2}},
        "bins.json": [{"feature": 0, "bin_upper_bound": [-0.5, 0.0, 0.5]}],
        "splits_far.json": {"feature": 50, "threshold": 0.1},
    }
    for name, content in made.items():
        (folder / name).write_text(json.dumps(content))
    (folder / "cut.json").write_text('{"feature": 1, "threshold"')
    with open(folder / "huge.json", "wb") as huge:  # sparse: no disk spent
        huge.truncate((256 << 20) + 1)
    os.mkfifo(folder / "pipe.json")
    return folder


def settings_of(changes, files):
    """`changes` with "<files>/" standing for the files' folder."""
    return {key: (value.replace("<files>", str(files)) if isinstance(value, str) else value)
            for key, value in changes.items()}


class Trainings:
    """lightgbm.train wrapped: each call's parameters, sets and booster, as LightGBM was handed them."""

    def __init__(self, monkeypatch):
        self.calls = []
        original = lgb.train

        def train(params, train_set, num_boost_round=100, valid_sets=None, **kwargs):
            valid = valid_sets[1]
            sets = [(s.data.copy(), np.array(s.label), s.weight, s.init_score) for s in (train_set, valid)]
            booster = original(params, train_set, num_boost_round=num_boost_round, valid_sets=valid_sets, **kwargs)
            self.calls.append({"rounds": num_boost_round, "sets": sets, "booster": booster})
            return booster

        monkeypatch.setattr(lgb, "train", train)
        self.original = original


def run(table, changes, loss=None):
    params = synth.model_params(loss, num_iterations=[0])
    params["training_sub_params"].update(changes)
    return rq.model.run_model("unused", "m", False, table.copy(), params), params


def plain_booster(trainings, call, training_params):
    """Plain lightgbm.train on the inputs the run gave LightGBM, with the user's own parameters."""
    (X, y, w, init), (Xv, yv, _, init_v) = call["sets"]
    train_set = lgb.Dataset(X, y, weight=w, init_score=init)
    valid = lgb.Dataset(Xv, yv, init_score=init_v, reference=train_set)
    return trainings.original(training_params, train_set, num_boost_round=call["rounds"],
                              valid_sets=[train_set, valid])


# Settings plain LightGBM takes on a table of six features, per-feature ones of its length among them.
VALID = [
    {"num_leaves": 8}, {"max_depth": 3}, {"learning_rate": 0.05}, {"min_data_in_leaf": 5},
    {"min_sum_hessian_in_leaf": 0.01}, {"bagging_fraction": 0.8, "bagging_freq": 1}, {"feature_fraction": 0.5},
    {"feature_fraction_bynode": 0.5}, {"extra_trees": True}, {"lambda_l1": 0.5}, {"reg_lambda": 1.0},
    {"min_gain_to_split": 0.01}, {"max_bin": 63}, {"max_bin": 15, "min_data_in_bin": 5}, {"boosting": "dart"},
    {"boosting": "dart", "drop_rate": 0.3, "skip_drop": 0.2}, {"boosting": "dart", "xgboost_dart_mode": True},
    {"data_sample_strategy": "goss"}, {"data_sample_strategy": "goss", "top_rate": 0.3, "other_rate": 0.2},
    {"linear_tree": True}, {"linear_tree": True, "linear_lambda": 0.1}, {"path_smooth": 1.0},
    {"max_delta_step": 0.5}, {"seed": 7}, {"bagging_seed": 5, "bagging_fraction": 0.7, "bagging_freq": 2},
    {"feature_fraction_seed": 3, "feature_fraction": 0.7}, {"deterministic": True}, {"force_col_wise": True},
    {"force_row_wise": True}, {"use_missing": False}, {"zero_as_missing": True}, {"feature_pre_filter": False},
    {"monotone_constraints": [1, 0, 0, 0, 0, 0]}, {"mc": [1, -1, 0, 0, 0, 0]},
    {"monotonic_cst": (0, 1, 0, 0, 0, 0)}, {"monotone_constraint": "1,0,0,0,0,0"},
    {"monotone_constraints": [1, 0, 0, 0, 0, 0], "monotone_constraints_method": "intermediate"},
    {"monotone_constraints": [1, 0, 0, 0, 0, 0], "monotone_constraints_method": "advanced",
     "monotone_penalty": 0.5},
    {"feature_contri": [0.5, 1, 1, 1, 1, 1]}, {"fc": [1.0] * 6}, {"feature_penalty": (0.9,) * 6},
    {"max_bin_by_feature": [31] * 6}, {"cegb_tradeoff": 0.5, "cegb_penalty_split": 0.1},
    {"cegb_penalty_feature_lazy": [0.1] * 6}, {"cegb_penalty_feature_coupled": [0.1] * 6},
    {"interaction_constraints": [[0, 1], [2, 3, 4, 5]]}, {"interaction_constraints": [[0], [1, 2]]},
    {"categorical_feature": [5]}, {"cat_feature": "4,5"},
    {"forcedsplits_filename": "<files>/splits.json"}, {"fs": "<files>/splits.json"},
    {"forcedbins_filename": "<files>/bins.json"}, {"early_stopping_round": 2},
    {"early_stopping_round": 2, "first_metric_only": True, "metric": "l1,l2"}, {"metric": "l1"},
    {"metric": ["l1", "huber"]}, {"metric": "l2,rmse"}, {"objective": "huber", "alpha": 1.5},
    {"objective": "fair"}, {"objective": "l1"}, {"objective": "quantile", "alpha": 0.3}, {"num_iterations": 3},
    {"n_estimators": 3}, {"verbose": 0}, {"boost_from_average": False}, {"cat_smooth": 5.0},
    {"bin_construct_sample_cnt": 100}, {"enable_bundle": False}, {"use_quantized_grad": True},
    {"use_quantized_grad": True, "num_grad_quant_bins": 8, "quant_train_renew_leaf": True},
    {"saved_feature_importance_type": 1}, {"extra_trees": True, "extra_seed": 11},
    {"num_leaves": np.int64(6), "learning_rate": np.float32(0.1)}, {"max_depth": -1},
]


@pytest.mark.parametrize("changes", VALID, ids=[",".join(c) for c in VALID])
def test_a_setting_plain_lightgbm_takes_trains_as_plain_lightgbm_trains(long_table_dates, monkeypatch, table, files,
                                                                         changes):
    changes = settings_of(changes, files)
    trainings = Trainings(monkeypatch)
    evaluations, params = run(table, changes)
    (call,) = trainings.calls
    training_params = dict(params["training_sub_params"], num_class=1)
    plain = plain_booster(trainings, call, training_params)
    X = call["sets"][1][0]
    assert call["booster"].model_to_string() == plain.model_to_string()
    assert np.array_equal(call["booster"].predict(X), plain.predict(X))
    assert evaluations["details"]["ret-60"]["raw_model"] is call["booster"]


# Forms LightGBM's Python side cannot hand over as given, and which train as the list they list does.
FORMS = [
    ({"max_bin_by_feature": np.full(N_FEATURES, 31)}, {"max_bin_by_feature": [31] * N_FEATURES}),
    ({"monotone_constraints": np.array([1, 0, 0, 0, 0, 0])}, {"monotone_constraints": [1, 0, 0, 0, 0, 0]}),
    ({"feature_contri": np.full(N_FEATURES, 0.5)}, {"feature_contri": [0.5] * N_FEATURES}),
    ({"interaction_constraints": [np.array([0, 1]), (2, 3)]}, {"interaction_constraints": [[0, 1], [2, 3]]}),
    ({"num_iterations": 3.0}, {"num_iterations": 3}),
]


@pytest.mark.parametrize("form, listed", FORMS)
def test_an_array_or_tuple_trains_as_the_list_it_lists(long_table_dates, monkeypatch, table, form, listed):
    trainings = Trainings(monkeypatch)
    run(table, form)
    run(table, listed)
    given, as_list = trainings.calls
    assert given["booster"].model_to_string() == as_list["booster"].model_to_string()


class BoosterTrained(Exception):
    pass


def refusal(monkeypatch, table, changes, loss=None):
    """The error of a run with `changes`, and the boosters begun before it."""
    started = []

    def train(*args, **kwargs):
        started.append(args)
        raise BoosterTrained()

    monkeypatch.setattr(lgb, "train", train)
    with pytest.raises(Exception) as refused:
        run(table, changes, loss)
    assert started == [] and refused.type is not BoosterTrained
    return refused.value


REFUSED = [
    # a setting of one value per feature column, of another length or kind, under any name
    ({"monotone_constraints": [1]}, "monotone_constraints in training_sub_params is [1]: " + MONOTONE),
    ({"mc": [1] * 88}, "mc in training_sub_params is ...: " + MONOTONE),
    ({"monotone_constraints": "x"}, "monotone_constraints in training_sub_params is 'x': " + MONOTONE),
    ({"monotone_constraints": [128, 0, 0, 0, 0, 0]},  # LightGBM would keep it as -128, decreasing
     "monotone_constraints in training_sub_params is [128, 0, 0, 0, 0, 0]: " + MONOTONE),
    ({"monotone_constraints": [True, 0, 0, 0, 0, 0]},
     "monotone_constraints in training_sub_params is [True, 0, 0, 0, 0, 0]: " + MONOTONE),
    ({"feature_contri": [0.5]}, "feature_contri in training_sub_params is [0.5]: " + REALS),
    ({"feature_penalty": [0.5, "x", 1, 1, 1, 1]},
     "feature_penalty in training_sub_params is [0.5, 'x', 1, 1, 1, 1]: " + REALS),
    ({"max_bin_by_feature": [63]}, "max_bin_by_feature in training_sub_params is [63]: " + BINS),
    ({"max_bin_by_feature": [63, 63]}, "max_bin_by_feature in training_sub_params is [63, 63]: " + BINS),
    ({"max_bin_by_feature": [2**32 + 63] * 6}, "max_bin_by_feature in training_sub_params is ...: " + BINS),
    ({"cegb_penalty_feature_lazy": [1.0]}, "cegb_penalty_feature_lazy in training_sub_params is [1.0]: " + REALS),
    ({"cegb_penalty_feature_coupled": [1.0] * 7},
     "cegb_penalty_feature_coupled in training_sub_params is [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0]: " + REALS),
    # feature columns named by position or name
    ({"categorical_feature": [1000]}, "categorical_feature in training_sub_params is [1000]: " + POSITIONS),
    ({"categorical_feature": "x"}, "categorical_feature in training_sub_params is 'x': " + POSITIONS),
    ({"cat_column": "name:f|x5"},  # LightGBM's Python side hands it no names of a table's columns
     "cat_column in training_sub_params is 'name:f|x5': Could not find categorical_feature f|x5 in data file"),
    ({"interaction_constraints": "x"}, "interaction_constraints in training_sub_params is 'x': " + GROUPS),
    ({"interaction_constraints": [[1000]]}, "interaction_constraints in training_sub_params is [[1000]]: " + GROUPS),
    ({"interaction_constraints": [[0, 1.5]]}, "interaction_constraints in training_sub_params is [[0, 1.5]]: " + GROUPS),
    # files LightGBM would pass over or stop on
    ({"forcedsplits_filename": "<files>/none.json"}, "forcedsplits_filename in training_sub_params is ...: " +
     JSON_FILE + "'<files>/none.json' cannot be read (No such file or directory)"),
    ({"forced_splits": "<files>/cut.json"}, "forced_splits in training_sub_params is ...: " + JSON_FILE +
     "'<files>/cut.json' holds no JSON (Expecting ':' delimiter: line 1 column 27 (char 26))"),
    ({"forcedbins_filename": "<files>"}, "forcedbins_filename in training_sub_params is ...: " + JSON_FILE +
     "'<files>' cannot be read (not a regular file)"),
    ({"forcedbins_filename": "<files>/pipe.json"}, "forcedbins_filename in training_sub_params is ...: " +
     JSON_FILE + "'<files>/pipe.json' cannot be read (not a regular file)"),  # never waited on
    ({"forcedsplits_filename": "<files>/huge.json"}, "forcedsplits_filename in training_sub_params is ...: " +
     JSON_FILE + "'<files>/huge.json' cannot be read (larger than 256 MiB)"),
    ({"forcedsplits_filename": "<files>/my splits.json"}, "forcedsplits_filename in training_sub_params is ...: "
     "LightGBM takes the name of a JSON file, and reads a name only up to its first blank: name a file whose path "
     "holds none"),
    ({"forcedsplits_filename": "<files>/splits_far.json"}, "forcedsplits_filename in training_sub_params is ...: "
     "Forced splits file includes feature index 50, but maximum feature index in dataset "
     "is 5"),
    # integers LightGBM would wrap around
    ({"num_leaves": 2**32 + 5}, "num_leaves in training_sub_params is 4294967301: LightGBM takes an integer above 1 "
     "and at most 131072 (int or numpy integer, not float or bool)"),
    ({"num_leaves": -2**32 + 31}, "num_leaves in training_sub_params is -4294967265: LightGBM takes an integer above "
     "1 and at most 131072 (int or numpy integer, not float or bool)"),
    ({"max_depth": 2**32 + 3}, "max_depth in training_sub_params is 4294967299: " + C_INT),
    ({"seed": np.int64(2**40)}, "seed in training_sub_params is np.int64(1099511627776): " + C_INT),
    ({"min_data_in_leaf": 2**32 + 20}, "min_data_in_leaf in training_sub_params is 4294967316: LightGBM takes an "
     "integer at least 0 and at most 2147483647 (int or numpy integer, not float or bool)"),
    ({"bagging_freq": 2**32 + 1}, "bagging_freq in training_sub_params is 4294967297: " + C_INT),
    ({"early_stopping_round": 2**32 + 2}, "early_stopping_round in training_sub_params is 4294967298: " + C_INT),
    # a round count, read by num_boost_round's rule
    ({"num_iterations": 2**32 + 3}, "num_iterations in training_sub_params is 4294967299: " + ROUNDS),
    ({"num_boost_round": 2**40}, "num_boost_round in training_sub_params is 1099511627776: " + ROUNDS),
    ({"n_estimators": 0}, "n_estimators in training_sub_params is 0: " + ROUNDS),
    ({"num_trees": 2.5}, "num_trees in training_sub_params is 2.5: " + ROUNDS),
    # real settings that are not finite
    ({"learning_rate": math.inf}, "learning_rate in training_sub_params is inf: LightGBM takes a finite real number "
     "above 0"),
    ({"lambda_l1": np.float32("nan")}, "lambda_l1 in training_sub_params is np.float32(nan): LightGBM takes a finite real number "
     "at least 0"),
    # a blank inside a metric name parts it from the next: each name read
    ({"metric": "l1, l5"}, "metric in training_sub_params is 'l1, l5': LightGBM knows no metric 'l5', and would "
     "leave it out in silence: name only metrics LightGBM knows"),
    ({"metric": ["l1", " l5"]}, "metric in training_sub_params is ['l1', ' l5']: LightGBM knows no metric 'l5', and "
     "would leave it out in silence: name only metrics LightGBM knows"),
]


@pytest.mark.parametrize("changes, message", REFUSED, ids=[str(c)[:60] for c, _ in REFUSED])
def test_a_setting_lightgbm_would_misread_or_refuse_is_named_before_any_booster(long_table_dates, monkeypatch, capfd,
                                                                                 table, files, changes, message):
    error = refusal(monkeypatch, table, settings_of(changes, files))
    assert type(error) is ValueError
    # a long value is shown shortened ("..."), and a file named in full after it
    head, _, tail = message.replace("<files>", str(files)).partition("...: ")
    if tail:
        assert str(error).startswith(head) and str(error).endswith(": " + tail), str(error)
    else:
        assert str(error) == head
    assert capfd.readouterr() == ("", "")


def test_a_round_count_that_is_no_number_is_a_type_error(long_table_dates, monkeypatch, table):
    error = refusal(monkeypatch, table, {"num_iterations": "3"})
    assert type(error) is TypeError and str(error) == "num_iterations in training_sub_params is '3': " + ROUNDS


@pytest.mark.parametrize("metric, recorded", [
    ("l1, rmse", ["l1", "rmse"]),
    ("l2 ,l1", ["l2", "l1"]),
    (" l1", ["l1"]),
    (["l1", " huber "], ["l1", "huber"]),
])
def test_every_metric_named_is_recorded_whatever_blanks_surround_it(long_table_dates, table, metric, recorded):
    evaluations, _ = run(table, {"metric": metric})
    assert list(evaluations["details"]["ret-60"]["metric_over_iterations"]["train"]) == recorded


def test_a_metric_of_the_label_s_range_names_the_user_s_own_label(long_table_dates, monkeypatch, table):
    error = refusal(monkeypatch, table, {"metric": "cross_entropy"})
    value = float(str(error).split(" = ")[1].split("]")[0])
    labels = table["ret-60"].to_numpy()
    assert str(error).startswith("metric in training_sub_params is 'cross_entropy': [cross_entropy]: does not "
                                 "tolerate element [#")
    assert np.isclose(labels, value, atol=1e-4).any() and not 0 <= value <= 1


def test_a_round_count_among_lightgbm_s_parameters_replaces_num_boost_round(long_table_dates, table):
    evaluations, _ = run(table, {"num_iterations": 3.0})
    assert evaluations["details"]["ret-60"]["raw_model"].num_trees() == 3


def test_a_feature_name_lightgbm_refuses_is_named_as_the_table_s_not_a_setting_s(long_table_dates, monkeypatch,
                                                                               table):
    renamed = table.rename(columns={"f|x1": 'f|x"1'})
    started = []
    monkeypatch.setattr(lgb, "train", lambda *a, **k: started.append(a))
    with pytest.raises(ValueError) as refused:
        rq.model.run_model("unused", "m", False, renamed, synth.model_params(None, num_iterations=[0]))
    assert started == []
    assert str(refused.value) == ("LightGBM refuses the feature columns of full_features_df: Do not support special "
                                  "JSON characters in feature name.")
