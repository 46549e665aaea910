"""The training run: split, label columns, symbols, preparation, predictions and `run_model`."""
import re

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles.summary import assert_described, described
from support import long_table as synth
from support.model_prep import prepare

DAY = pd.Timestamp("2024-01-02").value
SEC = 10**9
LOSSES = [None, "normal_nll", "t_nll", "pnl", "soft_pnl", "normalized_pnl"]
TWO_SIGNALS = ("normal_nll", "t_nll")


# every test runs with the long table's dates listed
pytestmark = pytest.mark.usefixtures("long_table_dates")


def long_table(rows, columns=("f|a", "ret-60")):
    index = pd.MultiIndex.from_tuples(rows, names=["ts", "symbol"])
    return pd.DataFrame(np.arange(len(rows) * len(columns), dtype=float).reshape(len(rows), -1),
                        index=index, columns=list(columns))


# --- split, columns, symbols ---------------------------------------------------------------------
@pytest.mark.parametrize("date", ["20240102", "2024-01-02", "2024-01-02T01:00:00+01:00", pd.Timestamp("2024-01-02")])
def test_split_instant_is_the_last_in_sample_instant(date):
    last, first = rq.model.resolve_sample_ts(date)
    assert (last, first) == (DAY, DAY + 1)
    table = long_table([(DAY, "A"), (DAY + 10 * SEC, "A")])
    x, y, loss = {}, {}, {}
    *_, evaluated = rq.model.resolve_symbols(table, last, first, x, y, loss)
    assert evaluated == ["A"] and x == y == loss == {}  # midnight in sample, 00:00:10 out of sample


def test_unreadable_date_is_pandas_error():
    with pytest.raises((ValueError, pd.errors.ParserError)):
        rq.model.resolve_sample_ts("not a date")


@pytest.mark.parametrize("date, error, message", [
    (None, TypeError, "sample_split_date must be a date, got None"),
    (["20240103"], TypeError, "sample_split_date must be a date, got ['20240103']"),
    (float("nan"), ValueError, "sample_split_date must be a date, got nan"),  # pandas reads NaT
    ("", ValueError, "sample_split_date must be a date, got ''"),
    ("20240230", ValueError, "sample_split_date '20240230': day is out of range for month: 20240230"),
    ("30000101", ValueError, "sample_split_date '30000101': Out of bounds nanosecond timestamp"),
    (True, TypeError, "sample_split_date True: dtype bool cannot be converted to datetime64[ns]"),
])
def test_a_split_date_pandas_reads_no_instant_from_is_refused_naming_it(date, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        run(synth.make_long_table(n_ts=60), synth.model_params(None, sample_split_date=date))


def test_label_and_decay_columns():
    columns = ["f|a", "close", "ret-300", "ret-60", "ret_decay-60,1", "ret_decay-300,1", "ret_decay-60,0.5",
               "ret_decay-900,0.5", "g|b"]
    table = pd.DataFrame(np.zeros((1, len(columns))), columns=columns)
    features, labels, decays = rq.model.resolve_model_cols(table)
    assert features == ["f|a", "g|b"]
    assert labels == ["ret-60", "ret-300"]
    assert decays == {"ret-60": ["ret_decay-60,0.5", "ret_decay-60,1"], "ret-300": ["ret_decay-300,1"]}
    assert rq.model.resolve_model_cols(table[["f|a"]]) == (["f|a"], [], {})


def label_field_parts(name):
    return name.split("-")[1].split(",")


# Names as a caller may write them: white space, digit separators, exponents, a whole float, a
# third "-" or ","
ODD_LABEL_NAMES = ["ret-300", "ret- 90 ", "ret-1_0", "ret-45-extra", "ret-1e2", "ret-60",
                   "ret_decay-60,2", "ret_decay-60, 0.5", "ret_decay-300,1,7", "ret_decay-60,1-x", "ret_decay-1e2,1",
                   "ret_decay-45,3", "ret_decay- 90 ,1", "ret_decay-60.0,3", "ret_decay-100,0.5"]


@pytest.mark.parametrize("columns", [ODD_LABEL_NAMES, ODD_LABEL_NAMES[::-1]])
def test_label_columns_are_ordered_and_grouped_by_the_numbers_of_their_name(columns):
    def by_numbers(prefix):
        kept = [c for c in columns if c.startswith(prefix)]
        return sorted(kept, key=lambda c: [float(p) for p in label_field_parts(c)])

    labels, decays = by_numbers("ret-"), by_numbers("ret_decay-")
    assert rq.tools.get_required_cols(columns, "label") == labels
    assert rq.tools.get_required_cols(columns, "label_decay") == decays
    table = pd.DataFrame(np.zeros((1, len(columns))), columns=columns)
    # a decay column goes with the label column whose horizon is the same number
    expected = {r: [d for d in decays if float(label_field_parts(d)[0]) == float(r.split("-")[1])] for r in labels}
    assert rq.model.resolve_model_cols(table) == ([], labels, expected)


def test_decay_columns_named_with_a_whole_float_horizon_are_evaluated_with_its_label():
    # the names the label step gave a horizon configured as 60.0 before it wrote it as 60
    df = synth.make_long_table(n_ts=200, horizons=(60,), decay_multipliers=(0.5, 0.9))
    as_float = df.rename(columns=lambda c: c.replace("ret_decay-60,", "ret_decay-60.0,"))
    want = run(df, synth.model_params(None, num_iterations=[]))["details"]["ret-60"]
    got = run(as_float, synth.model_params(None, num_iterations=[]))["details"]["ret-60"]
    for sample in ("insample", "outsample"):
        assert list(want[sample]["y_true_decay"].columns) == ["y_true_decay-0.5", "y_true_decay-0.9"]
        pd.testing.assert_frame_equal(got[sample]["y_true_decay"], want[sample]["y_true_decay"])


def test_a_decay_column_without_multiplier_is_refused_by_name():
    df = synth.make_long_table(n_ts=300, horizons=(300,), decay_multipliers=())
    df["ret_decay-300"] = df["ret-300"]
    with pytest.raises(ValueError, match=r"^decay column 'ret_decay-300' names no multiplier: decay columns are "
                                         r"named ret_decay-<horizon>,<multiplier>$"):
        rq.model.run_model("unused", "m", False, df, synth.model_params(None, num_iterations=[2]))


def flags():
    return ({"is_limits_shared": False}, {"is_limits_shared": False}, {"is_init_score_shared": False})


@pytest.mark.parametrize("rows,split,forced,evaluated", [
    # after the last row: every row in sample
    ([(10, "A"), (10, "B"), (20, "B")], 100, False, ["A", "B"]),
    # before the first row: every symbol is new
    ([(10, "B"), (10, "A"), (20, "B")], 5, True, []),
    # a symbol trading only after the split forces sharing for everyone
    ([(10, "B"), (20, "B"), (30, "A"), (30, "B")], 20, True, []),
    # a symbol trading only before the split is evaluated; first occurrence order
    ([(10, "C"), (10, "D"), (20, "A"), (30, "D")], 20, False, ["C", "D", "A"]),
])
def test_symbols_and_forced_sharing(rows, split, forced, evaluated):
    x, y, loss = flags()
    out = rq.model.resolve_symbols(long_table(rows), split, split + 1, x, y, loss)
    assert out[0] is x and out[1] is y and out[2] is loss
    assert out[3] == evaluated
    assert x["is_limits_shared"] is forced and y["is_limits_shared"] is forced and loss["is_init_score_shared"] is forced


@pytest.mark.parametrize("rows,split,new", [
    ([(10, "A"), (10, "B"), (20, "B")], 100, None),
    ([(10, "B"), (10, "A"), (20, "B")], 5, "B"),
    ([(10, "B"), (20, "B"), (30, "A"), (30, "C"), (30, "B")], 20, "A"),
])
def test_forced_sharing_is_said_in_one_console_line(rows, split, new, capsys):
    rq.model.resolve_symbols(long_table(rows), split, split + 1, *flags())
    lines = capsys.readouterr().out.splitlines()
    if new is None:
        assert lines == []
    else:
        assert lines == [f"symbol '{new}' has rows only out of sample: is_limits_shared of both scalers and "
                         "is_init_score_shared of the loss are set to True, and no symbol is evaluated on its own"]


def test_unsorted_index_is_refused():
    with pytest.raises(pd.errors.UnsortedIndexError):
        rq.model.resolve_symbols(long_table([(20, "A"), (10, "A")]), 15, 16, *flags())


def test_signal_indexes_and_alignment():
    assert rq.model.get_signal_idxs(None, 2) == [0, 1]
    assert rq.model.get_signal_idxs([], 1) == [0]
    given = [1]
    assert rq.model.get_signal_idxs(given, 2) is given
    value = object()
    aligned = rq.model.align_to_symbols({"overall": value, "X": 1}, ["overall", "A", "B"])
    assert list(aligned) == ["overall", "A", "B"] and all(v is value for v in aligned.values())
    assert rq.model.align_to_symbols({"overall": value}, []) == {}
    per_symbol = {"A": 1}
    assert rq.model.align_to_symbols(per_symbol, ["A", "B"]) is per_symbol


# --- data preparation --------------------------------------------------------------------------
def test_preparation_keeps_labelled_rows_fits_in_sample_only(capsys):
    df = synth.make_long_table(n_ts=200)
    df.iloc[::5, df.columns.get_loc("ret-300")] = np.nan
    before = df.copy()
    params = synth.model_params("pnl")
    out = prepare(df, params)
    assert len(out) == 16
    X_stats, y_stats, raw_model, init, models, history, X_raw_train, y_raw_train, y_decay_train, X_train, y_train, \
        X_raw_test, y_raw_test, y_decay_test, X_test, y_test = out
    pd.testing.assert_frame_equal(df, before)
    labelled = df[df["ret-300"].notna()]
    last = rq.model.resolve_sample_ts(synth.SPLIT_DATE)[0]
    train = labelled[labelled.index.get_level_values(0) <= last]
    test = labelled[labelled.index.get_level_values(0) > last]
    features = ["f|x0", "f|x1", "f|x2"]
    pd.testing.assert_frame_equal(X_raw_train, train[features], check_column_type=False)
    pd.testing.assert_frame_equal(X_raw_test, test[features], check_column_type=False)
    pd.testing.assert_series_equal(y_raw_train, train["ret-300"])
    pd.testing.assert_frame_equal(y_decay_test, test[["ret_decay-300,0.5", "ret_decay-300,0.9"]],
                                  check_column_type=False)
    assert list(X_stats["lower"]) == ["AAA", "BBB", "CCC"] and list(init) == ["AAA", "BBB", "CCC"]
    assert list(models) == list(init)
    assert list(history) == ["train", "test"] and list(history["train"]) == ["pnl", "l2"]
    assert len(history["test"]["l2"]) == params["num_boost_round"]
    assert capsys.readouterr().out.splitlines()[:2] == ["scale ret-300 data", "train ret-300 model"]
    # Changing out-of-sample rows changes no fitted value.
    df.loc[df.index.get_level_values(0) > last, "ret-300"] *= 3
    again = prepare(df, params)
    assert again[0] == X_stats and again[1] == y_stats and again[3] == init
    assert again[5]["train"] == history["train"] and again[5]["test"] != history["test"]
    # The returned booster holds no data yet predicts.
    assert not hasattr(raw_model, "train_set") and not hasattr(raw_model, "valid_sets")
    assert raw_model.predict(X_test).shape == (len(X_test),)


def test_preparation_with_identity_scalers_and_shared_scores():
    df = synth.make_long_table(n_ts=200)
    params = synth.model_params("pnl", init_method=None)
    params["X_scaler_sub_params"]["name"] = params["y_scaler_sub_params"]["name"] = None
    out = prepare(df, params, "ret-60", ())
    assert out[0] == {} and out[1] == {} and out[3] == {"overall": [0.0]} and list(out[4]) == ["overall"]
    pd.testing.assert_frame_equal(out[9], out[6])
    assert out[8].shape == (len(out[6]), 0)


def test_preparation_reads_values_not_laid_out_in_whole_doubles():
    df = synth.make_long_table(n_ts=200)
    n, k = df.shape
    row_bytes = 8 * k + 1  # each row one byte longer than its doubles
    packed = np.ndarray((n, k), dtype=np.float64, buffer=np.zeros(n * row_bytes, dtype=np.uint8),
                        strides=(row_bytes, 8))
    packed[:] = df.to_numpy()
    odd = pd.DataFrame(packed, index=df.index, columns=df.columns, copy=False)
    assert odd["ret-300"].to_numpy().strides == (row_bytes,), "the frame copied its values"
    params = synth.model_params("pnl")
    got, expected = prepare(odd, params), prepare(df, params)
    assert got[0] == expected[0] and got[1] == expected[1] and got[3] == expected[3]
    for part in (6, 7, 8, 11, 12, 13):  # the raw parts, gathered from the table
        np.testing.assert_array_equal(got[part].to_numpy(), expected[part].to_numpy())


# --- predictions -------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def booster_and_table():
    df = synth.make_long_table(n_ts=60, symbols=("AAA", "BBB", "CCC"))
    X = df[["f|x0", "f|x1", "f|x2"]]
    booster = lgb.train({"objective": "regression", "verbose": -1, "num_threads": 1, "num_leaves": 4},
                        lgb.Dataset(X, label=df["ret-300"].to_numpy()), num_boost_round=3)
    two = lgb.train({"objective": "regression", "num_class": 1, "verbose": -1, "num_threads": 1,
                     "num_leaves": 4}, lgb.Dataset(X, label=df["ret-60"].to_numpy()), num_boost_round=3)
    return booster, two, X


def plain_neutralized(signal, index, method):
    """The pandas formulation: unstack to timestamp x symbol, neutralize, stack back."""
    table = pd.Series(signal, index=index).unstack("symbol")
    neutral = rq.tools.calculate_cross_sectional_neutralization(table, method, True)
    return neutral.stack().reindex(index).to_numpy()


@pytest.mark.parametrize("method", [None, "mean", "median_std"])
@pytest.mark.parametrize("per_symbol", [False, True])
def test_predictions_add_initial_scores_and_neutralize(booster_and_table, method, per_symbol):
    booster, _, X = booster_and_table
    X = X.drop(index=X.index[[1, 5, 6]])  # symbols missing at some timestamps
    scores = {"AAA": [0.5], "BBB": [-1.0], "CCC": [2.0]} if per_symbol else {"overall": [0.25]}
    raw, signals = rq.model.calculate_predictions(booster, scores, X, 2, lambda r: r.copy(), method)
    added = np.array([scores[s][0] for s in X.index.get_level_values(1)]) if per_symbol else 0.25
    np.testing.assert_allclose(raw, booster.predict(X, num_iteration=2) + added, rtol=1e-14)
    assert list(signals.columns) == [0] and signals.index.equals(X.index)
    expected = raw if not method else plain_neutralized(raw, X.index, method)
    np.testing.assert_allclose(signals[0].to_numpy(), expected, rtol=1e-12, atol=1e-12)


class TwoOutputs:
    """A model of two outputs: the first feature and its double."""

    def predict(self, X, num_iteration=None):
        x = X.to_numpy()[:, 0]
        return np.column_stack([x, 2 * x])


@pytest.mark.parametrize("scores", [{"overall": [0.5, -1.0]}, {"overall": [0.5]},
                                    {"AAA": [0.5, -1.0], "BBB": [2.0, 3.0], "CCC": [0.0, 4.0]}])
def test_each_output_takes_its_own_initial_score(booster_and_table, scores):
    _, _, X = booster_and_table
    raw, _ = rq.model.calculate_predictions(TwoOutputs(), scores, X, 0, lambda r: r[:, 0], None)
    added = np.array([scores.get("overall", scores.get(s)) for s in X.index.get_level_values(1)])
    np.testing.assert_array_equal(raw, TwoOutputs().predict(X) + added)


@pytest.mark.parametrize("two_outputs,scores", [
    (False, {"overall": [0.5, -1.0]}),
    (True, {"overall": [0.5, -1.0, 2.0]}),
    (True, {"AAA": [0.5], "BBB": [2.0], "CCC": [0.0]}),
    (False, {"AAA": 0.5, "BBB": 2.0, "CCC": 0.0}),
])
def test_initial_scores_that_do_not_fit_the_outputs_are_refused(booster_and_table, two_outputs, scores):
    booster, _, X = booster_and_table
    with pytest.raises(ValueError, match="do not fit the predictions"):
        rq.model.calculate_predictions(TwoOutputs() if two_outputs else booster, scores, X, 0, lambda r: r, None)


def test_two_signals_each_neutralized(booster_and_table):
    booster, _, X = booster_and_table

    def two_columns(raw):
        return np.column_stack([raw, raw ** 2])

    raw, signals = rq.model.calculate_predictions(booster, {"overall": [0.0]}, X, 0, two_columns, "mean")
    assert list(signals.columns) == [0, 1]
    for k, column in enumerate([raw, raw ** 2]):
        np.testing.assert_allclose(signals[k].to_numpy(), plain_neutralized(column, X.index, "mean"), atol=1e-12)


@pytest.mark.parametrize("method", [None, "mean"])
def test_predictions_of_an_empty_table(booster_and_table, method):
    booster, _, X = booster_and_table
    raw, signals = rq.model.calculate_predictions(booster, {"overall": [1.0]}, X.iloc[:0], 0,
                                                  lambda r: np.column_stack([r, r]), method)
    assert raw.shape == (0,) and list(signals.columns) == [0, 1] and len(signals) == 0


def test_missing_symbol_in_the_index_is_refused(booster_and_table):
    booster, _, X = booster_and_table
    index = X.index[:6]
    X = X.iloc[:6].set_axis(pd.MultiIndex.from_arrays([index.get_level_values(0),
                                                       ["AAA", "BBB", None, "AAA", "BBB", "CCC"]]), axis=0)
    with pytest.raises(ValueError, match="missing"):
        rq.model.calculate_predictions(booster, {"overall": [0.0]}, X, 0, lambda r: r, "mean")
    with pytest.raises(KeyError):
        rq.model.calculate_predictions(booster, {"AAA": [0.0], "BBB": [0.0], "CCC": [0.0]}, X, 0, lambda r: r, None)


def test_symbol_without_initial_score_is_a_key_error(booster_and_table):
    booster, _, X = booster_and_table
    with pytest.raises(KeyError, match="CCC"):
        rq.model.calculate_predictions(booster, {"AAA": [0.0], "BBB": [0.0]}, X, 0, lambda r: r, None)



def test_a_symbol_the_model_never_saw_is_said_so_naming_the_shared_settings(booster_and_table):
    booster, _, X = booster_and_table
    with pytest.raises(KeyError, match="symbol 'CCC' has no initial score: the model never saw it in sample.*"
                                       "is_limits_shared true in both scaler settings and is_init_score_shared"):
        rq.model.calculate_predictions(booster, {"AAA": [0.0], "BBB": [0.0]}, X, 0, lambda r: r, None)

# --- the run -----------------------------------------------------------------------------------
def run(df, params, tmp_path=None, dumping=False):
    return rq.model.run_model(str(tmp_path or "unused"), "m", dumping, df, params)


def assert_close_dict(got, expected):
    assert_described(got, expected, rel=1e-10, abs_tol=1e-12)


PERCENTILES = [0.01, 0.05, 0.1, 0.25, 0.5, 0.9, 0.95, 0.99]


def test_record_of_the_fixture_run(model_run):
    ev, df, params = model_run["model_evaluations"], model_run["full_features_df"], model_run["model_params_dict"]
    assert list(ev) == ["basic", "details"]
    assert ev["basic"] == {"ret_cols": ["ret-60", "ret-300"], "num_iterations": [2, 0], "signal_idxs": [0, 1],
                           "evaluated_symbols": ["AAA", "BBB", "CCC"]}
    assert ev["basic"]["num_iterations"] is params["num_iterations"]
    symbols = ["overall", "AAA", "BBB", "CCC"]
    last = rq.model.resolve_sample_ts(synth.SPLIT_DATE)[0]
    for ret_col in ["ret-60", "ret-300"]:
        d = ev["details"][ret_col]
        assert list(d) == ["full_features_stats", "X_scaler_stats", "y_scaler_stats", "raw_model", "init_score",
                           "model", "metric_over_iterations", "importance", "insample", "outsample"]
        assert list(d["init_score"]) == ["AAA", "BBB", "CCC"] and list(d["model"]) == ["AAA", "BBB", "CCC"]
        assert list(d["importance"]) == ["ni2", "ni0"]
        assert list(d["importance"]["ni0"]) == ["f|x0", "f|x1", "f|x2"]
        gain = d["raw_model"].feature_importance(importance_type="gain", iteration=2)
        assert [v["gain"] for v in d["importance"]["ni2"].values()] == pytest.approx(list(gain))
        assert all(isinstance(v["split"], int) for v in d["importance"]["ni2"].values())
        fs = d["full_features_stats"]
        assert list(fs) == ["feature", "label", "prediction"]
        assert list(fs["prediction"]) == ["ni2", "ni0"] and list(fs["prediction"]["ni0"]) == ["s0", "s1"]
        labelled = df[df[ret_col].notna()]
        parts = {"insample": labelled[labelled.index.get_level_values(0) <= last],
                 "outsample": labelled[labelled.index.get_level_values(0) > last]}
        decay = ["y_true_decay-0.5", "y_true_decay-0.9"] if ret_col == "ret-300" else []
        for set_key, part in parts.items():
            sample = d[set_key]
            assert list(sample) == ["y_true", "y_true_decay", "y_true_stats", "y_pred", "y_pred_stats"]
            pd.testing.assert_series_equal(sample["y_true"], part[ret_col].rename("y_true"))
            assert list(sample["y_true_decay"].columns) == decay
            assert list(sample["y_true_stats"]) == symbols
            for s in symbols:
                rows = part if s == "overall" else part.xs(s, level=1, drop_level=False)
                expected = described(rows[ret_col], PERCENTILES)
                assert_close_dict(sample["y_true_stats"][s], expected)
                assert sample["y_true_stats"][s] == fs["label"][s][set_key]
                assert sample["y_true_stats"][s] is not fs["label"][s][set_key]
                feature = fs["feature"]["f|x1"][s][set_key]
                assert_close_dict({k: feature[k] for k in expected}, described(rows["f|x1"], PERCENTILES))
            for ni in ["ni2", "ni0"]:
                for si in ["s0", "s1"]:
                    y_pred = sample["y_pred"][ni][si]
                    assert y_pred.name == "y_pred" and y_pred.index.equals(part.index)
                    column = df[f"y_pred_{ret_col}_{ni}_{si}"]
                    np.testing.assert_array_equal(column.loc[part.index].to_numpy(), y_pred.to_numpy())
                    entry = sample["y_pred_stats"][ni][si]["BBB"]
                    assert entry == fs["prediction"][ni][si]["BBB"][set_key]
                    expected = described(y_pred.xs("BBB", level=1), PERCENTILES)
                    assert_close_dict({k: entry[k] for k in expected}, expected)
                    assert list(entry)[-5:] == ["loss", "mse", "mae", "corr", "cos"]
        # Per-symbol boosters predict the raw booster plus their symbol's scores (two outputs).
        X = df.xs("BBB", level=1, drop_level=False)[["f|x0", "f|x1", "f|x2"]]
        np.testing.assert_allclose(d["model"]["BBB"].predict(X),
                                   d["raw_model"].predict(X) + np.asarray(d["init_score"]["BBB"]), rtol=1e-12,
                                   atol=1e-12)
        # Rows without the label get NaN predictions.
        assert df.loc[df[ret_col].isna(), f"y_pred_{ret_col}_ni0_s0"].isna().all()


def test_fixture_run_dumped_the_table(model_run):
    path = f"{model_run['output_dir']}/{model_run['model_name']}/dump/full_features.feather"
    dumped = pd.read_feather(path)
    assert "y_pred_ret-300_ni0_s1" in dumped.columns
    assert len(dumped) == len(model_run["full_features_df"])


@pytest.mark.parametrize("loss", [None, "normal_nll"])
def test_linear_trees_carry_each_symbols_initial_score(loss):
    df = synth.make_long_table(n_ts=150)
    params = synth.model_params(loss, num_iterations=[3])
    params["training_sub_params"]["linear_tree"] = True
    ev = run(df, params)
    X = df[["f|x0", "f|x1", "f|x2"]]
    for ret_col in ["ret-60", "ret-300"]:
        d = ev["details"][ret_col]
        for symbol in ["AAA", "BBB", "CCC"]:
            np.testing.assert_allclose(d["model"][symbol].predict(X),
                                       d["raw_model"].predict(X) + np.asarray(d["init_score"][symbol]), rtol=1e-12,
                                       atol=1e-12)


@pytest.mark.parametrize("loss", LOSSES)
def test_run_with_each_loss(loss, capsys):
    df = synth.make_long_table(n_ts=150)
    params = synth.model_params(loss, shared=True, num_iterations=[3])
    ev = run(df, params)
    signals = ["s0", "s1"] if loss in TWO_SIGNALS else ["s0"]
    outputs = 2 if loss in TWO_SIGNALS else 1
    for ret_col in ["ret-60", "ret-300"]:
        d = ev["details"][ret_col]
        assert list(d["init_score"]) == ["overall"] and len(d["init_score"]["overall"]) == outputs
        assert list(d["model"]) == ["overall", "AAA", "BBB", "CCC"]
        assert len({id(m) for m in d["model"].values()}) == 1
        assert list(d["outsample"]["y_pred_stats"]["ni3"]) == signals
        if loss:
            assert list(d["metric_over_iterations"]["train"]) == [loss, "l2"]
        # the folded booster predicts the raw booster plus the initial score
        X = df[["f|x0", "f|x1", "f|x2"]]
        folded = d["model"]["overall"].predict(X)
        np.testing.assert_allclose(folded, d["raw_model"].predict(X) + np.asarray(d["init_score"]["overall"]),
                                   rtol=1e-12, atol=1e-12)
        entry = d["full_features_stats"]["prediction"]["ni3"]["s0"]["overall"]["outsample"]
        assert entry["count"] == len(d["outsample"]["y_true"])
        assert all(entry[k] is not None for k in ["loss", "mse", "mae", "corr", "cos"])
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "====================run ret-60 model===================="
    assert out[1:3] == ["scale ret-60 data", "train ret-60 model"]
    assert "evaluate ret-60 ni3" in out and "evaluate ret-300 ni3" in out
    assert [c for c in df.columns if c.startswith("y_pred_")] == \
        [f"y_pred_{r}_ni3_{s}" for r in ["ret-60", "ret-300"] for s in signals]


def test_scores_compare_scaled_label_with_the_signal():
    df = synth.make_long_table(n_ts=200)
    params = synth.model_params(None, num_iterations=[0], neutralization_method=None)
    params["y_scaler_sub_params"]["name"] = None  # the scaled label is the label
    ev = run(df, params)
    d = ev["details"]["ret-60"]
    for set_key in ["insample", "outsample"]:
        y, p = d[set_key]["y_true"], d[set_key]["y_pred"]["ni0"]["s0"]
        for s in ["overall", "CCC"]:
            yt = y if s == "overall" else y.xs(s, level=1)
            yp = p if s == "overall" else p.xs(s, level=1)
            entry = d[set_key]["y_pred_stats"]["ni0"]["s0"][s]
            diff = yt.to_numpy() - yp.to_numpy()
            assert entry["mse"] == pytest.approx(np.mean(diff ** 2), rel=1e-12)
            assert entry["mae"] == pytest.approx(np.mean(np.abs(diff)), rel=1e-12)
            assert entry["corr"] == pytest.approx(np.corrcoef(yt, yp)[0, 1], rel=1e-10)
            assert entry["loss"] == pytest.approx(np.mean(diff ** 2), rel=1e-12)  # l2 of the raw predictions
            feature = d["full_features_stats"]["feature"]["f|x0"][s][set_key]
            X = df.loc[y.index, "f|x0"]
            xs = X if s == "overall" else X.xs(s, level=1)
            assert feature["corr"] == pytest.approx(np.corrcoef(yt, xs)[0, 1], rel=1e-10)
            assert feature["cos"] == pytest.approx(yt @ xs / np.linalg.norm(yt) / np.linalg.norm(xs), rel=1e-10)


def test_symbol_trading_only_before_the_split_has_empty_out_of_sample_entries():
    df = synth.make_long_table(n_ts=150, symbols=("AAA", "BBB", "CCC", "OLD"))
    last = rq.model.resolve_sample_ts(synth.SPLIT_DATE)[0]
    df = df[~((df.index.get_level_values(1) == "OLD") & (df.index.get_level_values(0) > last))]
    ev = run(df, synth.model_params(None, num_iterations=[0]))
    assert ev["basic"]["evaluated_symbols"] == ["AAA", "BBB", "CCC", "OLD"]
    d = ev["details"]["ret-300"]
    entry = d["outsample"]["y_pred_stats"]["ni0"]["s0"]["OLD"]
    assert entry["count"] == 0 and all(v is None for k, v in entry.items() if k != "count")
    assert d["outsample"]["y_true_stats"]["OLD"]["count"] == 0
    feature = d["full_features_stats"]["feature"]["f|x0"]["OLD"]["outsample"]
    assert feature["count"] == 0 and feature["corr"] is None and feature["cos"] is None
    assert d["insample"]["y_pred_stats"]["ni0"]["s0"]["OLD"]["count"] > 0


@pytest.mark.parametrize("shared_limits,loss,init_method", [
    (False, "pnl", None),  # per-symbol limits
    (True, "pnl", "analytical"),  # per-symbol initial scores
    (True, None, None),  # a built-in objective always fits its initial score
])
def test_symbol_with_label_rows_only_out_of_sample_is_refused_before_training(shared_limits, loss, init_method,
                                                                              capsys):
    df = synth.make_long_table(n_ts=150)
    last = rq.model.resolve_sample_ts(synth.SPLIT_DATE)[0]
    df.loc[(df.index.get_level_values(1) == "CCC") & (df.index.get_level_values(0) <= last), "ret-300"] = np.nan
    params = synth.model_params(loss, init_method=init_method)
    for key in ["X_scaler_sub_params", "y_scaler_sub_params"]:
        params[key]["is_limits_shared"] = shared_limits
    with pytest.raises(ValueError, match="'CCC'.*ret-300.*shared limits and initial scores avoid it"):
        run(df, params)
    assert "train" not in capsys.readouterr().out  # nothing was trained
    # Shared limits and scores train it.
    params = synth.model_params(None, shared=True, num_iterations=[0])
    ev = run(df, params)
    assert ev["details"]["ret-300"]["insample"]["y_true_stats"]["CCC"]["count"] == 0


def test_empty_out_of_sample_part_is_refused_before_training():
    df = synth.make_long_table(n_ts=60)
    with pytest.raises(ValueError, match="no out-of-sample row carries ret-60"):
        run(df, synth.model_params(None, sample_split_date="20250101"))


@pytest.mark.parametrize("dumping", [0, None, False, ""])
def test_false_dumping_writes_nothing(dumping, tmp_path):
    df = synth.make_long_table(n_ts=300, horizons=(60,))[["f|x0", "ret-60"]]
    run(df, synth.model_params(None, num_iterations=[2]), tmp_path, dumping)
    assert not any(tmp_path.iterdir())


def test_options_percentiles_counts_and_signals(capsys):
    df = synth.make_long_table(n_ts=150, horizons=(300,))
    params = synth.model_params("normal_nll", stats_percentiles=[0.25, 0.5, 0.75, 0.1], num_iterations=[2, 2],
                                signal_idxs=[1], neutralization_method=None)
    caller_percentiles = list(params["stats_percentiles"])
    ev = run(df, params)
    assert params["stats_percentiles"] == caller_percentiles
    d = ev["details"]["ret-300"]
    stats = d["insample"]["y_true_stats"]["overall"]
    assert list(stats)[4:-3] == ["1%", "5%", "10%", "25%", "50%", "75%", "90%", "95%", "99%"]
    assert list(d["importance"]) == ["ni2"]
    assert list(d["outsample"]["y_pred"]["ni2"]) == ["s1"]
    assert capsys.readouterr().out.count("evaluate ret-300 ni2") == 2
    assert [c for c in df.columns if c.startswith("y_pred_")] == ["y_pred_ret-300_ni2_s1"]


def test_empty_iteration_list_and_no_decay_columns():
    df = synth.make_long_table(n_ts=200, horizons=(60,), decay_multipliers=())
    ev = run(df, synth.model_params(None, num_iterations=[], stats_percentiles=[]))
    d = ev["details"]["ret-60"]
    assert d["importance"] == {} and d["full_features_stats"]["prediction"] == {}
    assert d["insample"]["y_pred"] == {} and d["outsample"]["y_pred_stats"] == {}
    assert d["insample"]["y_true_decay"].shape == (len(d["insample"]["y_true"]), 0)
    assert list(d["insample"]["y_true_stats"]["overall"])[4:-3] == ["1%", "5%", "10%", "50%", "90%", "95%", "99%"]
    assert not any(c.startswith("y_pred_") for c in df.columns)


def test_a_new_symbol_forces_sharing_and_evaluates_none():
    df = synth.make_long_table(n_ts=150, symbols=("AAA", "BBB", "NEW"))
    last = rq.model.resolve_sample_ts(synth.SPLIT_DATE)[0]
    df = df[~((df.index.get_level_values(1) == "NEW") & (df.index.get_level_values(0) <= last))]
    params = synth.model_params(None, num_iterations=[0])
    ev = run(df, params)
    assert params["X_scaler_sub_params"]["is_limits_shared"] is True
    assert params["loss_sub_params"]["is_init_score_shared"] is True
    d = ev["details"]["ret-60"]
    assert ev["basic"]["evaluated_symbols"] == [] and list(d["model"]) == ["overall"]
    assert list(d["insample"]["y_true_stats"]) == ["overall"]
    assert list(d["full_features_stats"]["feature"]["f|x0"]) == ["overall"]


def test_second_run_overwrites_prediction_columns():
    df = synth.make_long_table(n_ts=200, horizons=(60,))
    run(df, synth.model_params(None, num_iterations=[0]))
    dropped = df.index[5]
    df.loc[dropped, "ret-60"] = np.nan
    first_columns = list(df.columns)
    run(df, synth.model_params(None, num_iterations=[0]))
    assert list(df.columns) == first_columns
    assert np.isnan(df.loc[dropped, "y_pred_ret-60_ni0_s0"])


@pytest.mark.parametrize("change,error", [
    (lambda p: p.pop("num_boost_round"), KeyError),
    (lambda p: p.update(stats_percentiles="0.2"), TypeError),
    (lambda p: p.update(X_scaler_sub_params=dict(p["X_scaler_sub_params"], name="log")), ValueError),
])
def test_bad_settings(change, error):
    params = synth.model_params(None)
    change(params)
    with pytest.raises(error):
        run(synth.make_long_table(n_ts=20), params)

