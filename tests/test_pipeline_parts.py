"""A run in parts of dates, as a script's loop runs it: each part with its own DATES and its own
initializer, over the workers the script keeps between the parts. Each part gives the tables it
gives alone in a new process, and a kept worker gives back what it holds for its next dates once
it has been idle a while."""
import functools
import json
import os
import pickle
import subprocess
import sys
import time

import pandas as pd
import pytest

import ravelquist._ext as rq

from support.pipeline_params import run_params
from support.processes import child_processes

# A fresh process running one part alone, with the same plan and workers.
ALONE = """
import functools, json, pickle, sys
import ravelquist._ext as rq

def init_worker(constants):
    rq.tools.set_constants(constants)

if __name__ == "__main__":
    dates, params, out = json.loads(sys.argv[1])
    rq.tools.set_constants({"DATES": dates})
    result = rq.parallel.prepare_full_features_df(functools.partial(init_worker, {"DATES": dates}),
                                                  rq.parallel.prepare_daily_full_features_df, *params, 2)
    with open(out, "wb") as f:
        pickle.dump((result[0], result[1], result[3]), f)
"""
# Longer than a worker keeps what it holds once idle.
IDLE_SECONDS = 4


def init_worker(constants):
    rq.tools.set_constants(constants)


def counting_task(folder, date, *args):
    """The library's task, after it notes the bytes of the day files its process keeps parsed."""
    with open(os.path.join(folder, f"{time.monotonic_ns()}-{os.getpid()}-{date}.json"), "w") as f:
        json.dump({"pid": os.getpid(), "date": date, "kept": rq._kept_day_bytes()}, f)
    return rq.parallel.prepare_daily_full_features_df(date, *args)


def notes(folder):
    """The tasks' notes in the order they started, and the folder emptied."""
    found = []
    for name in sorted(os.listdir(folder), key=lambda n: int(n.split("-")[0])):
        with open(os.path.join(folder, name)) as f:
            found.append(json.load(f))
        os.remove(os.path.join(folder, name))
    return found


@pytest.fixture(scope="module")
def market(generated_market):
    return generated_market(symbols=3, days=7, seed=31, delisted=True)


def params(market):
    data, feature, ret, sampler = run_params(market)
    return data, dict(feature, is_validating=False), ret, sampler


def run_part(market, dates, task, n_jobs=2):
    rq.tools.set_constants({"DATES": dates})
    init = functools.partial(init_worker, {"DATES": dates})
    full, qev_full, _, issues, _ = rq.parallel.prepare_full_features_df(init, task, *params(market), n_jobs)
    return full, qev_full, issues


def alone(market, dates, tmp_path):
    script, out = tmp_path / "alone.py", tmp_path / "alone.pickle"
    script.write_text(ALONE)
    subprocess.run([sys.executable, str(script), json.dumps([dates, params(market), str(out)])], check=True)
    with open(out, "rb") as f:
        return pickle.load(f)


def test_each_part_of_a_loop_gives_the_tables_it_gives_alone_in_a_new_process(market, restore_constants,
                                                                                tmp_path):
    folder = tmp_path / "notes"
    folder.mkdir()
    task = functools.partial(counting_task, str(folder))
    days = market["dates"][1:-1]
    parts = [days[0:2], days[2:5]]
    looped = [run_part(market, parts[0], task)]
    kept = child_processes()
    looped.append(run_part(market, parts[1], task))
    in_loop = notes(folder)
    for part, got in zip(parts, looped):
        want = alone(market, part, tmp_path)
        for table, wanted in zip(got[:2], want[:2]):
            pd.testing.assert_frame_equal(table, wanted, check_exact=True)
        assert got[2] == want[2]
    # the parts shared their workers, which kept days for their next dates
    assert {n["pid"] for n in in_loop if n["date"] in parts[1]} <= kept and any(n["kept"] > 0 for n in in_loop)

    # idle, the workers let go of the days they kept
    time.sleep(IDLE_SECONDS)
    kept = child_processes()
    run_part(market, days[0:2], task)
    after_idle = notes(folder)
    assert {n["pid"] for n in after_idle} <= kept
    for pid in {n["pid"] for n in after_idle}:
        assert next(n["kept"] for n in after_idle if n["pid"] == pid) == 0
