"""A date's task that fails in a worker of a dataset run on two workers: the caller learns which
date and why, in the library's words or the task's own, and nothing is printed beside it."""
import os
import signal
import threading
import time

import pandas as pd
import pytest
from joblib.externals.loky.process_executor import TerminatedWorkerError

import ravelquist._ext as rq

P = rq.parallel
DATES = ["20240102", "20240103"]
FAILING = "20240103"


def other_date_done(task_runs):
    """Waits until the other date's task has ended, so that one date alone is at work."""
    while any(task_runs[d]["end_time"] is None for d in DATES if d != FAILING):
        time.sleep(0.02)


def fine(date, task_runs, lock, event):
    P.update_task_runs_before_running(date, task_runs, lock)
    P.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    frame = pd.DataFrame({"x": [1.0]}, index=pd.Index([date], name="date"))
    return frame, frame, "plan", {}


class HoldsALock(Exception):
    """An error carrying what cannot be pickled, as one carrying a connection does."""

    def __init__(self, message):
        super().__init__(message)
        self.lock = threading.Lock()


def killed_before_marking(date, data, feature, ret, sampler, task_runs, lock, event):
    """A caller's own task that dies before it marks its date started."""
    if date == FAILING:
        other_date_done(task_runs)
        os.kill(os.getpid(), signal.SIGKILL)
    return fine(date, task_runs, lock, event)


def killed_once_marked(date, data, feature, ret, sampler, task_runs, lock, event):
    """A caller's own task that marks its date started, as the library's does, and dies."""
    if date == FAILING:
        P.update_task_runs_before_running(date, task_runs, lock)
        other_date_done(task_runs)
        os.kill(os.getpid(), signal.SIGKILL)
    return fine(date, task_runs, lock, event)


def raises_what_cannot_cross(date, data, feature, ret, sampler, task_runs, lock, event):
    if date == FAILING:
        raise HoldsALock("the feed's connection dropped")
    return fine(date, task_runs, lock, event)


def raises_plainly(date, data, feature, ret, sampler, task_runs, lock, event):
    if date == FAILING:
        raise ValueError("a plain failure")
    return fine(date, task_runs, lock, event)


def run(task):
    rq.tools.set_constants({"DATES": DATES})
    return P.prepare_full_features_df(None, task, {}, {}, {}, {}, 2)


@pytest.mark.parametrize("task", [killed_before_marking, killed_once_marked])
def test_a_killed_worker_is_named_with_the_date_it_was_given(restore_constants, task):
    with pytest.raises(TerminatedWorkerError) as caught:
        run(task)
    assert str(caught.value).startswith(
        f"a worker process of the dataset run was killed (SIGKILL) while the run's workers computed {FAILING}; the "
        "system kills a process so when memory runs short, though another process may have sent the signal."), \
        str(caught.value)


def test_an_error_that_cannot_be_pickled_is_named_with_its_date_and_traceback(restore_constants, capfd):
    with pytest.raises(RuntimeError) as caught:
        run(raises_what_cannot_cross)
    message = str(caught.value)
    assert message.startswith(
        f"the task of {FAILING} raised HoldsALock: the feed's connection dropped, an error that cannot be handed back "
        "from its worker (TypeError: cannot pickle '_thread.lock' object); its traceback in the worker:\n"
        "Traceback (most recent call last):\n"), message
    assert "in raises_what_cannot_cross" in message and message.rstrip().endswith(
        "HoldsALock: the feed's connection dropped"), message
    assert "Traceback" not in capfd.readouterr().err


def test_an_error_that_crosses_comes_back_as_itself(restore_constants):
    with pytest.raises(ValueError, match="^a plain failure$"):
        run(raises_plainly)


def test_workers_whose_initializer_sets_no_dates_are_told_to_set_them(generated_market, restore_constants):
    from support.pipeline_params import run_params
    market = generated_market(symbols=2, days=4, seed=7)
    rq.tools.set_constants({"DATES": market["dates"][1:-1]})
    with pytest.raises(KeyError, match=r"DATES holds no \"\d{8}\" in this process \(0 dates\), .* the initializer "
                                       r"given must set the DATES of the run"):
        P.prepare_full_features_df(None, P.prepare_daily_full_features_df, *run_params(market), 2)


class Unpicklable:
    """A result that cannot be pickled, whatever it holds."""

    def __reduce__(self):
        raise ValueError("a handle of this process only")


def returns_a_lock(date, data, feature, ret, sampler, task_runs, lock, event):
    return {"lock": threading.Lock()} if date == FAILING else fine(date, task_runs, lock, event)


def returns_the_unpicklable(date, data, feature, ret, sampler, task_runs, lock, event):
    return Unpicklable() if date == FAILING else fine(date, task_runs, lock, event)


@pytest.mark.parametrize("task, kind, why", [
    (returns_a_lock, "dict", "TypeError: cannot pickle '_thread.lock' object"),
    (returns_the_unpicklable, "Unpicklable", "ValueError: a handle of this process only"),
])
def test_a_result_that_cannot_be_handed_back_is_named_with_its_date_and_type(restore_constants, capfd, task, kind,
                                                                            why):
    with pytest.raises(RuntimeError) as caught:
        run(task)
    assert (str(caught.value), capfd.readouterr().err.count("Traceback")) == (
        f"the task of {FAILING} returned {kind}, which cannot be handed back from its worker ({why})", 0)
