"""A signal handler of the script's own (a time limit's SIGALRM) that raises while the library runs
Python code of its own: the handler's error leaves the library's call as raised, and the run stops
there, wherever the library handles failures of its own (a day's unreadable names map is a data
issue; the run's early check of the symbols leaves an unreadable map to the tasks)."""
import json
import os
import signal

import pytest

import ravelquist._ext as rq

from support.pipeline_params import run_params


class TimeLimit(Exception):
    pass


@pytest.fixture(scope="module")
def market(generated_market):
    return generated_market(symbols=2, days=4, seed=7)


@pytest.fixture
def alarm_at_json_load(monkeypatch):
    """`arm(n)`: the n-th json.load from now sends SIGALRM to this process, whose handler raises
    TimeLimit inside that load; gives the count of loads."""
    loads = {"count": 0, "at": None}
    real_load = json.load

    def load(*args, **kwargs):
        loads["count"] += 1
        if loads["count"] == loads["at"]:
            os.kill(os.getpid(), signal.SIGALRM)
        return real_load(*args, **kwargs)

    def limit(signum, frame):
        raise TimeLimit("the script's own time limit")

    before = signal.signal(signal.SIGALRM, limit)
    monkeypatch.setattr(json, "load", load)

    def arm(at):
        loads["count"], loads["at"] = 0, at
        return loads

    yield arm
    signal.signal(signal.SIGALRM, before)


# The first load is the run's own check of the symbols, before any task; the later ones are the
# tasks' reads of the names map and the day's records.
@pytest.mark.parametrize("at", [1, 2, 3])
def test_a_handlers_error_inside_a_main_thread_run_leaves_the_run_as_raised(market, restore_constants,
                                                                             alarm_at_json_load, at):
    dates = market["dates"][1:-1]
    rq.tools.set_constants({"DATES": dates})
    loads = alarm_at_json_load(at)
    with pytest.raises(TimeLimit, match="the script's own time limit"):
        rq.parallel.prepare_full_features_df(None, rq.parallel.prepare_daily_full_features_df, *run_params(market), 1)
    # nothing was read once the handler raised
    assert loads["count"] == at, loads


def test_the_day_reader_called_alone_passes_the_handlers_error_on(market, restore_constants, alarm_at_json_load):
    data = dict(run_params(market)[0], date=market["dates"][1])
    alarm_at_json_load(1)
    with pytest.raises(TimeLimit):
        rq.data.read_data_to_features_map(data)
