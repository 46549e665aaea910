"""The daily feature step spreads the columns of its family calls over threads in chunks and
reads the map's tables in the layout they have: every feature must come out bit for bit the
same whatever the thread count, the chunking, the layout, and whether the calls run in chunks
on threads or as whole tables on the calling thread."""
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles import book_basis as ob
from oracles import features as fo

HERE = os.path.dirname(os.path.abspath(__file__))
OWN, REF = "Binance_LinearSwap", "Bybit_LinearSwap"
NS = 10**9
DAY = pd.Timestamp("2024-01-05").value
# Wide and long enough for several threads, with chunks of unequal widths.
SYMBOLS, ROWS = 26, 2 * 8640
SELECTOR = {"method": None, "patterns": []}
START, END = DAY + 10 * NS, DAY + 86400 * NS


def plan():
    """Every built-in family, own and reference blocks mixed, at two merge steps."""
    p = {"time": [[]]}
    for ms, st in ((1, 120), (6, 600)):
        w = st // (10 * ms)
        p.setdefault("macd", []).append([ms, w, 2 * w, max(1, w // 2), OWN])
        p.setdefault("rsi", []).append([ms, w, OWN])
        for fam in ("price_move_range", "price_trend", "price_volume_corr", "volatility", "high_low_time",
                    "spread", "bbo_idq", "bbo_count", "bbo_move", "index", "funding_rate"):
            p.setdefault(fam, []).append([ms, st, OWN])
        for fam in ("ohlcv", "volume", "directional_volume", "count_volume", "price_hl_volume",
                    "volume_spike_ohlcv", "basis"):
            p.setdefault(fam, []).append([ms, st, OWN, REF])
        p.setdefault("high_low_quantile", []).append([ms, st, [0.9], OWN])
        p.setdefault("kline_engulfing", []).append([ms, 3, w, OWN])
        p.setdefault("ob_volume", []).append([ms, st, [1, 5], OWN])
        p.setdefault("ob_center", []).append([ms, st, [1, 25], OWN])
        p.setdefault("fixedstart", []).append([ms, OWN])
    p["funding_time"] = [[OWN], [REF]]
    return p


def wide_map():
    """Row-major tables, as frames built from 2-d arrays row by row are; the forward-filled
    series in whatever layout pandas gives them."""
    names = tuple(f"S{i:03d}USDT" for i in range(SYMBOLS))
    first = DAY - 86400 * NS + 10 * NS
    return ob.add_plain_series(fo.make_features_map(rows=ROWS, symbols=names, first_ts=first, seed=3,
                                                    share_running=True))


def features(fmap):
    out = rq.feature.PYFeatureCalculator().add_features(fmap, plan(), SELECTOR, START, END)
    return {k: v for k, v in out.items() if "|" in k}


def column_major(fmap):
    out = {}
    for k, v in fmap.items():
        values = np.asfortranarray(v.to_numpy())
        out[k] = pd.DataFrame(values, index=v.index, columns=v.columns, copy=False)
        assert np.isfortran(out[k].to_numpy()) or values.shape[1] == 1
    return out


def assert_same(got, expected):
    assert list(got) == list(expected)
    for k in expected:
        assert got[k].index.equals(expected[k].index), k
        assert list(got[k].columns) == list(expected[k].columns), k
        np.testing.assert_array_equal(got[k].to_numpy(), expected[k].to_numpy(), err_msg=k)


# wide enough to split over several threads, unlike conftest's small map
@pytest.fixture(scope="module")
def fmap():
    return wide_map()


@pytest.fixture(scope="module")
def whole(fmap):
    return features(fmap)


def test_the_map_is_wide_enough_for_several_threads(fmap):
    values = fmap[f"{OWN}.close_10s"].to_numpy()
    assert values.flags.c_contiguous and not values.flags.f_contiguous
    assert values.size >= 4 * 2**16


def test_row_major_and_column_major_maps_give_the_same_features(fmap, whole):
    assert len(whole) > 150
    assert_same(features(column_major(fmap)), whole)


def with_rows_past_the_day(fmap, rows=360):
    """Column-major tables that go on past the day's end, as a day read with its look-ahead
    does: the step cuts the day's rows, whose columns then lie apart in each table."""
    out = {}
    for k, v in fmap.items():
        after = v.index[-1] + 10 * NS * np.arange(1, rows + 1)
        values = np.asfortranarray(np.vstack([v.to_numpy(), np.full((rows, v.shape[1]), 7.0)]))
        out[k] = pd.DataFrame(values, index=v.index.append(pd.Index(after)), columns=v.columns, copy=False)
    return out


def test_the_days_rows_of_longer_column_major_tables_give_the_same_features(fmap, whole):
    longer = with_rows_past_the_day(fmap)
    cut = longer[f"{OWN}.close_10s"].loc[:END].to_numpy()
    assert cut.strides[0] == 8 and not cut.flags.f_contiguous
    assert_same(features(longer), whole)


@pytest.mark.parametrize("j", [0, 1, 13, SYMBOLS - 1])
def test_a_column_alone_gives_its_column_of_the_whole_table(fmap, whole, j):
    # one column is one chunk on the calling thread; the whole table runs in chunks on threads
    symbol = fmap["price"].columns[j]
    alone = features({k: v[[symbol]] for k, v in fmap.items()})
    assert list(alone) == list(whole)
    for k, v in whole.items():
        np.testing.assert_array_equal(alone[k].iloc[:, 0].to_numpy(), v.iloc[:, j].to_numpy(), err_msg=k)


CHILD = """
import json, os, sys
import numpy as np
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])
sys.path.insert(0, {here!r})
import test_family_threads as t
import ravelquist._ext as rq
assert rq._thread_budget() == 1
got = t.features(t.wide_map())
np.savez({path!r}, **{{str(i): v.to_numpy() for i, v in enumerate(got.values())}})
print(json.dumps(list(got)))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs a process allowed more than one core")
def test_a_process_pinned_to_one_core_gives_the_same_features(whole, tmp_path):
    path = str(tmp_path / "one_core.npz")
    run = subprocess.run([sys.executable, "-c", CHILD.format(here=HERE, path=path)], capture_output=True,
                         text=True, env=dict(os.environ), check=True)
    names = json.loads(run.stdout.strip().splitlines()[-1])
    assert names == list(whole)
    one_core = np.load(path)
    for i, k in enumerate(names):
        np.testing.assert_array_equal(one_core[str(i)], whole[k].to_numpy(), err_msg=k)


class OwnRescaling(rq.feature.PYFeatureCalculator):
    """Overrides the rescaling with the library's own: the run then takes whole tables on the
    calling thread."""

    def adjust_cummulative_current_features(self, ts, ts0, merge_step, features):
        return rq.feature.PYFeatureCalculator.adjust_cummulative_current_features(ts, ts0, merge_step, features)


def test_calls_run_as_whole_tables_give_the_same_features(fmap, whole):
    out = OwnRescaling().add_features(fmap, plan(), SELECTOR, START, END)
    assert_same({k: v for k, v in out.items() if "|" in k}, whole)


@pytest.mark.parametrize("calculator", [rq.feature.PYFeatureCalculator, OwnRescaling])
def test_a_failing_reference_block_leaves_the_own_block_written(fmap, calculator):
    # the own market's features come before the reference is looked up, as in plan order
    target = {k: fmap[k] for k in fmap}
    with pytest.raises(KeyError):
        calculator().add_volume_features(target, 1, 120, OWN, "Nowhere_LinearSwap")
    written = [k for k in target if "|" in k]
    assert written and all(k.endswith("-" + rq.feature.PYFeatureCalculator().get_exchange_market_short_name(OWN))
                           for k in written)
    expected = {k: fmap[k] for k in fmap}
    calculator().add_volume_features(expected, 1, 120, OWN, REF)
    for k in written:
        np.testing.assert_array_equal(target[k].to_numpy(), expected[k].to_numpy(), err_msg=k)

