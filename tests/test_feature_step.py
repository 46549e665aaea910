"""The daily feature step (its day window and deep copies) and the comparison of the built-in
and the expression feature tables."""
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

from support.plans import ALL_FAMILIES

NS = 10**9
DAY_NS = 86400 * NS
RUN_DATE = "20240104"
DAY = pd.Timestamp(RUN_DATE).value
SELECT_ALL = {"method": None, "patterns": []}
TIME_NAMES = ["time|day_of_week", "time|time_of_day0", "time|time_of_day1"]
PKG_DIR = pathlib.Path(rq.__file__).resolve().parents[1]
STANDIN_DIR = pathlib.Path(__file__).resolve().parents[1] / "standin"


def small_map(first, rows=8, step=10):
    idx = pd.Index(first + np.arange(rows, dtype=np.int64) * step * NS, name="ts")
    cols = pd.Index(["AAAUSDT", "BBBUSDT"], name="symbol")
    return {k: pd.DataFrame(np.arange(rows * 2.0).reshape(rows, 2) + i, index=idx, columns=cols)
            for i, k in enumerate(["price", "move", "Binance_LinearSwap.close_10s"])}


class Calls:
    """Stand-ins for the three calculators the step makes, looked up through the namespace at
    call time; each records its calls, and the two feature calculators scribble on their maps.
    `how` puts the feature calculators' stand-ins in place: as replacement classes, as
    subclasses of the library's calculators, or as methods patched onto the library's classes."""

    def __init__(self, monkeypatch, qev_result=None, how="replaced"):
        self.log = []
        calls = self

        class Builtin:
            def add_features(self, fmap, features, selector, start, end):
                calls.log.append(("builtin", fmap, features, selector, start, end))
                for t in fmap.values():
                    t.iloc[0, 0] = -1.0
                fmap["added|by|builtin"] = None
                return {"result": "builtin"}

        class Expression:
            def add_features(self, fmap, features, selector, is_validating, look_back_days, start, end):
                calls.log.append(("qev", fmap, features, selector, is_validating, look_back_days, start, end))
                for t in fmap.values():
                    t.iloc[0, 0] = -2.0
                return qev_result if qev_result is not None else ({"result": "qev"}, "plan")

        class LookBack:
            def __init__(self, start_time):
                self.start_time = start_time

            def check_look_back(self, data_issues, features, selector, look_back_days):
                calls.log.append(("look_back", self.start_time, features, selector, look_back_days))
                data_issues.setdefault("all_symbols", []).append("checked")
                return data_issues

        for name, stand_in in [("PYFeatureCalculator", Builtin), ("QEVFeatureCalculator", Expression)]:
            library = getattr(rq.feature, name)
            if how == "patched":
                monkeypatch.setattr(library, "add_features", stand_in.add_features)
            elif how == "subclass":
                monkeypatch.setattr(rq.feature, name, type(name, (library,), {"add_features": stand_in.add_features}))
            else:
                monkeypatch.setattr(rq.feature, name, stand_in)
        monkeypatch.setattr(rq.feature, "LookBackCalculator", LookBack, raising=False)


def params(**over):
    p = {"features": {"time": [[]]}, "selector": SELECT_ALL, "is_validating": "yes", "date": RUN_DATE}
    p.update(over)
    return p


@pytest.mark.parametrize("dump,first,look_back_days", [
    (10, DAY - 2 * DAY_NS + 10 * NS, 2),   # two whole look-back days
    (60, DAY - DAY_NS + 60 * NS, 1),       # a longer raw row moves the start only
    (10, DAY - 2 * DAY_NS + 3600 * NS, 1),  # an hour into the oldest day: 1.958 days
    (10, DAY + 3600 * NS, 0),               # later than the start by less than a day
])
def test_day_window_and_loaded_days(monkeypatch, restore_constants, dump, first, look_back_days):
    restore_constants.DUMP_TIME_INTERVAL = dump
    calls = Calls(monkeypatch)
    fmap, issues, p = small_map(first, step=dump), {}, params()
    got = rq.feature.add_features(fmap, issues, p)
    start, end = DAY + dump * NS, DAY + DAY_NS
    assert [c[0] for c in calls.log] == ["builtin", "qev", "look_back"]
    assert calls.log[0][2:] == (p["features"], SELECT_ALL, start, end)
    assert calls.log[1][2:] == (p["features"], SELECT_ALL, "yes", look_back_days, start, end)
    assert calls.log[2][1:] == (start, p["features"], SELECT_ALL, look_back_days)
    assert got == ({"result": "builtin"}, {"result": "qev"}, "plan", {"all_symbols": ["checked"]})
    assert got[3] is issues


@pytest.mark.parametrize("how", ["replaced", "subclass", "patched"])
def test_each_calculator_gets_its_own_deep_copy(monkeypatch, how):
    # any calculator whose methods are not the library's own may write into its map
    calls = Calls(monkeypatch, how=how)
    fmap = small_map(DAY + 10 * NS)
    before = {k: v.copy() for k, v in fmap.items()}
    rq.feature.add_features(fmap, {}, params())
    built, qev = calls.log[0][1], calls.log[1][1]
    assert built is not fmap and qev is not fmap and built is not qev
    # the second copy is of the untouched input, not of the first calculator's map
    assert "added|by|builtin" not in qev and list(qev) == list(fmap)
    for k in fmap:
        assert built[k] is not fmap[k] and qev[k] is not fmap[k]
        assert built[k].iloc[0, 0] == -1.0 and qev[k].iloc[0, 0] == -2.0
    assert list(fmap) == list(before)
    for k in fmap:
        pd.testing.assert_frame_equal(fmap[k], before[k])


@pytest.mark.parametrize("missing", ["features", "selector", "is_validating", "date"])
def test_missing_parameter_fails_before_any_calculator(monkeypatch, missing):
    calls = Calls(monkeypatch)
    p = params()
    del p[missing]
    with pytest.raises(KeyError, match=missing):
        rq.feature.add_features(small_map(DAY + 10 * NS), {}, p)
    assert calls.log == []


def test_missing_price_and_a_result_that_is_no_pair(monkeypatch):
    calls = Calls(monkeypatch, qev_result=({}, None, None))
    fmap = small_map(DAY + 10 * NS)
    with pytest.raises(KeyError, match="price"):
        rq.feature.add_features({k: v for k, v in fmap.items() if k != "price"}, {}, params())
    assert calls.log == []
    issues = {}
    with pytest.raises(ValueError, match="pair"):
        rq.feature.add_features(fmap, issues, params())
    assert issues == {}  # the look-back check never ran


STEP_SCRIPT = """
    import json
    import numpy as np, pandas as pd
    import ravelquist._ext as rq

    class LookBack:
        def __init__(self, start_time): pass
        def check_look_back(self, data_issues, features, selector, look_back_days): return data_issues

    rq.feature.LookBackCalculator = LookBack
    day = pd.Timestamp("20240104").value
    idx = pd.Index(day - 86400 * 10**9 + np.arange(1, 2 * 8640 + 1, dtype=np.int64) * 10**10, name="ts")
    cols = pd.Index(["AAAUSDT"], name="symbol")
    raw = rq.tools.Constants.get_raw_features("LinearSwap")
    fmap = {k: pd.DataFrame(1.0, index=idx, columns=cols)
            for k in ["price", "move", "Binance_LinearSwap.price"] + ["Binance_LinearSwap." + r for r in raw]}
    fm, qm, plan, issues = rq.feature.add_features(fmap, {}, {"features": {"time": [[]]},
        "selector": {"method": None, "patterns": []}, "is_validating": True, "date": "20240104"})
    print(json.dumps({"built_in": list(fm), "qev": list(qm), "plan": type(plan).__name__,
                      "qev_rows": len(qm["time|time_of_day0"]) if "time|time_of_day0" in qm else 0,
                      "price_rows": len(qm["price"])}))
"""


@pytest.mark.parametrize("with_standin,qev_keys,plan", [
    (False, ["price", "move"], "NoneType"),
    (True, ["price", "move"] + TIME_NAMES, "FeaturePlan"),
])
def test_step_with_the_engine_on_and_off_the_path(with_standin, qev_keys, plan):
    paths = [str(PKG_DIR)] + ([str(STANDIN_DIR)] if with_standin else [])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(STEP_SCRIPT)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["built_in"] == TIME_NAMES + ["price", "move"]
    assert got["qev"] == qev_keys and got["plan"] == plan
    # the basic series keep every loaded row, the engine's tables only the day's
    assert got["price_rows"] == 2 * 8640 and got["qev_rows"] == (8640 if with_standin else 0)


# ---- the comparison of the two long tables ------------------------------------------

def long_index(times, symbols=("AAA", "BBB")):
    return pd.MultiIndex.from_product([times, list(symbols)], names=["ts", "symbol"])


@pytest.fixture
def tables():
    rng = np.random.default_rng(3)
    idx = long_index(np.arange(40, dtype=np.int64) * 10 * NS)
    n = len(idx)
    a = pd.DataFrame({
        "price": rng.normal(size=n),
        "f|wide|": rng.normal(0, 50, n),
        "f|ties|": rng.integers(0, 4, n).astype(float),
        "f|const|": np.full(n, 2.5),
        "f|zero|": np.where(np.arange(n) == 7, 0.0, rng.normal(0, 1, n)),
        "funding_time|time0|Bi_Sw": rng.normal(size=n),
    }, index=idx)
    for c, rows in [("f|wide|", [1, 5]), ("f|zero|", [2])]:
        a.iloc[rows, a.columns.get_loc(c)] = np.nan
    b = a.drop(columns=["price", "funding_time|time0|Bi_Sw"]) + rng.normal(0, 0.3, (n, 4))
    b["f|const|"] = 2.5
    b.iloc[[3, 5, 9], b.columns.get_loc("f|wide|")] = np.nan
    b["only|qev|"] = 1.0
    # rows only the expression table has (wild values) and rows only the built-in one has
    extra = pd.DataFrame(1e6, index=long_index(np.array([-10 * NS])), columns=b.columns)
    b = pd.concat([b.iloc[4:].sample(frac=1, random_state=1), extra])
    return a, b


class Plan:
    def save_to_file(self, path):
        pathlib.Path(path).write_text("plan")


def results_dir(tmp_path):
    meta = tmp_path / "out" / "m1" / "results" / "meta"
    meta.mkdir(parents=True)
    return meta


@pytest.mark.filterwarnings("ignore:An input array is constant")
def test_comparison_against_pandas(tmp_path, tables, capsys):
    a, b = tables
    meta = results_dir(tmp_path)
    rq.feature.validate_and_save_features(str(tmp_path / "out"), "m1", a, b, Plan())
    assert capsys.readouterr().out.splitlines() == ["save features comparison", "save feature plan"]
    got = json.loads((meta / "feature_comparison.json").read_text())
    assert (meta / "feature_plan.json").read_text() == "plan"

    shared = ["f|wide|", "f|ties|", "f|const|", "f|zero|"]
    A, B = a[shared], b[shared]
    lower = A.abs().quantile(0.01, interpolation="lower").clip(lower=1e-9)
    diff = (A - B).abs()
    expected = pd.DataFrame({
        "corr": A.corrwith(B),
        "rcorr": A.corrwith(B, method="spearman"),
        "max_abs_diff": diff.max(),
        "max_rel_diff": (diff / A.abs().clip(lower=lower, axis=1)).max(),
    })
    assert list(got) == rq.tools.get_required_cols(a.columns, "feature")
    for f in shared:
        assert list(got[f]) == ["corr", "rcorr", "max_abs_diff", "max_rel_diff"]
        np.testing.assert_allclose([got[f][m] for m in expected.columns], expected.loc[f].to_numpy(), rtol=1e-12,
                                   err_msg=f)
    assert np.isnan(got["f|const|"]["corr"]) and np.isnan(got["f|const|"]["rcorr"])
    # a built-in feature the expression table lacks is named, not compared
    lacking = got["funding_time|time0|Bi_Sw"]
    assert lacking["no_counterpart"] is True and all(np.isnan(lacking[m]) for m in expected.columns)


@pytest.mark.parametrize("a_values,b_change,max_rel", [
    (np.arange(1.0, 201.0), (0, 1.5), 0.5 / 2),        # floor: the second smallest |a|, 2
    (np.r_[0.0, np.arange(1.0, 100.0)], (0, 3e-9), 3.0),  # a zero makes the floor 1e-9
])
def test_relative_difference_floor(tmp_path, a_values, b_change, max_rel):
    idx = long_index(np.arange(len(a_values), dtype=np.int64), symbols=["AAA"])
    a = pd.DataFrame({"f|x|": a_values}, index=idx)
    b = a.copy()
    b.iloc[b_change[0], 0] = b_change[1]
    results_dir(tmp_path)
    rq.feature.validate_and_save_features(tmp_path / "out", "m1", a, b, None)
    got = json.loads((tmp_path / "out/m1/results/meta/feature_comparison.json").read_text())
    assert got["f|x|"]["max_rel_diff"] == pytest.approx(max_rel, rel=1e-12)
    assert not (tmp_path / "out/m1/results/meta/feature_plan.json").exists()


def test_identical_tables(tmp_path, tables):
    a, _ = tables
    results_dir(tmp_path)
    rq.feature.validate_and_save_features(tmp_path / "out", "m1", a, a.copy(), None)
    got = json.loads((tmp_path / "out/m1/results/meta/feature_comparison.json").read_text())
    for f in ["f|wide|", "f|ties|", "f|zero|"]:
        assert got[f] == {"corr": pytest.approx(1.0), "rcorr": pytest.approx(1.0), "max_abs_diff": 0.0,
                          "max_rel_diff": 0.0}


@pytest.mark.parametrize("plan,printed,files", [
    (Plan(), ["save feature plan"], ["feature_plan.json"]),  # engine present, validation off
    (None, [], []),                                            # no engine
])
def test_empty_expression_table(tmp_path, tables, capsys, plan, printed, files):
    meta = results_dir(tmp_path)
    rq.feature.validate_and_save_features(tmp_path / "out", "m1", tables[0], pd.DataFrame(), plan)
    assert capsys.readouterr().out.splitlines() == printed
    assert sorted(os.listdir(meta)) == files


def test_missing_meta_folder_fails(tmp_path, tables):
    with pytest.raises(FileNotFoundError):
        rq.feature.validate_and_save_features(tmp_path / "none", "m1", *tables, Plan())


# ---- the time family through the full validation run --------------------------------

@pytest.fixture(scope="module")
def generated_day_seed():
    return 8


def test_time_family_validated_on_a_generated_day(monkeypatch, qev_engine, tmp_path, generated_day, capsys):
    fmap, issues = generated_day
    monkeypatch.setattr(rq.feature, "LookBackCalculator",
                        type("LookBack", (), {"__init__": lambda self, t: None,
                                              "check_look_back": lambda self, d, f, s, n: d}), raising=False)
    plan = {"time": [[]], "funding_time": [["Binance_LinearSwap"]]}
    fm, qm, qev_plan, _ = rq.feature.add_features(fmap, dict(issues), params(features=plan, is_validating=True))
    # the long tables keep the labelled rows: one label, on the day's rows, in both maps
    price = fm["price"].loc[fm["time|day_of_week"].index]
    fm["ret-60"] = qm["ret-60"] = np.log(price.shift(-6) / price) * 1e4
    full = rq.data.transform_features_map_to_full_features_df(fm)
    qev_full = rq.data.transform_features_map_to_full_features_df(qm)
    results_dir(tmp_path)
    rq.feature.validate_and_save_features(tmp_path / "out", "m1", full, qev_full, qev_plan)
    got = json.loads((tmp_path / "out/m1/results/meta/feature_comparison.json").read_text())
    assert sorted(got) == sorted(TIME_NAMES + ["funding_time|time0|Bi_Sw", "funding_time|time1|Bi_Sw"])
    for name in TIME_NAMES[1:]:
        assert got[name]["max_abs_diff"] < 1e-9 and got[name]["max_rel_diff"] < 1e-6
    # the built-in weekday is constant over the labelled rows of one day (no correlation); the
    # expression's keeps the fraction of the day, the whole difference
    ts = full.index.get_level_values(0).to_numpy(np.int64)
    assert np.isnan(got["time|day_of_week"]["corr"])
    assert got["time|day_of_week"]["max_abs_diff"] == pytest.approx(((ts / 1e9) / 86400 % 1).max(), abs=1e-9)
    for name in TIME_NAMES[1:]:
        assert got[name]["corr"] == pytest.approx(1.0, abs=1e-12)
        assert got[name]["rcorr"] == pytest.approx(1.0, abs=1e-12)
    assert got["funding_time|time0|Bi_Sw"]["no_counterpart"] is True
    assert json.loads((tmp_path / "out/m1/results/meta/feature_plan.json").read_text())["symbols"] == [
        "Binance_LinearSwap", "Binance_Spot"]


def test_look_back_shortfall_of_a_real_plan_is_recorded(generated_day):
    # one loaded look-back day: a 30 h window falls short, a 1 h window does not
    fmap, issues = generated_day
    plan = {"rsi": [[30, 360, "Binance_LinearSwap"], [6, 60, "Binance_LinearSwap"]]}
    _, qm, _, data_issues = rq.feature.add_features(fmap, dict(issues), params(features=plan, is_validating=False))
    warnings = [entry for entry in data_issues.get("all_symbols", []) if "DataInsufficientWarning" in entry[1]]
    assert warnings and all("30-360" in text for _, text in warnings)
    assert all(key[:2] == (1, 0) for key, _ in warnings)


@pytest.fixture(scope="module")
def delisted_day(read_generated_day):
    """A generated day whose last trade symbol is not quoted on the reference feed."""
    return read_generated_day(RUN_DATE, symbols=4, days=3, seed=3, delisted=True)


def all_families_plan():
    """Every family that has an expression twin, from the all-families test plan."""
    return {f: v for f, v in ALL_FAMILIES.items() if f == "funding_time" or hasattr(rq.feature.QEVFeatureCalculator,
                                                                            f"add_{f}_exprs")}


def test_library_calculators_leave_their_input_tables_untouched(delisted_day, qev_engine):
    # the step shares the raw tables between the two calculators' maps instead of copying a
    # day's gigabytes twice: that holds only while neither writes into its input
    fmap, _ = delisted_day
    before = {k: v.copy() for k, v in fmap.items()}
    start, end = DAY + 10 * NS, DAY + 86400 * NS
    shared = dict(fmap)
    rq.feature.PYFeatureCalculator().add_features(dict(shared), all_families_plan(), SELECT_ALL, start, end)
    rq.feature.QEVFeatureCalculator().add_features(dict(shared), all_families_plan(), SELECT_ALL, True, 1, start,
                                                   end)
    assert list(fmap) == list(before)
    for k in fmap:
        assert fmap[k] is shared[k]
        pd.testing.assert_frame_equal(fmap[k], before[k], check_exact=True)


def test_basic_series_of_the_two_maps_are_their_own(delisted_day):
    fmap, issues = delisted_day
    fm, qm, _, _ = rq.feature.add_features(fmap, dict(issues), params(features={"time": [[]]}, is_validating=False))
    for key in ("price", "move", "funding_rate", "funding_time"):
        assert fm[key] is not fmap[key] and qm[key] is not fmap[key] and fm[key] is not qm[key]
        pd.testing.assert_frame_equal(fm[key], fmap[key])


def test_validation_with_a_symbol_the_reference_feed_lacks(delisted_day, qev_engine):
    # the reference feed's tables have no column for the delisted symbol: both calculators
    # give it missing reference features, and the others still agree
    fmap, issues = delisted_day
    delisted = [s for s in fmap["price"].columns if s not in fmap["Binance_Spot.price"].columns]
    assert len(delisted) == 1
    plan = {"ohlcv": [[6, 600, "Binance_LinearSwap", "Binance_Spot"]], "basis": [[6, 600, "Binance_LinearSwap",
                                                                                  "Binance_Spot"]]}
    fm, qm, _, _ = rq.feature.add_features(fmap, dict(issues), params(features=plan, is_validating=True))
    names = [k for k in fm if "|" in k]
    assert names == [k for k in qm if "|" in k]
    for name in names:
        a, b = fm[name], qm[name]
        if "Bi_Sp" in name:
            assert a[delisted[0]].isna().all() and b[delisted[0]].isna().all(), name
        np.testing.assert_allclose(b.to_numpy(float), a.loc[b.index].to_numpy(float), rtol=1e-9, atol=1e-12,
                                   err_msg=name)
