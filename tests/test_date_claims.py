"""Which date each task of a run with several workers computes: each worker walks consecutive
dates, whose day files it keeps parsed for the next, and the run's tables, records and their
order are those of one job, whatever ran where."""
import collections
import functools
import os
import pathlib
import random
import sys
import threading
import types

import joblib
import pandas as pd
import pytest

import ravelquist._ext as rq

from support.pipeline_params import run_params

P = rq.parallel
STANDIN_DIR = str(pathlib.Path(__file__).resolve().parents[1] / "standin")


# --- the rule -------------------------------------------------------------------------------------

def claims_of(dates, workers):
    """The claims of a run, kept in this process: a plain list and lock for the manager's."""
    return rq._date_claims(types.SimpleNamespace(list=list, Lock=threading.Lock), dates, workers)


def walks(n_dates, workers, starts):
    """The date positions each worker computed, in order, when the run's tasks (dispatched in DATES
    order) start in the workers named by `starts`, one letter a task."""
    dates = [f"d{k}" for k in range(n_dates)]
    claims = claims_of(dates, workers)
    walked = collections.defaultdict(list)
    for task, worker in enumerate(starts):
        walked[worker].append(dates.index(rq._claim_date(claims, dates[task], worker)))
    claimed = sorted(p for walk in walked.values() for p in walk)
    assert claimed == list(range(n_dates)), "each date claimed exactly once"
    return dict(walked)


@pytest.mark.parametrize("n_dates, workers, starts, want", [
    # workers of one speed walk their own blocks, the larger blocks first
    (6, 2, "ABABAB", {"A": [0, 1, 2], "B": [3, 4, 5]}),
    (7, 3, "ABCABCA", {"A": [0, 1, 2], "B": [3, 4], "C": [5, 6]}),
    (2, 2, "BA", {"B": [0], "A": [1]}),
    # a worker whose block is used up takes the upper half (rounded up) of the largest one left;
    # the worker it takes from goes on below it
    (8, 2, "ABAAAABB", {"A": [0, 1, 2, 3, 6], "B": [4, 5, 7]}),
    (12, 2, "ABAAAAABABBB", {"A": [0, 1, 2, 3, 4, 5, 10], "B": [6, 7, 8, 9, 11]}),
    # a block whose worker never starts is taken whole, in order
    (6, 3, "AAAAAA", {"A": [0, 1, 2, 3, 4, 5]}),
    # a worker that starts once its block was taken takes half of what is left
    (6, 2, "AAAABA", {"A": [0, 1, 2, 3, 4], "B": [5]}),
    # more workers than blocks (a backend's own count, a worker replaced): the newcomer takes half
    # of the largest block
    (6, 2, "ABCABC", {"A": [0, 1], "B": [3, 4], "C": [2, 5]}),
    (1, 1, "A", {"A": [0]}),
])
def test_each_worker_walks_consecutive_dates_and_a_used_up_one_takes_half_of_the_largest(n_dates, workers, starts,
                                                                                         want):
    assert walks(n_dates, workers, starts) == want


# a run starts no more workers than dates
@pytest.mark.parametrize("n_dates, workers", [(n, w) for n in range(1, 13) for w in range(1, 6) if w <= n])
def test_workers_of_one_speed_never_leave_their_walk(n_dates, workers):
    names = "ABCDE"[:workers]
    for walk in walks(n_dates, workers, (names * n_dates)[:n_dates]).values():
        assert walk == list(range(walk[0], walk[0] + len(walk)))


@pytest.mark.parametrize("seed", range(20))
def test_any_finishing_order_claims_each_date_once_with_few_breaks(seed):
    """Workers of random speeds: each date once, and a walk breaks only where its worker took
    more dates, at most a few times a worker."""
    rng = random.Random(seed)
    n_dates, workers = rng.randint(5, 60), rng.randint(2, 6)
    speed = {w: rng.uniform(0.2, 5.0) for w in "ABCDEF"[:workers]}
    free_at = {w: rng.uniform(0, 2) for w in speed}
    starts = []
    for _ in range(n_dates):
        worker = min(free_at, key=free_at.get)
        starts.append(worker)
        free_at[worker] += speed[worker] * rng.uniform(0.8, 1.2)
    for walk in walks(n_dates, workers, starts).values():
        breaks = sum(1 for a, b in zip(walk, walk[1:]) if b != a + 1)
        assert breaks <= 2 * n_dates.bit_length()


def test_a_task_run_again_computes_the_date_it_claimed_before():
    # a backend that runs a task again once its worker died (dask) gets the same date for it
    dates = ["d0", "d1", "d2", "d3"]
    claims = claims_of(dates, 2)
    assert [rq._claim_date(claims, d, w) for d, w in [("d0", "A"), ("d1", "B")]] == ["d0", "d2"]
    assert rq._claim_date(claims, "d1", "A") == "d2"
    assert [rq._claim_date(claims, d, w) for d, w in [("d2", "A"), ("d3", "A")]] == ["d1", "d3"]


# --- real runs --------------------------------------------------------------------------------------

def init_worker(constants):
    if STANDIN_DIR not in sys.path:
        sys.path.insert(0, STANDIN_DIR)
    rq.tools.set_constants(constants)


@pytest.fixture(scope="module")
def market(generated_market):
    """Seven days of 4 symbols, a delisted symbol and a missing day file among them: five run
    dates, each read with a day before and after."""
    return generated_market(symbols=4, days=7, seed=31, delisted=True, missing_day=True)


def run(info, n_jobs):
    dates = info["dates"][1:-1]
    init = functools.partial(init_worker, {"DATES": dates})
    return P.prepare_full_features_df(init, P.prepare_daily_full_features_df, *run_params(info), n_jobs)


@pytest.fixture(scope="module")
def one_job(market):
    saved = list(rq.tools.Constants.DATES)
    rq.tools.Constants.DATES = market["dates"][1:-1]
    if STANDIN_DIR not in sys.path:
        sys.path.insert(0, STANDIN_DIR)
    try:
        return run(market, 1)
    finally:
        rq.tools.Constants.DATES = saved


def assert_same_run(got, want, dates):
    for i in (0, 1):
        pd.testing.assert_frame_equal(got[i], want[i], check_exact=True)
    assert got[2].to_dict() == want[2].to_dict()
    assert got[3] == want[3] and list(got[3]) == list(want[3])
    assert all(list(got[3][d]) == list(want[3][d]) for d in want[3])
    assert list(got[4]) == ["overall"] + dates == list(want[4])
    assert all(list(got[4][d]) == list(want[4][d]) for d in dates)


@pytest.mark.parametrize("backend, n_jobs", [(None, 2), (None, 3), ("threading", 2), ("multiprocessing", 2)])
def test_a_run_with_several_workers_gives_the_tables_and_records_of_one_job(market, one_job, restore_constants,
                                                                              backend, n_jobs):
    dates = market["dates"][1:-1]
    restore_constants.DATES = dates
    with joblib.parallel_config(backend=backend) if backend else joblib.parallel_config():
        got = run(market, n_jobs)
    assert len(got[0]) > 0 and got[3]
    assert_same_run(got, one_job, dates)
    pids = {got[4][d]["pid"] for d in dates}
    assert pids == {os.getpid()} if backend == "threading" else 1 <= len(pids) <= n_jobs and os.getpid() not in pids
