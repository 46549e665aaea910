"""One plan naming every built-in family, run by the daily entry on a generated market day and
compared with the pandas formulation of each family."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles import book_basis  # noqa: F401  (adds the book and basis families to the oracles)
from oracles import features as fo
from support.plans import ALL_FAMILIES

RUN_DATE = "20240104"
NS = 10**9

BASIC = ("price", "move", "funding_rate", "funding_time")


@pytest.fixture(scope="module")
def day_map(read_generated_day):
    """Another day than the twins': four symbols and runs of missing values, so that every family
    meets them."""
    fmap, _ = read_generated_day(RUN_DATE, symbols=4, days=3, seed=21, nan_runs=True)
    return fmap


def test_plan_names_every_built_in_family():
    methods = {m[len("add_"):-len("_features")] for m in dir(rq.feature.PYFeatureCalculator)
               if m.startswith("add_") and m.endswith("_features")}
    assert methods - {"", "merged_interval"} == set(ALL_FAMILIES)


def test_every_family_on_a_generated_day_equals_its_pandas_formulation(day_map):
    start = pd.Timestamp(RUN_DATE).value + 10 * NS
    end = start + (86400 - 10) * NS
    calc = rq.feature.PYFeatureCalculator()
    selector = {"method": None, "patterns": []}
    got = calc.add_features(day_map, ALL_FAMILIES, selector, start, end)
    exp = fo.oracle_add_features(calc, day_map, ALL_FAMILIES, selector, start, end)
    assert list(got) == list(exp)
    families = {k.split("|")[0] for k in got if "|" in k}
    assert families == set(ALL_FAMILIES)
    for k in exp:
        if k in BASIC:
            continue
        assert got[k].index.equals(exp[k].index), k
        assert got[k].index[0] == start and got[k].index[-1] == end, k
        np.testing.assert_allclose(got[k].to_numpy(float), exp[k].to_numpy(float), rtol=1e-9, atol=1e-12, err_msg=k)
