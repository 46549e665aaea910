"""A run of nothing is refused before it starts: a dataset run without dates (a misspelt key of
set_constants leaves DATES empty), before any worker, progress line or output, naming what the
caller set that no step reads; and a training run on a table without rows or without a label
column, before anything is written into the model folder."""
import contextlib
import multiprocessing
import threading

import pytest

import ravelquist._ext as rq
from support import long_table
from support.pipeline_params import run_params

HOW_TO_SET = 'rq.tools.set_constants({"DATES": ["20240101", "20240102"]})'


def never_called(*args):
    raise AssertionError("a run without dates ran a task")


def never_initialized():
    raise AssertionError("a run without dates started a worker")


@pytest.mark.parametrize("constants, added", [
    ({"DATE": ["20240101", "20240102"]}, "'DATE', an attribute no step reads"),  # one letter short
    ({}, None),
    ({"DATE": ["20240101"], "DAYS": ["20240102"]}, "'DATE' and 'DAYS', attributes no step reads"),
])
def test_a_run_without_dates_is_refused_before_any_worker_starts(tmp_path, restore_constants, capsys, constants,
                                                                 added):
    restore_constants.DATES = []
    with pytest.warns(UserWarning, match=added) if added else contextlib.nullcontext():
        rq.tools.set_constants(constants)
    params = run_params({"data_dir": str(tmp_path), "trade_symbols": ["AAA"]})
    threads, children = set(threading.enumerate()), set(multiprocessing.active_children())
    with pytest.raises(ValueError) as refused:
        rq.parallel.prepare_full_features_df(never_initialized, never_called, *params, 2)
    message = str(refused.value)
    assert message.startswith("DATES is empty, so the dataset run has no date to build")
    assert HOW_TO_SET in message
    if added:
        assert message.endswith("; Constants also holds " + added)
    else:
        assert "Constants also holds" not in message
    # no progress line, no progress thread, no process manager
    assert capsys.readouterr() == ("", "")
    assert set(threading.enumerate()) <= threads
    assert set(multiprocessing.active_children()) <= children


def no_label_column(df):
    return df.drop(columns=[c for c in df.columns if c.startswith("ret")])


def decay_columns_only(df):
    # a decay copy is no label of its own
    return df.drop(columns=[c for c in df.columns if c.startswith("ret-")])


@pytest.mark.parametrize("spoil, message", [
    (no_label_column, "full_features_df has no label column, so there is nothing to train: a label column is named "
                      "ret-<horizon> (ret-60), and none of its 4 columns is"),
    (decay_columns_only, "full_features_df has no label column, so there is nothing to train: a label column is "
                         "named ret-<horizon> (ret-60), and none of its 6 columns is"),
    (lambda df: df.iloc[:0], "full_features_df is empty: it has no rows to train on"),
    (lambda df: df.iloc[:0, :0], "full_features_df is empty: it has no rows to train on"),
])
def test_a_table_that_gives_training_nothing_is_refused_before_anything_is_written(long_table_dates, tmp_path,
                                                                                   capsys, spoil, message):
    dump = tmp_path / "m" / "dump"
    dump.mkdir(parents=True)
    df = spoil(long_table.make_long_table(n_ts=60))
    with pytest.raises(ValueError) as refused:
        rq.model.run_model(str(tmp_path), "m", True, df, long_table.model_params(None, num_iterations=[2]))
    assert str(refused.value) == message
    assert sorted(tmp_path.rglob("*")) == [tmp_path / "m", dump]
    assert capsys.readouterr().out == ""
