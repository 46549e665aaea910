"""The expression calculator: finding the engine by name, its plan, the validation run and its
three result cases, and the time expressions."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from support.qev_day import DAY, END, NS, OWN, REF, SELECT_ALL, START

BASIC = ["price", "move", "funding_rate", "funding_time"]
TIME_NAMES = ["time|day_of_week", "time|time_of_day0", "time|time_of_day1"]
PKG_DIR = pathlib.Path(rq.__file__).resolve().parents[1]
STANDIN_DIR = pathlib.Path(__file__).resolve().parents[1] / "standin"


@pytest.fixture(scope="module")
def generated_day_seed():
    return 5


def run_python(script, with_standin, extra_path=()):
    """Runs `script` in a fresh interpreter whose import path holds the library (and the
    stand-in engine when asked); returns what it printed as JSON."""
    paths = [str(PKG_DIR), *map(str, extra_path)] + ([str(STANDIN_DIR)] if with_standin else [])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


ENGINE_STATE = """
    import json
    import numpy as np, pandas as pd
    import ravelquist._ext as rq
    calc = rq.feature.QEVFeatureCalculator()
    idx = pd.Index(np.arange(1, 7, dtype=np.int64) * 10**10, name="ts")
    cols = pd.Index(["AAAUSDT"], name="symbol")
    fmap = {k: pd.DataFrame(np.arange(6.0)[:, None], index=idx, columns=cols)
            for k in ["move", "Binance_LinearSwap.price", "price", "extra|x|"]}
    # without the engine no member runs (macd has none) and validation changes nothing
    plan = {"time": [[]]} if calc.is_available else {"macd": [[6, 4, 9, 3, "Binance_LinearSwap"]]}
    got, plan = calc.add_features(fmap, plan, {"method": None, "patterns": []}, not calc.is_available, 0,
                                  2 * 10**10, 4 * 10**10)
    print(json.dumps({
        "is_available": calc.is_available, "func_suffix": calc.func_suffix,
        "names": [n for n in ("expr", "FeatureFactory", "make_feature_plan", "run_interval_sim")
                  if hasattr(calc, n)],
        "keys": list(got), "same": all(got[k] is fmap[k] for k in got), "plan": type(plan).__name__,
    }))
"""


@pytest.mark.parametrize("with_standin,expected", [
    (False, {"is_available": False, "names": [], "plan": "NoneType"}),
    (True, {"is_available": True, "names": ["expr", "FeatureFactory", "make_feature_plan", "run_interval_sim"],
            "plan": "FeaturePlan"}),
])
def test_engine_found_by_name_or_missing(with_standin, expected):
    got = run_python(ENGINE_STATE, with_standin)
    assert got["func_suffix"] == "exprs"
    # the basic entries only, the input's own uncut tables, in the input's order
    assert got["keys"] == ["move", "price"] and got["same"]
    for k, v in expected.items():
        assert got[k] == v


def test_engine_found_but_incomplete_fails_construction(tmp_path):
    pkg = tmp_path / "qev"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "feature.py").write_text("expr = FeatureFactory = make_feature_plan = object()\n")
    script = """
        import json
        import ravelquist._ext as rq
        try:
            rq.feature.QEVFeatureCalculator()
        except ImportError as e:
            print(json.dumps(str(e)))
    """
    assert "run_interval_sim" in run_python(script, with_standin=False, extra_path=[tmp_path])


def test_plan_without_validation(qev_calc, day_map):
    before = {k: v.copy() for k, v in day_map.items()}
    got, plan = qev_calc.add_features(day_map, {"time": [[]]}, SELECT_ALL, False, 1, START, END)
    assert list(got) == BASIC and all(got[k] is day_map[k] for k in got)
    # the markets of the ".price" keys in map order; the plan's own merge steps
    assert plan.symbols == [OWN, REF] and plan.merge_steps == [] and plan.lookback_days == 1
    assert sorted(plan.outputs) == sorted(TIME_NAMES)
    for k in day_map:
        pd.testing.assert_frame_equal(day_map[k], before[k])


@pytest.mark.parametrize("selector,outputs", [
    ({"method": "keep", "patterns": ["day_of"]}, ["time|day_of_week"]),
    ({"method": "drop", "patterns": ["|"]}, []),  # nothing left: the plan is still made
])
def test_selection_filters_the_expressions(qev_calc, day_map, selector, outputs):
    got, plan = qev_calc.add_features(day_map, {"time": [[]]}, selector, True, 0, START, END)
    assert list(plan.outputs) == outputs
    assert list(got) == BASIC + outputs


def test_family_without_expressions_fails_by_its_member_name(qev_calc, day_map):
    # every family has its twin now: a plan naming an unknown family shows the lookup
    with pytest.raises(AttributeError, match="add_no_such_family_exprs"):
        qev_calc.add_features(day_map, {"no_such_family": [[6, 600, OWN]]}, SELECT_ALL, False, 0, START, END)


def test_funding_time_writes_no_expression(qev_calc):
    m = {}
    assert qev_calc.add_funding_time_exprs(m, OWN) is m and m == {}
    with pytest.raises(ValueError):  # the stand-in refuses a series it cannot parse
        qev_calc.add_funding_time_exprs(m, "nomarket")


class RecordingSim:
    """Stands in for the simulator: records each run's input and returns `columns` per symbol."""

    def __init__(self, columns_of):
        self.columns_of = columns_of
        self.runs = []

    def __call__(self, feature_plan, data):
        self.runs.append(data)
        ts = data[0]["ts"].to_numpy()
        symbol = data[0].columns[1].split("_")[2].split(".")[0]
        table = {"ts": ts}
        for i, name in enumerate(self.columns_of(symbol)):
            table[name] = ts / NS + i
        return type("Res", (), {"to_df": lambda self_: pd.DataFrame(table)})()


def test_simulator_input_layout(qev_calc, day_map):
    sim = RecordingSim(lambda s: [])
    qev_calc.run_interval_sim = sim
    got, _ = qev_calc.add_features(day_map, {"time": [[]]}, SELECT_ALL, True, 1, START, END)
    symbols = list(day_map["price"].columns)
    assert len(sim.runs) == len(symbols)
    # no feature table when the simulator gives only the time stamps
    assert list(got) == BASIC
    for symbol, data in zip(symbols, sim.runs):
        assert len(data) == 2  # one table per market, in ".price" key order
        for em, table in zip([OWN, REF], data):
            raw = rq.tools.Constants.get_raw_features(em.split("_")[1])
            assert list(table.columns) == ["ts"] + [f"{em}_{symbol}.{r}" for r in raw]
            kept = day_map[f"{em}.close_10s"].loc[:END]
            assert table["ts"].tolist() == kept.index.tolist()
            assert isinstance(table.index, pd.RangeIndex)
            np.testing.assert_array_equal(table[f"{em}_{symbol}.close_10s"].to_numpy(), kept[symbol].to_numpy())
    # the swap market's table carries its funding and index columns, the spot market's does not
    assert sim.runs[0][0].columns[-1].endswith(".index_price_10s")
    assert not any("funding" in c or "index" in c for c in sim.runs[0][1].columns)


def test_feature_returned_for_some_symbols_only(qev_calc, day_map):
    symbols = list(day_map["price"].columns)
    qev_calc.run_interval_sim = RecordingSim(lambda s: ["a|x|", "b|y|"] if s == symbols[1] else ["b|y|"])
    got, _ = qev_calc.add_features(day_map, {}, SELECT_ALL, True, 1, START, END)
    assert list(got) == BASIC + ["b|y|", "a|x|"]
    assert list(got["a|x|"].columns) == [symbols[1]] and list(got["b|y|"].columns) == symbols
    assert got["b|y|"].columns.name == "symbol"
    assert got["b|y|"].index[0] == START and got["b|y|"].index[-1] == END
    assert len(got["price"]) == len(day_map["price"])


def test_validation_run_fails_on_a_missing_raw_table(qev_calc, day_map):
    fmap = {k: v for k, v in day_map.items() if k != f"{REF}.bid_p_10s"}
    with pytest.raises(KeyError, match="bid_p_10s"):
        qev_calc.add_features(fmap, {"time": [[]]}, SELECT_ALL, True, 1, START, END)
    # without validation the raw tables are never read
    qev_calc.add_features(fmap, {"time": [[]]}, SELECT_ALL, False, 1, START, END)


SATURDAY_END = pd.Timestamp("2024-01-07").value


# the epoch and noon (12-hour rows), the last rows of a Saturday and the Sunday after (10 s)
@pytest.mark.parametrize("first,rows,base,weekdays", [
    (0, 3, 43200, [4, 4.5, 5]),
    (SATURDAY_END - 20 * NS, 4, 10, [6 + 86380 / 86400, 6 + 86390 / 86400, 0, 10 / 86400]),
])
def test_time_expressions_against_the_plain_formula_and_the_built_in_family(qev_calc, qev_engine, first, rows, base,
                                                                            weekdays):
    ts = first + np.arange(rows, dtype=np.int64) * base * NS
    exprs = qev_calc.add_time_exprs({})
    assert list(exprs) == TIME_NAMES
    plan = qev_engine.make_feature_plan(features=qev_engine.FeatureFactory.exprs(exprs), base_interval_secs=base,
                                       symbols=[OWN], merge_steps=[], lookback_days=0)
    got = qev_engine.run_interval_sim(feature_plan=plan, data=[pd.DataFrame({"ts": ts})]).to_df()
    # the weekday rises through the day: days since the epoch with their fraction, plus 4, mod 7
    np.testing.assert_allclose(got["time|day_of_week"].to_numpy(), weekdays, rtol=0, atol=1e-9)
    np.testing.assert_allclose(got["time|day_of_week"].to_numpy(), ((ts / 1e9) / 86400 + 4) % 7, rtol=0, atol=1e-9)
    frame = pd.DataFrame(np.ones((rows, 1)), index=pd.Index(ts, name="ts"), columns=pd.Index(["A"], name="symbol"))
    built_in = rq.feature.PYFeatureCalculator().add_time_features({"price": frame})
    for name in TIME_NAMES[1:]:
        np.testing.assert_allclose(got[name].to_numpy(), built_in[name]["A"].to_numpy(), rtol=0, atol=1e-9)
    # the built-in weekday counts whole days: the two agree only at midnight
    midnight = ts % (86400 * NS) == 0
    agree = np.isclose(got["time|day_of_week"].to_numpy(), built_in["time|day_of_week"]["A"].to_numpy(), atol=1e-9)
    assert (agree == midnight).all()
    if first == 0:
        np.testing.assert_allclose(got["time|time_of_day0"].to_numpy(), [1, -1, 1], atol=1e-12)


def test_a_member_returns_the_map_it_was_given(qev_calc):
    m = {"keep|me|": 1}
    assert qev_calc.add_time_exprs(m) is m and list(m) == ["keep|me|"] + TIME_NAMES


@pytest.mark.parametrize("merge_step,first_row", [(6, 3), (1, 0), (30, 29)])
def test_running_sums_rescaled_as_expressions(qev_calc, qev_engine, merge_step, first_row):
    # rows from inside a merged interval; the engine's value of 1 / factor against the tables'
    ts = (DAY + (first_row + 1 + np.arange(200, dtype=np.int64)) * 10 * NS)
    e = qev_calc.expr
    one = e.Literal("ts") * 0 + 1
    (scaled,) = qev_calc.adjust_cummulative_current_features(e.Literal("ts"), e.Ops.first(e.Literal("ts")), merge_step,
                                                         [one])
    plan = qev_engine.make_feature_plan(features=qev_engine.FeatureFactory.exprs({"x|y|": scaled}),
                                        base_interval_secs=10, symbols=[OWN], merge_steps=[], lookback_days=0)
    got = qev_engine.run_interval_sim(feature_plan=plan, data=[pd.DataFrame({"ts": ts})]).to_df()["x|y|"]
    frame = pd.DataFrame({"A": ts}, index=pd.Index(ts, name="ts"))
    (table,) = qev_calc.adjust_cummulative_current_features(frame, ts[0], merge_step, [frame * 0.0 + 1.0])
    np.testing.assert_allclose(got.to_numpy(), table["A"].to_numpy(), rtol=1e-12)
    assert got.iloc[(-first_row - 1) % merge_step] == 1.0  # the row that closes the first interval
