"""Training refuses loss settings that give no usable model and a dump folder that cannot take the
table, stops on a booster that predicts nothing usable, keeps LightGBM's thread count within the
process's cores, and refuses before it trains the signal indexes and tables that would fail only
after training."""
import math
import os
import re

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from support import long_table as synth
from support.errors import LIST_TAKES


# every test runs with the long table's dates listed
pytestmark = pytest.mark.usefixtures("long_table_dates")


def run(df, params):
    return rq.model.run_model("unused", "m", False, df, params)


# ---- loss settings ----------------------------------------------------------------------------

@pytest.mark.parametrize("loss, key, value", [
    ("t_nll", "dof", float("nan")), ("t_nll", "dof", 0), ("t_nll", "dof", -3.0), ("t_nll", "dof", math.inf),
    ("soft_pnl", "sensitivity", float("nan")), ("normalized_pnl", "sensitivity", -2.0),
    ("soft_pnl", "sensitivity", math.inf),
    ("pnl", "fee", float("nan")), ("soft_pnl", "fee", -0.01), ("normalized_pnl", "fee", math.inf),
])
def test_loss_settings_without_a_sound_model_are_refused(loss, key, value):
    params = synth.model_params(loss)
    params["loss_sub_params"][key] = value
    with pytest.raises(ValueError, match=key):
        rq.loss.setup_loss(params["training_sub_params"], params["loss_sub_params"])


@pytest.mark.parametrize("loss, key, value", [
    ("t_nll", "dof", 0.5), ("t_nll", "dof", 2), ("pnl", "fee", 0), ("soft_pnl", "fee", 0.0),
    ("normalized_pnl", "sensitivity", 1e-3),
])
def test_unusual_but_sound_loss_settings_are_kept(loss, key, value):
    params = synth.model_params(loss)
    params["loss_sub_params"][key] = value
    rq.loss.setup_loss(params["training_sub_params"], params["loss_sub_params"])


@pytest.mark.parametrize("loss, key, value", [
    ("t_nll", "dof", "5"), ("pnl", "fee", "0.05"), ("soft_pnl", "sensitivity", "2"), ("normalized_pnl", "fee", None),
    ("normalized_pnl", "sensitivity", [2.0]),
])
def test_loss_settings_that_are_no_numbers_are_refused_by_name(loss, key, value):
    params = synth.model_params(loss)
    params["loss_sub_params"][key] = value
    with pytest.raises(TypeError, match=rf"^{key} must be a real number, not {type(value).__name__}$"):
        rq.loss.setup_loss(params["training_sub_params"], params["loss_sub_params"])


def test_zero_sensitivity_keeps_its_division_error():
    params = synth.model_params("soft_pnl")
    params["loss_sub_params"]["sensitivity"] = 0
    with pytest.raises(ZeroDivisionError):
        rq.loss.setup_loss(params["training_sub_params"], params["loss_sub_params"])


# LightGBM reads alpha and fair_c whatever the loss: a value it would refuse, or that is no number,
# is refused naming the dictionary, for a custom loss as for LightGBM's own objective.
@pytest.mark.parametrize("value, error, said", [
    ("x", TypeError, "must be a real number, not str"),
    (None, TypeError, "must be a real number, not NoneType"),
    (0, ValueError, "must be a finite number above 0, got 0"),
    (-1.0, ValueError, "must be a finite number above 0, got -1"),
    (float("nan"), ValueError, "must be a finite number above 0, got nan"),
    (math.inf, ValueError, "must be a finite number above 0, got inf"),
])
@pytest.mark.parametrize("key", ["alpha", "fair_c"])
@pytest.mark.parametrize("loss", ["normal_nll", None])
def test_a_bad_alpha_or_fair_c_is_refused_naming_training_sub_params(loss, key, value, error, said):
    params = synth.model_params(loss)
    params["training_sub_params"][key] = value
    with pytest.raises(error, match=f"^{re.escape(f'{key} in training_sub_params {said}')}$"):
        rq.loss.setup_loss(params["training_sub_params"], params["loss_sub_params"])


@pytest.mark.parametrize("loss", ["normal_nll", None])
def test_lightgbm_trains_with_the_alpha_and_fair_c_read(loss, capsys):
    # a number LightGBM's parser would not take as given (a fraction's text is "1/2") reaches it as read
    from fractions import Fraction
    params = synth.model_params(loss, num_iterations=[2])
    params["training_sub_params"].update(alpha=Fraction(1, 2), fair_c=np.float32(2.0))
    training_params = rq.loss.setup_loss(params["training_sub_params"], params["loss_sub_params"])[0]
    assert (training_params["alpha"], training_params["fair_c"]) == (0.5, 2.0)
    run(synth.make_long_table(n_ts=300), params)
    assert "train ret-300 model" in capsys.readouterr().out


def test_run_with_a_nan_dof_stops_before_training(capsys):
    params = synth.model_params("t_nll", num_iterations=[2])
    params["loss_sub_params"]["dof"] = float("nan")
    with pytest.raises(ValueError, match="dof"):
        run(synth.make_long_table(n_ts=300), params)
    assert "train " not in capsys.readouterr().out


# ---- the dump's folder, which the caller makes --------------------------------------------------

def dumping_run(output_dir):
    return rq.model.run_model(str(output_dir), "m", True, synth.make_long_table(n_ts=300),
                              synth.model_params(None, num_iterations=[2]))


@pytest.mark.parametrize("folder, file", [(None, None), ("m", None), ("m", "m/dump")])
def test_a_dump_folder_that_is_not_there_stops_the_run_before_training(tmp_path, capsys, folder, file):
    if folder:
        (tmp_path / folder).mkdir()
    if file:
        (tmp_path / file).write_text("")
    dump = tmp_path / "m" / "dump"
    message = f"^Cannot save file into a non-existent directory: '{re.escape(str(dump))}'$"
    with pytest.raises(OSError, match=message) as caught:
        dumping_run(tmp_path)
    assert type(caught.value) is OSError  # what the table writer raises for a missing folder
    assert "train " not in capsys.readouterr().out


def mixed_text(df):
    df["note"] = 1.0
    df["note"] = df["note"].astype(object)
    df.iloc[5, df.columns.get_loc("note")] = "n/a"
    return df


def text_first(df):
    df["note"] = "n/a"
    df.iloc[5, df.columns.get_loc("note")] = 1.5
    return df


def repeated_name(df):
    return pd.concat([df, df[["close"]]], axis=1)


@pytest.mark.parametrize("spoil, error, message", [
    (mixed_text, ValueError,
     r"^is_dumping: the dump cannot write column 'note' of full_features_df: Could not convert 'n/a'"),
    (text_first, TypeError,
     r"^is_dumping: the dump cannot write column 'note' of full_features_df: Expected bytes, got a 'float'"),
    (repeated_name, ValueError, r"^is_dumping: the dump cannot write full_features_df: Duplicate column names found: "
                    r"\[.*'ret-60', 'close'\]$"),
])
def test_a_table_the_dump_cannot_write_stops_the_run_before_training(spoil, error, message, tmp_path, capsys):
    (tmp_path / "m" / "dump").mkdir(parents=True)
    df = spoil(synth.make_long_table(n_ts=300))
    with pytest.raises(error, match=message):
        rq.model.run_model(str(tmp_path), "m", True, df, synth.model_params(None, num_iterations=[2]))
    assert "train " not in capsys.readouterr().out
    assert not (tmp_path / "m" / "dump" / "full_features.feather").exists()


def test_a_table_the_dump_cannot_write_is_kept_without_dumping_or_with_a_writer_of_the_drivers_own(tmp_path,
                                                                                                  monkeypatch):
    df = mixed_text(synth.make_long_table(n_ts=300, horizons=(60,)))
    run(df, synth.model_params(None, num_iterations=[2]))
    written = []
    monkeypatch.setattr(rq.tools, "save_data", lambda data, content, dtype, path: written.append(path))
    (tmp_path / "m" / "dump").mkdir(parents=True)
    rq.model.run_model(str(tmp_path), "m", True, df, synth.model_params(None, num_iterations=[2]))
    assert written == [str(tmp_path / "m" / "dump" / "full_features.feather")]


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write into any folder")
def test_a_dump_folder_without_write_permission_stops_the_run_before_training(tmp_path, capsys):
    dump = tmp_path / "m" / "dump"
    dump.mkdir(parents=True)
    dump.chmod(0o500)
    with pytest.raises(PermissionError, match=re.escape(str(dump))):
        dumping_run(tmp_path)
    assert "train " not in capsys.readouterr().out


# ---- a trained booster that predicts nothing usable --------------------------------------------

def test_labels_too_large_for_an_initial_score_stop_the_run_naming_the_column():
    df = synth.make_long_table(n_ts=300)
    df["ret-60"] *= 1e308
    with pytest.raises(ValueError, match=r"^ret-60: the initial score"):
        run(df, synth.model_params(None, num_iterations=[2]))


def with_leaf(booster, tree, value, line="leaf_value"):
    """A copy of the booster whose tree `tree` has `value` as the first number of its `line`
    (tree sizes kept true, as LightGBM's loader needs them)."""
    text = booster.model_to_string()
    starts = [m.start() for m in re.finditer(r"^Tree=", text, re.M)] + [text.index("end of trees")]
    blocks = [text[a:b] for a, b in zip(starts, starts[1:])]
    blocks[tree] = re.sub(rf"^{line}=\S+", f"{line}={value}", blocks[tree], count=1, flags=re.M)
    head = re.sub(r"^tree_sizes=.*$", "tree_sizes=" + " ".join(str(len(b)) for b in blocks), text[:starts[0]],
                  count=1, flags=re.M)
    return lgb.Booster(model_str=head + "".join(blocks) + text[starts[-1]:])


@pytest.fixture
def spoiled_training(monkeypatch):
    """Lets a test change what the preparation step returns: (raw_model, history) -> the same."""
    original = rq.model.prepare_data_and_models

    def install(spoil):
        def prepare(*args):
            out = list(original(*args))
            out[2], out[5] = spoil(out[2], out[5])
            return tuple(out)
        monkeypatch.setattr(rq.model, "prepare_data_and_models", prepare)
    return install


@pytest.mark.parametrize("value", ["inf", "-inf", "nan"])
def test_a_leaf_that_is_not_finite_stops_the_run(spoiled_training, value):
    spoiled_training(lambda booster, history: (with_leaf(booster, 2, value), history))
    with pytest.raises(ValueError, match=r"^ret-60: .*leaf value that is not finite \(tree 2\)"):
        run(synth.make_long_table(n_ts=300), synth.model_params(None, num_iterations=[2]))


@pytest.mark.parametrize("line", ["leaf_const", "leaf_coeff"])
def test_a_linear_leaf_that_is_not_finite_stops_the_run(spoiled_training, line):
    spoiled_training(lambda booster, history: (with_leaf(booster, 2, "inf", line), history))
    params = synth.model_params(None, num_iterations=[2])
    params["training_sub_params"]["linear_tree"] = True
    with pytest.raises(ValueError, match=r"^ret-60: .*leaf value that is not finite \(tree 2\)"):
        run(synth.make_long_table(n_ts=300), params)


@pytest.mark.parametrize("counts, spoiled_at, stops", [
    ([2], 1, True),      # count 2 reads iteration 2
    ([2], 3, False),     # a later iteration is not evaluated
    ([0], 3, True),      # count 0 means every iteration, so the last
    ([99], 3, True),     # beyond the trees trained: the last
    ([1, 3], 0, True),
])
def test_a_metric_that_is_not_finite_at_an_evaluated_count_stops_the_run(spoiled_training, counts, spoiled_at,
                                                                         stops):
    def spoil(booster, history):
        history["test"]["l2"][spoiled_at] = float("nan")
        return booster, history
    spoiled_training(spoil)
    params = synth.model_params(None, num_iterations=counts)
    if stops:
        with pytest.raises(ValueError, match=r"^ret-60: the test metric l2 is nan at iteration"):
            run(synth.make_long_table(n_ts=300), params)
    else:
        run(synth.make_long_table(n_ts=300), params)


# ---- LightGBM's thread count ------------------------------------------------------------------

# LightGBM then runs a thread on every core, which slows to a crawl beside other workers
@pytest.mark.whole_machine
@pytest.mark.parametrize("key, asked", [("num_threads", 100_000), ("nthread", 100_000), ("n_jobs", 100_000),
                                        ("num_threads", 2**70)])
def test_a_thread_count_above_the_cores_is_lowered_and_said(key, asked, capsys):
    cores = len(os.sched_getaffinity(0))
    params = synth.model_params(None, num_iterations=[2])
    params["training_sub_params"].pop("num_threads")
    params["training_sub_params"][key] = asked
    ev = run(synth.make_long_table(n_ts=300), params)
    out = capsys.readouterr().out
    assert f"{key} {asked} is above the {cores} cores this process may use: LightGBM runs {cores} threads" in out
    assert params["training_sub_params"][key] == asked  # the caller's settings are left alone
    assert ev["details"]["ret-60"]["raw_model"].params[key] == cores


def test_a_thread_count_within_the_cores_is_kept(capsys):
    ev = run(synth.make_long_table(n_ts=300), synth.model_params(None, num_iterations=[2]))
    assert "cores this process may use" not in capsys.readouterr().out
    assert ev["details"]["ret-60"]["raw_model"].params["num_threads"] == 1


# ---- settings and tables that would fail only after training -----------------------------------

@pytest.mark.parametrize("loss, signal_idxs, shown", [
    (None, [5], "5"), (None, [0, 1], "1"), ("normal_nll", [2], "2"), ("t_nll", [0, -1], "-1"),
    (None, ["0"], "'0'"), (None, [True], "True"), ("normal_nll", [1.5], "1.5"),
    ("t_nll", [0, True], "True"),
])
def test_a_signal_index_the_loss_does_not_give_stops_before_training(loss, signal_idxs, shown, capsys):
    df = synth.make_long_table(n_ts=300)
    with pytest.raises(ValueError, match=rf"^signal_idxs holds {re.escape(shown)},"):
        run(df, synth.model_params(loss, num_iterations=[2], signal_idxs=signal_idxs))
    assert "train " not in capsys.readouterr().out
    assert not any(c.startswith("y_pred_") for c in df.columns)


@pytest.mark.parametrize("signal_idxs, shown", [
    ([1.5], "signal_idxs holds 1.5, but a signal index must be an integer (int, numpy integer or whole float, "
            "not bool)"),
    ([True], "signal_idxs holds True, but a signal index must be an integer (int, numpy integer or whole float, "
             "not bool)"),
    ([np.True_], "signal_idxs holds np.True_, but a signal index must be an integer (int, numpy integer or whole "
                 "float, not bool)"),
    ([0, np.float64(1.5)], "signal_idxs holds np.float64(1.5), but a signal index must be an integer (int, numpy "
                           "integer or whole float, not bool)"),
    # an integer out of range is told apart: the message says which indexes the loss gives
    ([np.int64(2)], "signal_idxs holds np.int64(2), but the loss's signal indexes run from 0 to 1"),
])
def test_a_signal_index_says_whether_it_is_no_integer_or_out_of_range(signal_idxs, shown):
    with pytest.raises(ValueError) as e:
        run(synth.make_long_table(n_ts=300), synth.model_params("normal_nll", num_iterations=[2],
                                                                signal_idxs=signal_idxs))
    assert str(e.value) == shown


def test_a_repeated_signal_index_of_the_loss_is_kept():
    df = synth.make_long_table(n_ts=300)
    ev = run(df, synth.model_params("normal_nll", num_iterations=[2], signal_idxs=[1, 1]))
    assert ev["basic"]["signal_idxs"] == [1, 1]
    assert [c for c in df.columns if c.startswith("y_pred_")] == ["y_pred_ret-60_ni2_s1", "y_pred_ret-300_ni2_s1"]


@pytest.mark.parametrize("neutralization", ["mean", None])
def test_a_repeated_ts_and_symbol_row_stops_before_training(neutralization, capsys):
    df = synth.make_long_table(n_ts=300)
    ts = df.index.get_level_values(0)[40]
    df = pd.concat([df, df.loc[[(ts, "BBB")]]]).sort_index(level="ts", sort_remaining=False, kind="stable")
    with pytest.raises(ValueError, match=rf"more than one row of ts {ts} and symbol 'BBB'"):
        run(df, synth.model_params(None, num_iterations=[2], neutralization_method=neutralization))
    assert "train " not in capsys.readouterr().out


SPLIT_NS = pd.Timestamp(synth.SPLIT_DATE).value


def one_symbol(df):
    return df.loc[(slice(None), ["AAA"]), :]


def one_symbol_out_of_sample(df):
    ts = df.index.get_level_values(0)
    return df[(ts <= SPLIT_NS) | (df.index.get_level_values(1) == "BBB")]


def one_symbol_in_sample(df):
    ts = df.index.get_level_values(0)
    return df[(ts > SPLIT_NS) | (df.index.get_level_values(1) == "CCC")]


def no_shared_timestamp(df):
    """AAA on even timestamps, BBB on odd ones: each timestamp holds one symbol."""
    ts = df.index.get_level_values(0)
    even = (ts // synth.STEP_NS) % 2 == 0
    symbol = df.index.get_level_values(1)
    return df[(even & (symbol == "AAA")) | (~even & (symbol == "BBB"))]


ONE = "only support multiple symbols"
METHODS = "only support mean, median, mean_std and median_std"


@pytest.mark.parametrize("spoil, method, shown", [
    (one_symbol, "mean", f"'mean' cannot neutralize the in-sample predictions, whose rows hold 1 symbol: {ONE}"),
    (one_symbol, "median_std", f"'median_std' cannot neutralize the in-sample predictions, whose rows hold 1 "
                               f"symbol: {ONE}"),
    (one_symbol, "foo", f"'foo' in model_params_dict: {METHODS}"),
    (one_symbol_in_sample, "mean", f"'mean' cannot neutralize the in-sample predictions, whose rows hold 1 symbol: "
                                   f"{ONE}"),
    (one_symbol_out_of_sample, "mean", f"'mean' cannot neutralize the out-of-sample predictions, whose rows hold 1 "
                                       f"symbol: {ONE}"),
    # a method the neutralization does not know is named whatever the symbols
    (None, "foo", f"'foo' in model_params_dict: {METHODS}"),
    (None, ["mean"], f"['mean'] in model_params_dict: {METHODS}"),
])
def test_a_neutralization_the_evaluation_cannot_make_stops_before_training(spoil, method, shown, capsys):
    df = synth.make_long_table(n_ts=300, horizons=(60,))
    if spoil:
        df = spoil(df)
    with pytest.raises(ValueError) as e:
        run(df, synth.model_params(None, num_iterations=[2], neutralization_method=method))
    label = "" if "model_params_dict" in shown else "ret-60: "
    assert str(e.value) == label + "neutralization_method " + shown
    assert "train " not in capsys.readouterr().out
    assert not any(c.startswith("y_pred_") for c in df.columns)


def test_a_set_the_neutralization_cannot_take_is_named_with_its_label_column():
    df = synth.make_long_table(n_ts=300)  # ret-60 trains first, then ret-300
    df.loc[(slice(SPLIT_NS + 1, None), ["AAA", "BBB"]), "ret-300"] = np.nan
    with pytest.raises(ValueError, match=rf"^ret-300: .* out-of-sample predictions, whose rows hold 1 symbol: {ONE}$"):
        run(df, synth.model_params(None, num_iterations=[2]))


@pytest.mark.parametrize("spoil, method, num_iterations", [
    (one_symbol, None, [2]),
    (one_symbol, "", [2]),
    (one_symbol, "mean", []),  # nothing is predicted, so nothing is neutralized
    (None, "foo", []),
    (no_shared_timestamp, "mean", [2]),  # a timestamp of one symbol is no failure
    (no_shared_timestamp, "mean_std", [2]),
])
def test_a_neutralization_the_evaluation_never_makes_or_can_make_is_kept(spoil, method, num_iterations):
    df = synth.make_long_table(n_ts=300, horizons=(60,))
    if spoil:
        df = spoil(df)
    ev = run(df, synth.model_params(None, num_iterations=num_iterations, neutralization_method=method))
    assert ev["details"]["ret-60"]["raw_model"].num_trees() == 4
    predicted = [c for c in df.columns if c.startswith("y_pred_")]
    assert len(predicted) == len(num_iterations)


def test_a_neutralization_is_left_to_predictions_of_the_drivers_own(monkeypatch):
    own = rq.model.calculate_predictions

    def unneutralized(raw_model, init_score_dict, X, num_iteration, calculate_signals, neutralization_method):
        return own(raw_model, init_score_dict, X, num_iteration, calculate_signals, None)

    monkeypatch.setattr(rq.model, "calculate_predictions", unneutralized)
    df = one_symbol(synth.make_long_table(n_ts=300, horizons=(60,)))
    run(df, synth.model_params(None, num_iterations=[2], neutralization_method="mean"))
    assert "y_pred_ret-60_ni2_s0" in df.columns


def test_a_decay_column_of_a_later_label_naming_no_multiplier_stops_before_training(capsys):
    df = synth.make_long_table(n_ts=300)  # ret-60 trains first, then ret-300
    df["ret_decay-300"] = df["ret-300"]
    with pytest.raises(ValueError, match=r"^decay column 'ret_decay-300' names no multiplier"):
        run(df, synth.model_params(None, num_iterations=[2]))
    assert "train " not in capsys.readouterr().out


@pytest.mark.parametrize("loss", ["normal_nll", "t_nll"])
def test_zero_label_variance_names_the_label_column_and_the_symbol(loss):
    df = synth.make_long_table(n_ts=300)
    df.loc[(slice(None), "BBB"), "ret-300"] = 0.25  # ret-60 trains first, ret-300 cannot start
    with pytest.raises(ValueError, match=r"^ret-300: symbol 'BBB': .*zero weighted variance"):
        run(df, synth.model_params(loss, num_iterations=[2]))


@pytest.mark.parametrize("key, value, error, shown", [
    ("num_iterations", [2, 1.5], TypeError, "must be an integer, got 1.5"),
    ("num_iterations", [None], TypeError, "must be an integer, got None"),
    ("num_iterations", [True], TypeError, "must be an integer, got True"),
    ("num_iterations", [np.True_], TypeError, "must be an integer, got np.True_"),
    ("num_boost_round", np.True_, TypeError, "must be an integer, got np.True_"),
    ("num_iterations", [np.float32(2.5)], TypeError, "must be an integer, got np.float32(2.5)"),
    ("num_iterations", 2, TypeError,
     f"in model_params_dict must be an ordered collection of iteration counts: {LIST_TAKES}, not int 2"),
    ("num_iterations", [2**32 + 2], ValueError, "must lie from -2147483648 to 2147483647, got 4294967298"),
    ("num_boost_round", 0, ValueError, "must be from 1 to 2147483647, got 0"),
    ("num_boost_round", -4, ValueError, "must be from 1 to 2147483647, got -4"),
    ("num_boost_round", 2**40, ValueError, "must be from 1 to 2147483647, got 1099511627776"),
    ("num_boost_round", 4.5, TypeError, "must be an integer, got 4.5"),
    ("num_boost_round", "4", TypeError, "must be an integer, got '4'"),
    ("log_evaluation_period", 1.5, TypeError, "must be an integer, got 1.5"),
    ("log_evaluation_period", None, TypeError, "must be an integer, got None"),
    ("log_evaluation_period", np.array([20]), TypeError, "must be an integer, got array([20])"),
    ("num_boost_round", np.array([4, 5]), TypeError, "must be an integer, got array([4, 5])"),
])
def test_training_settings_that_are_no_whole_numbers_stop_before_training(key, value, error, shown, capsys):
    df = synth.make_long_table(n_ts=300)
    with pytest.raises(error, match=rf"{key} {re.escape(shown)}$"):
        run(df, synth.model_params(None, **{"num_iterations": [2], key: value}))
    assert "train " not in capsys.readouterr().out
    assert not any(c.startswith("y_pred_") for c in df.columns)


def test_whole_number_settings_of_numpy_types_and_counts_meaning_all_are_kept():
    df = synth.make_long_table(n_ts=300, horizons=(60,))
    params = synth.model_params(None, num_iterations=[np.int64(2), -1], num_boost_round=np.int32(3),
                                log_evaluation_period=-1, signal_idxs=[np.int64(0)])
    ev = run(df, params)
    assert ev["details"]["ret-60"]["raw_model"].num_trees() == 3
    assert [c for c in df.columns if c.startswith("y_pred_")] == ["y_pred_ret-60_ni2_s0", "y_pred_ret-60_ni-1_s0"]


# An empty array or Index of signal indexes is falsy, as None is: every signal of the loss.
@pytest.mark.parametrize("empty", [np.array([], dtype=int), pd.Index([], dtype=int)], ids=["array", "Index"])
def test_empty_signal_indexes_evaluate_every_signal(empty):
    frames = [synth.make_long_table(n_ts=300, horizons=(60,)) for _ in range(2)]
    for df, signal_idxs in zip(frames, (None, empty)):
        run(df, synth.model_params("normal_nll", num_iterations=[2], signal_idxs=signal_idxs))
    assert {"y_pred_ret-60_ni2_s0", "y_pred_ret-60_ni2_s1"} <= set(frames[1].columns)
    pd.testing.assert_frame_equal(frames[1], frames[0])


# A whole float (a settings file's 3.0, a numpy float) counts and names what its integer does:
# the same trees, keys and prediction columns (ni2, not ni2.0).
@pytest.mark.parametrize("whole", [
    {"num_boost_round": 3.0, "log_evaluation_period": 0.0, "num_iterations": [2.0, 0.0], "signal_idxs": [1.0]},
    {"num_boost_round": np.float32(3), "log_evaluation_period": np.float16(0),
     "num_iterations": (np.float64(2), np.float32(0)), "signal_idxs": np.array([1.0])},
], ids=["float", "numpy floats"])
def test_whole_floats_train_as_their_integers_do(whole):
    integers = {"num_boost_round": 3, "log_evaluation_period": 0, "num_iterations": [2, 0], "signal_idxs": [1]}
    frames = [synth.make_long_table(n_ts=300, horizons=(60,)) for _ in range(2)]
    runs = [run(df, synth.model_params("normal_nll", **over)) for df, over in zip(frames, (integers, whole))]
    assert repr(runs[1]["basic"]) == repr(runs[0]["basic"])
    assert runs[1]["details"]["ret-60"]["raw_model"].num_trees() == runs[0]["details"]["ret-60"]["raw_model"].num_trees()
    for part in ("full_features_stats", "metric_over_iterations", "importance"):
        assert repr(runs[1]["details"]["ret-60"][part]) == repr(runs[0]["details"]["ret-60"][part])
    assert "y_pred_ret-60_ni2_s1" in frames[0]
    pd.testing.assert_frame_equal(frames[1], frames[0])


# ---- LightGBM settings that would fail only once a booster is trained ------------------------------

NO_METRIC = (" leaves LightGBM no metric to record, and the evaluation needs the metric history of the built-in "
             "objective: name a metric or leave {} out$")
SQRT = (" squares the booster's raw output, so that its prediction cannot carry the initial score as a sum: "
        "leave {} out$")
FOREST = (" is a random forest, which LightGBM trains without an initial score, and every booster here starts "
          "from one: choose gbdt or dart$")


@pytest.mark.parametrize("loss, given, shown", [
    (None, {"metric": "None"}, "metric 'None'"),
    (None, {"metric": "none"}, "metric 'none'"),
    (None, {"metric": "null"}, "metric 'null'"),
    (None, {"metric": "NA"}, "metric 'NA'"),
    (None, {"metric": "custom"}, "metric 'custom'"),
    (None, {"metric": ["None"]}, "metric ['None']"),
    (None, {"metric": ["None", ""]}, "metric ['None', '']"),
    (None, {"metric": ","}, "metric ','"),
    (None, {"metrics": "None"}, "metrics 'None'"),
    (None, {"metric_types": ("na",)}, "metric_types ('na',)"),
    (None, {"metric": None, "metrics": "None"}, "metrics 'None'"),
    (None, {"metrics": "None", "metric_types": "l2"}, "metrics 'None'"),
    (None, {"boosting": "rf"}, "boosting 'rf'"),
    (None, {"boosting": "RF"}, "boosting 'RF'"),
    (None, {"boosting_type": "random_forest"}, "boosting_type 'random_forest'"),
    (None, {"boost": "rf", "boosting_type": "gbdt"}, "boost 'rf'"),
    ("normal_nll", {"boosting": "rf"}, "boosting 'rf'"),
    (None, {"reg_sqrt": True}, "reg_sqrt True"),
    (None, {"reg_sqrt": "+"}, "reg_sqrt '+'"),
])
def test_lightgbm_settings_the_run_cannot_use_stop_before_training(loss, given, shown, capsys):
    df = synth.make_long_table(n_ts=300)
    params = synth.model_params(loss, num_iterations=[2])
    params["training_sub_params"].update(given)
    key = shown.split(" ")[0]
    rest = FOREST if key.startswith("boost") else (SQRT if "sqrt" in key else NO_METRIC).format(re.escape(key))
    with pytest.raises(ValueError, match="^" + re.escape(shown) + rest):
        run(df, params)
    assert "train " not in capsys.readouterr().out
    assert not any(c.startswith("y_pred_") for c in df.columns)


@pytest.mark.parametrize("loss, given, recorded", [
    (None, {"metric": ""}, ["l2"]),  # an empty metric is the objective's own
    (None, {"metric": []}, ["l2"]),
    (None, {"metric": None}, ["l2"]),
    (None, {"metric": ["l1", "None"]}, ["l1"]),
    (None, {"metric": "l1 none"}, ["l1"]),
    (None, {"metric": "none l2"}, ["l2"]),  # a blank parts two names, as a comma does
    (None, {"metric": "l1", "metrics": "None"}, ["l1"]),
    ("normal_nll", {"metric": "None"}, ["normal_nll"]),  # a custom loss records its own metric
    (None, {"boosting": "dart"}, ["l2"]),
    (None, {"boost": "gbdt", "boosting_type": "rf"}, ["l2"]),
    (None, {"reg_sqrt": False}, ["l2"]),
    ("normal_nll", {"reg_sqrt": True}, ["normal_nll"]),  # no built-in objective to take its square root
])
def test_lightgbm_settings_that_leave_a_metric_history_are_kept(loss, given, recorded):
    params = synth.model_params(loss, num_iterations=[2])
    params["training_sub_params"].update(given)
    ev = run(synth.make_long_table(n_ts=300), params)
    assert set(recorded) <= set(ev["details"]["ret-60"]["metric_over_iterations"]["train"])


def test_a_metric_lightgbm_does_not_know_stops_the_run_naming_the_setting():
    params = synth.model_params(None, num_iterations=[2])
    params["training_sub_params"]["metric"] = "l3"
    with pytest.raises(ValueError, match=re.escape("metric in training_sub_params is 'l3': LightGBM knows no metric of "
                                                   "that name, and the evaluation needs the metric history: name a "
                                                   "metric LightGBM knows")):
        run(synth.make_long_table(n_ts=300), params)


# ---- what fails for one label column fails before the first booster -------------------------------

def all_positive(df):
    df["ret-300"] = df["ret-300"].abs() + 0.1


def too_large(df):
    df["ret-300"] *= 1e200


def decay_text(df):
    df["ret_decay-300,0.5"] = df["ret_decay-300,0.5"].astype(object)
    df.iloc[7, df.columns.get_loc("ret_decay-300,0.5")] = "n/a"


def constant(df):
    df["ret-300"] = 0.1


@pytest.mark.parametrize("spoil, loss, sign_balanced, message", [
    (all_positive, None, True, r"^ret-300: sign-balanced weights are undefined"),
    (too_large, "normal_nll", False, r"^ret-300: the initial score of AAA is inf"),
    (decay_text, None, False, r"^ret_decay-300,0.5: could not convert string to float: 'n/a'"),
    (constant, "t_nll", False, r"^ret-300: symbol 'AAA': t_nll initial score: .*zero weighted variance"),
])
def test_a_label_column_that_cannot_train_stops_the_run_before_any_booster(spoil, loss, sign_balanced, message,
                                                                          capsys):
    df = synth.make_long_table(n_ts=300)  # ret-60 trains first, ret-300 second
    spoil(df)
    params = synth.model_params(loss, num_iterations=[2])
    params["weight_sub_params"]["is_sign_balanced"] = sign_balanced
    with pytest.raises(ValueError, match=message):
        run(df, params)
    assert "train " not in capsys.readouterr().out
    assert not any(c.startswith("y_pred_") for c in df.columns)


@pytest.mark.parametrize("value", [5.0, 0.1, 123.456])
@pytest.mark.parametrize("shared", [True, False])
def test_a_constant_label_has_no_variance_for_the_likelihood_losses(value, shared):
    df = synth.make_long_table(n_ts=300)
    df["ret-300"] = value
    symbol = "" if shared else "symbol 'AAA': "
    with pytest.raises(ValueError, match=rf"^ret-300: {symbol}normal_nll initial score: .*zero weighted variance"):
        run(df, synth.model_params("normal_nll", shared=shared, num_iterations=[2]))


def test_a_label_constant_within_each_symbol_has_variance_only_when_the_initial_score_is_shared():
    df = synth.make_long_table(n_ts=300)
    for k, symbol in enumerate(["AAA", "BBB", "CCC"]):
        df.loc[(slice(None), symbol), "ret-300"] = 0.1 * (k + 1)
    with pytest.raises(ValueError, match=r"^ret-300: symbol 'AAA': .*zero weighted variance"):
        run(df, synth.model_params("normal_nll", num_iterations=[2]))
    ev = run(df, synth.model_params("normal_nll", shared=True, num_iterations=[2]))
    assert math.isfinite(ev["details"]["ret-300"]["init_score"]["overall"][1])


def test_a_split_date_read_as_nanoseconds_is_named_with_its_instant(capsys):
    with pytest.raises(ValueError, match=re.escape(
            "no in-sample row carries ret-60: nothing to train on (sample_split_date 20240103 is read as "
            "1970-01-01 00:00:00.020240103)")):
        run(synth.make_long_table(n_ts=300), synth.model_params(None, sample_split_date=20240103))
    assert "train " not in capsys.readouterr().out


# ---- the rules of the long table ------------------------------------------------------------------

INDEXED = ("full_features_df must be indexed by (ts, symbol), ts as int64 nanoseconds since the epoch, as the "
           "dataset run returns it; ")
T0, T1 = synth.START_NS + synth.STEP_NS, synth.START_NS + 2 * synth.STEP_NS


def second_time_first(df):
    return df.iloc[np.r_[3:6, 0:3, 6:len(df)]]


def levels_swapped(df):
    return df.swaplevel().sort_index()


def levels_swapped_unnamed(df):
    return df.swaplevel().rename_axis([None, None])


def datetime_ts(df):
    return df.set_axis(df.index.set_levels(pd.to_datetime(df.index.levels[0]), level=0))


def text_ts(df):
    return df.set_axis(df.index.set_levels(df.index.levels[0].astype(str), level=0))


def one_level(df):
    return df.droplevel("symbol")


def missing_ts(df):
    ts = df.index.get_level_values(0).astype(float).to_numpy()
    ts[4] = np.nan
    return df.set_axis(pd.MultiIndex.from_arrays([ts, df.index.get_level_values(1)], names=["ts", "symbol"]))


@pytest.mark.parametrize("spoil, listed, message", [
    (second_time_first, None, f"full_features_df's rows must be sorted by ts (index level 0), as the dataset run "
                              f"returns them: row 3 (ts {T0}, symbol 'AAA') comes after ts {T1}; sort it with "
                              "sort_index()"),
    (levels_swapped, None, INDEXED + "its levels are in the other order (symbol, ts)"),
    (levels_swapped_unnamed, None, INDEXED + "its levels are in the other order (level 0 holds 'AAA')"),
    (datetime_ts, None, INDEXED + "its ts level holds datetime64 values (Timestamp('2024-01-01 00:10:00')): give "
                                  "them as int64 nanoseconds"),
    (text_ts, None, INDEXED + f"its ts level holds string values such as '{T0}'"),
    (one_level, None, INDEXED + "its index has 1 level"),
    (missing_ts, None, "full_features_df has a row without its ts (row 4, symbol 'BBB'): every row needs its time"),
    (None, ["20240102", "20240103"], "full_features_df has labelled in-sample rows of 20240101, a date DATES does "
                                     "not list (DATES lists 2 dates, from '20240102' to '20240103'): training "
                                     "weighs each such row by the weight of its date among DATES"),
], ids=["unsorted", "levels_swapped", "levels_swapped_unnamed", "datetime_ts", "text_ts", "one_level", "missing_ts",
        "dates_missed"])
def test_a_table_that_breaks_a_rule_of_the_long_table_is_named_with_it_before_training(spoil, listed, message,
                                                                                       restore_constants, capsys):
    df = synth.make_long_table(n_ts=300)
    if spoil:
        df = spoil(df)
    if listed:
        restore_constants.DATES = listed
    with pytest.raises(ValueError) as e:
        run(df, synth.model_params(None, num_iterations=[2]))
    assert str(e.value) == message
    assert "train " not in capsys.readouterr().out


def symbols_unsorted_within_ts(df):
    return df.sort_index(ascending=[True, False])


def float_ts(df):
    return df.set_axis(df.index.set_levels(df.index.levels[0].astype(float), level=0))


@pytest.mark.parametrize("spoil, listed", [
    (symbols_unsorted_within_ts, None),
    (float_ts, None),
    (None, ["20240101"]),  # only the in-sample rows are weighed by their date
])
def test_tables_the_training_reads_alike_are_kept(spoil, listed, restore_constants):
    df = synth.make_long_table(n_ts=300, horizons=(60,))
    want = run(df.copy(), synth.model_params(None, num_iterations=[2]))
    if spoil:
        df = spoil(df)
    if listed:
        restore_constants.DATES = listed
    got = run(df, synth.model_params(None, num_iterations=[2]))
    assert got["details"]["ret-60"]["raw_model"].model_to_string() == \
        want["details"]["ret-60"]["raw_model"].model_to_string()


def test_a_weight_of_the_drivers_own_needs_no_dates(restore_constants, monkeypatch):
    restore_constants.DATES = []
    monkeypatch.setattr(rq.weight, "setup_weight", lambda params: lambda y, ts, symbol: np.ones(len(y)))
    ev = run(synth.make_long_table(n_ts=300, horizons=(60,)), synth.model_params(None, num_iterations=[2]))
    assert ev["details"]["ret-60"]["raw_model"].num_trees() == 4


# ---- the feature columns ----------------------------------------------------------------------------

def no_feature_column(df):
    return df.drop(columns=[c for c in df.columns if "|" in c])


def features_all_nan(df):
    df[[c for c in df.columns if "|" in c]] = np.nan
    return df


def features_only_out_of_sample(df):
    in_sample = df.index.get_level_values("ts") <= pd.Timestamp(synth.SPLIT_DATE).value
    df.loc[in_sample, [c for c in df.columns if "|" in c]] = np.nan
    return df


def feature_name_not_utf8(df):
    # a name os.fsdecode makes of a file name's undecodable byte
    return df.rename(columns={"f|x1": "f|x\udcff"})


# 144 ten-minute rows of the in-sample day 20240101, for each of 3 symbols
NO_NUMBER = ("full_features_df has no feature column that holds a number in the in-sample rows of ret-60: each of "
             "its 3 feature columns (those whose names hold '|') is NaN in all 432 of them, so the booster has "
             "nothing to learn from")


@pytest.mark.parametrize("dumping", [False, True])
@pytest.mark.parametrize("spoil, message", [
    (no_feature_column, "full_features_df has no feature column, so a booster has nothing to learn from: a feature "
                        "column is one whose name holds '|' (time|day_of_week), and none of the names of its 4 "
                        "columns does"),
    (features_all_nan, NO_NUMBER),
    (features_only_out_of_sample, NO_NUMBER),
    (feature_name_not_utf8, "full_features_df's feature column 'f|x\\udcff' is named with text that is not UTF-8, "
                            "and LightGBM takes feature names as UTF-8: rename the column"),
])
def test_feature_columns_a_booster_cannot_learn_from_stop_the_run_before_lightgbm(spoil, message, dumping, tmp_path,
                                                                                 capsys):
    dump = tmp_path / "m" / "dump"
    dump.mkdir(parents=True)
    df = spoil(synth.make_long_table(n_ts=300, horizons=(60,)))
    with pytest.raises(ValueError) as e:
        rq.model.run_model(str(tmp_path), "m", dumping, df, synth.model_params(None, num_iterations=[2]))
    assert str(e.value) == message
    assert "run ret-60 model" not in capsys.readouterr().out
    assert list(dump.iterdir()) == []


# ---- a metric the loss cannot record --------------------------------------------------------------

TWO_OUTPUTS = (" in training_sub_params: {0} gives two outputs, which no metric of LightGBM measures, and records its "
               "own metrics, {0} and l2: leave {1} out, or give one of None, none, null, na and custom")


@pytest.mark.parametrize("loss, given, message", [
    ("normal_nll", {"metric": "l2"}, "metric 'l2'" + TWO_OUTPUTS.format("normal_nll", "metric")),
    ("t_nll", {"metric": "mae"}, "metric 'mae'" + TWO_OUTPUTS.format("t_nll", "metric")),
    ("normal_nll", {"metric": "l3"}, "metric 'l3'" + TWO_OUTPUTS.format("normal_nll", "metric")),
    ("t_nll", {"metrics": ["multi_logloss"]}, "metrics ['multi_logloss']" + TWO_OUTPUTS.format("t_nll", "metrics")),
    ("normal_nll", {"metric": "None,l1"}, "metric 'None,l1'" + TWO_OUTPUTS.format("normal_nll", "metric")),
    ("pnl", {"metric": "mse"}, "metric 'mse' in training_sub_params: pnl records l2 itself, and LightGBM's 'mse' "
                               "beside it would mix two histories under one name: leave it out"),
    ("soft_pnl", {"metric": ["l1", "l2"]}, "metric ['l1', 'l2'] in training_sub_params: soft_pnl records l2 itself"),
    (None, {"metric": "multi_error"}, "metric 'multi_error' in training_sub_params: 'multi_error' measures the class "
                                      "scores of a model of several outputs, and this loss gives one: name a metric "
                                      "of one output, or leave metric out"),
    ("pnl", {"metric": "multiclass"}, "metric 'multiclass' in training_sub_params: 'multiclass' measures the class "),
])
def test_a_metric_the_loss_cannot_record_stops_before_training(loss, given, message, capsys):
    df = synth.make_long_table(n_ts=300)
    params = synth.model_params(loss, num_iterations=[2])
    params["training_sub_params"].update(given)
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        run(df, params)
    assert "train " not in capsys.readouterr().out
    assert not any(c.startswith("y_pred_") for c in df.columns)


@pytest.mark.parametrize("loss, given, recorded", [
    ("normal_nll", {"metric": ""}, {"normal_nll", "l2"}),
    ("t_nll", {"metric": ["None"]}, {"t_nll", "l2"}),
    ("pnl", {"metric": "mae"}, {"pnl", "l2", "l1"}),  # a metric of one output beside a loss of one output
    (None, {"metric": "l1"}, {"l1"}),
])
def test_a_metric_the_loss_can_record_is_handed_to_lightgbm(loss, given, recorded):
    params = synth.model_params(loss, num_iterations=[2])
    params["training_sub_params"].update(given)
    ev = run(synth.make_long_table(n_ts=300), params)
    history = ev["details"]["ret-60"]["metric_over_iterations"]["train"]
    assert set(history) == recorded
    assert len({len(values) for values in history.values()}) == 1  # one value per round in each


# ---- a table with no varying feature ---------------------------------------------------------------

def constant_features(df, with_nan=False):
    for column in ("f|x0", "f|x1", "f|x2"):
        df[column] = 1.0
        if with_nan:
            df.loc[df.index[::3], column] = np.nan
    return df


@pytest.mark.parametrize("loss", [None, "normal_nll"])
def test_features_of_one_number_each_stop_before_training(loss, capsys):
    df = constant_features(synth.make_long_table(n_ts=300, horizons=(60,)))
    with pytest.raises(ValueError, match=re.escape(
            "full_features_df has no feature column that varies in the in-sample rows of ret-60: each of its 3 "
            "feature columns (those whose names hold '|') holds one number in all ")):
        run(df, synth.model_params(loss, num_iterations=[2]))
    assert "train " not in capsys.readouterr().out


@pytest.mark.parametrize("loss", [None, "normal_nll"])
def test_a_feature_of_one_number_and_nan_is_kept(loss):
    # LightGBM splits NaN from the number, so such a column has something to learn from
    df = constant_features(synth.make_long_table(n_ts=300, horizons=(60,)), with_nan=True)
    ev = run(df, synth.model_params(loss, num_iterations=[2]))
    assert ev["details"]["ret-60"]["raw_model"].num_trees() > 0


def varying_on(df, rows, value):
    """Features of one number each but on the first `rows` labelled in-sample rows of ret-60."""
    in_sample = (df.index.get_level_values("ts") < pd.Timestamp(synth.SPLIT_DATE).value) & df["ret-60"].notna()
    for column in ("f|x0", "f|x1", "f|x2"):
        df[column] = 1.0
        df.loc[df.index[in_sample][:rows], column] = value
    return df


# LightGBM leaves out, before it trains, a feature that no split can leave min_data_in_leaf rows
# on each side of (feature_pre_filter, on by default), NaN counting as a value of its own; it
# reads the features as the X scaler left them, here unclipped unless a case clips them
TOO_FEW = ("varies on too few of all \\d+ of them to leave {} on each side of a split \\(min_data_in_leaf in "
           "training_sub_params\\), and LightGBM leaves such a column out \\(feature_pre_filter\\)")
ONE_NUMBER = "holds one number in all \\d+ of them"
MIN_DATA_5 = {"min_data_in_leaf": None, "min_data": 5}


@pytest.mark.parametrize("rows, value, training, X_limits, refused", [
    (1, 2.0, {}, {}, ("", TOO_FEW.format(20))),
    (19, 2.0, {}, {}, ("", TOO_FEW.format(20))),
    (19, np.nan, {}, {}, ("", TOO_FEW.format(20))),
    (4, 2.0, MIN_DATA_5, {}, ("", TOO_FEW.format(5))),
    (40, 2.0, {}, {"vlimits": (0.0, 1.0), "qlimits": None}, (" once scaled \\(X_scaler_sub_params\\)", ONE_NUMBER)),
    (20, 2.0, {}, {}, None),
    (20, np.nan, {}, {}, None),
    (1, 2.0, {"feature_pre_filter": False}, {}, None),
    (5, 2.0, MIN_DATA_5, {}, None),
])
def test_features_that_vary_on_too_few_rows_for_lightgbm_stop_before_training(rows, value, training, X_limits,
                                                                                refused, capsys):
    df = varying_on(synth.make_long_table(n_ts=300, horizons=(60,)), rows, value)
    params = synth.model_params("normal_nll", num_iterations=[2])
    params["X_scaler_sub_params"].update({"qlimits": (0.0, 1.0)}, **X_limits)
    for key, setting in training.items():
        if setting is None:
            del params["training_sub_params"][key]
        else:
            params["training_sub_params"][key] = setting
    if refused is None:  # LightGBM keeps the columns: the run trains on them
        assert run(df, params)["details"]["ret-60"]["raw_model"].num_trees() > 0
        return
    with pytest.raises(ValueError) as stopped:
        run(df, params)
    scaled, held = refused
    assert re.fullmatch("full_features_df has no feature column that varies in the in-sample rows of ret-60" + scaled +
                        ": each of its 3 feature columns \\(those whose names hold '\\|'\\) " + held +
                        ", so the booster has nothing to learn from", str(stopped.value))
    assert "\ntrain " not in capsys.readouterr().out


# ---- signal_idxs is a list --------------------------------------------------------------------------

@pytest.mark.parametrize("signal_idxs, shown", [
    ({0, 1}, "set {0, 1}"), (1, "int 1"), ("1", "str '1'"), ({1: 1}, "dict {1: 1}"),
])
def test_signal_idxs_that_is_no_list_is_refused_naming_its_type(signal_idxs, shown, capsys):
    message = f"signal_idxs in model_params_dict must be an ordered collection of signal indexes: {LIST_TAKES}, " \
              f"not {shown}"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        run(synth.make_long_table(n_ts=300), synth.model_params("normal_nll", num_iterations=[2],
                                                                signal_idxs=signal_idxs))
    assert "train " not in capsys.readouterr().out


@pytest.mark.parametrize("signal_idxs, used", [([1], [1]), ((1,), [1]), (np.array([1]), [1]), (None, [0, 1]),
                                               ([], [0, 1]), (range(1, 2), [1]), (pd.Index([1]), [1])])
def test_signal_idxs_as_a_list_or_none_is_taken(signal_idxs, used):
    ev = run(synth.make_long_table(n_ts=300), synth.model_params("normal_nll", num_iterations=[2],
                                                                 signal_idxs=signal_idxs))
    assert ev["basic"]["signal_idxs"] == used
