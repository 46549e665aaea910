"""The dataset run's output, pinned: a small market (a delisted symbol, a missing day file) run
with every family, labels and the sampler gives the same tables and records, bit for bit, as
the build these digests were taken with, whatever the number of jobs.

The digests hold the exact bytes of every value. The run's vectorized kernels compute each
column lane by lane with the same operations at every vector width (no fused multiply-add, no
reassociation), so the bytes do not depend on the width the processor picks. The C library's
cos and exp pick their code by processor too: without fused multiply-add (a processor
older than about 2013, or the C library told to ignore it) the time-of-day and high-low-time
columns round a few last bits differently, and this test fails there. The stand-in expression
engine's exp, log, cos and sin are numpy's, which runs code of its own on processors with
AVX-512 and the C library's elsewhere: its table has one digest for each."""
import functools
import hashlib
import json
import pathlib
import sys

import numpy as np
from numpy._core._multiarray_umath import __cpu_features__
import pytest

import ravelquist._ext as rq

from support.pipeline_params import run_params
from support.plans import every_family

STANDIN_DIR = str(pathlib.Path(__file__).resolve().parents[1] / "standin")
# Taken with the build of the library before the dataset run was made faster.
FULL = "f9ed6e74f3ac3f8d3f863d9a793038bffca52eb20bc5bb2bf5740f78e5958f1f"
QEV_FULL = {True: "0a6767e0a617bf45a76d6285b05983661dbd8b6f84649d665abf64b9f2e64517",
            False: "2e83a659031bd87ee4699a0e1a182af498f67ff1f25d04a5934cef4ec5831d40"}
PLAN = "a3982548dcaa18b14cec6b082573f44afbfe7e378c71ca6f5b4824d8c7aa503b"
DATA_ISSUES = "a76fc8cde59096954090e4617fe943054a295669cb2a60392aadc7b28d0cf8ac"
RECORDS = "b5f05c4c21d3efb94531369a07569297d796dc37d9c78f43665f2cf0004035f4"


def init_worker(constants):
    """The stand-in expression engine on the path, and the run's constants."""
    if STANDIN_DIR not in sys.path:
        sys.path.insert(0, STANDIN_DIR)
    rq.tools.set_constants(constants)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def table_digest(df):
    """Column names, dtypes, index and every value's bytes, column by column."""
    h = hashlib.sha256()
    h.update(json.dumps([list(map(str, df.columns)), list(map(str, df.dtypes)), list(df.index.names)]).encode())
    for values in [df.index.get_level_values(i) for i in range(df.index.nlevels)] + [df[c] for c in df.columns]:
        values = np.asarray(values)
        h.update(json.dumps(values.tolist()).encode() if values.dtype == object else values.tobytes())
    return h.hexdigest()


@pytest.fixture(scope="module")
def market(generated_market):
    """Two run dates of 4 symbols with a day before and after: one symbol delisted on each feed,
    one trade day file missing."""
    return generated_market(symbols=4, days=4, seed=23, delisted=True, missing_day=True)


@pytest.fixture
def symbol_groups():
    """`set(n)`: the days of a run in this process computed by groups of n symbols."""
    yield rq._set_symbol_groups
    rq._set_symbol_groups(None)


# The expression calculator's table only where the run validates; the built-in one's either way.
# One job runs in this process, where its days may be split into groups of one symbol.
@pytest.mark.parametrize("n_jobs, is_validating, group", [(1, True, None), (2, False, None), (1, True, 1), (1, False, 1)])
def test_run_gives_the_pinned_bytes(market, restore_constants, qev_engine, symbol_groups, n_jobs, is_validating, group):
    symbol_groups(group)
    dates = market["dates"][1:3]
    restore_constants.DATES = dates
    data, feature, ret, sampler = run_params(market)
    data["feeds"] = data["feeds"] + [{"exchange": "Binance", "market": "Spot", "is_trade": False}]
    feature = dict(feature, features=every_family(), is_validating=is_validating)
    init = functools.partial(init_worker, {"DATES": dates})
    full, qev_full, plan, data_issues, task_runs = rq.parallel.prepare_full_features_df(
        init, rq.parallel.prepare_daily_full_features_df, data, feature, ret, sampler, n_jobs)
    assert len(full) > 0 and data_issues
    assert table_digest(full) == FULL
    issues = json.dumps(data_issues).replace(json.dumps(market["data_dir"])[1:-1], "DATA_DIR")
    assert sha(issues) == DATA_ISSUES
    # the records' fields; their times and pids are the run's own
    assert sha(json.dumps({d: list(task_runs[d]) for d in task_runs})) == RECORDS
    if is_validating:
        assert len(qev_full) > 0
        assert table_digest(qev_full) == QEV_FULL[bool(__cpu_features__.get("X86_V4"))]
        assert sha(json.dumps(plan.to_dict())) == PLAN
