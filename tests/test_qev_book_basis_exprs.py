"""Expression twins of the book, basis, funding and fixed-start families: each plan runs through
the stand-in engine and through the built-in calculator on a generated market day (book
levels, funding, a LinearSwap trade market and a Spot reference market), and every feature
must agree."""
import numpy as np
import pytest

import ravelquist._ext as rq

from support.qev_day import (END, OWN, REF, SELECT_ALL, START, graph_nodes, literal_names, pass_look_back,
                             twin_tables, validation_run)


@pytest.fixture(scope="module")
def generated_day_seed():
    return 23


def names(family, members, params):
    return [f"{family}|{m}|{params}" for m in members]


FIXEDSTART = ["open0", "open1", "high0", "high1", "low0", "low1", "imbalance0", "imbalance1", "imbalance2"]

# (family, parameter lists, names of each list in storing order)
CASES = [
    # levels in the order given; the best bid and offer as level 1, the book's columns otherwise
    ("ob_volume", [[6, 300, [1, 5], OWN], [1, 60, [25, 15, 1], REF]],
     names("ob_volume", ["imbalance_l1", "imbalance_l5"], "6-300-Bi_Sw")
     + names("ob_volume", ["imbalance_l25", "imbalance_l15", "imbalance_l1"], "1-60-Bi_Sp")),
    # a window that is no multiple of the interval is floored but printed as given
    ("ob_volume", [[30, 1900, [15], OWN]], ["ob_volume|imbalance_l15|30-1900-Bi_Sw"]),
    ("ob_center", [[6, 600, [1, 5], OWN], [1, 60, [25, 1], REF]],
     names("ob_center", ["center_l1", "center_l5"], "6-600-Bi_Sw")
     + names("ob_center", ["center_l25", "center_l1"], "1-60-Bi_Sp")),
    # member 0 reads no window: its name carries the markets only, and a second window
    # replaces it with an equal expression while members 1 and 2 of both windows stay
    ("basis", [[6, 300, OWN, REF], [1, 60, OWN, REF]],
     ["basis|basis0|Bi_Sw-Bi_Sp", "basis|basis1|6-300-Bi_Sw-Bi_Sp", "basis|basis2|6-300-Bi_Sw-Bi_Sp",
      "basis|basis1|1-60-Bi_Sw-Bi_Sp", "basis|basis2|1-60-Bi_Sw-Bi_Sp"]),
    # markets swapped: other names, and each ratio the reciprocal before the 1 is subtracted
    ("basis", [[30, 1800, REF, OWN]],
     ["basis|basis0|Bi_Sp-Bi_Sw", "basis|basis1|30-1800-Bi_Sp-Bi_Sw", "basis|basis2|30-1800-Bi_Sp-Bi_Sw"]),
    ("index", [[6, 300, OWN], [1, 90, OWN]],
     ["index|basis0|Bi_Sw", "index|basis1|6-300-Bi_Sw", "index|basis2|6-300-Bi_Sw",
      "index|basis1|1-90-Bi_Sw", "index|basis2|1-90-Bi_Sw"]),
    ("funding_rate", [[1, 600, OWN], [6, 1800, OWN]],
     ["funding_rate|rate0|Bi_Sw", "funding_rate|rate1|1-600-Bi_Sw", "funding_rate|rate2|1-600-Bi_Sw",
      "funding_rate|rate1|6-1800-Bi_Sw", "funding_rate|rate2|6-1800-Bi_Sw"]),
    # no window: the names carry the merge step alone
    ("fixedstart", [[6, OWN], [1, REF]],
     names("fixedstart", FIXEDSTART, "6-Bi_Sw") + names("fixedstart", FIXEDSTART, "1-Bi_Sp")),
]


@pytest.mark.parametrize("family,lists,expected", CASES)
def test_expressions_agree_with_the_built_in_family(qev_calc, day_map, family, lists, expected):
    for name, a, b in twin_tables(qev_calc, day_map, family, lists, expected):
        assert np.isfinite(a.to_numpy(float)).mean() > 0.5, name  # the comparison covers real values
        # the same missing and infinite cells, finite cells to a relative 1e-9
        np.testing.assert_allclose(b.to_numpy(float), a.to_numpy(float), rtol=1e-9, atol=0, err_msg=name)


@pytest.mark.parametrize("member,args,series", [
    ("add_ob_volume_exprs", (6, 300, [1], OWN),
     [f"{OWN}.{c}{side}_{x}_60s" for c in ("", "c") for side in ("bid", "ask") for x in ("p", "q")]),
    ("add_ob_volume_exprs", (1, 300, [5], OWN),
     [f"{OWN}.{c}{side}_l5_pq_10s" for c in ("", "c") for side in ("bid", "ask")]),
    ("add_ob_center_exprs", (6, 600, [1], OWN),
     [f"{OWN}.price"] + [f"{OWN}.{c}{side}_{x}_60s" for c in ("", "c") for side in ("bid", "ask") for x in ("p", "q")]),
    ("add_ob_center_exprs", (6, 600, [5], OWN),
     [f"{OWN}.price"] + [f"{OWN}.{c}{side}_l5_{x}_60s" for c in ("", "c") for side in ("bid", "ask")
                         for x in ("q", "pq")]),
    # a whole float merge step reads the merged series of its integer
    ("add_ob_center_exprs", (6.0, 600, [5], OWN),
     [f"{OWN}.price"] + [f"{OWN}.{c}{side}_l5_{x}_60s" for c in ("", "c") for side in ("bid", "ask")
                         for x in ("q", "pq")]),
    ("add_basis_exprs", (6, 300, OWN, REF),
     [f"{OWN}.price", f"{REF}.price", f"{OWN}.mclose_60s", f"{OWN}.cmclose_60s", f"{REF}.mclose_60s",
      f"{REF}.cmclose_60s"]),
    ("add_index_exprs", (6, 300, "Okex_LinearSwap"),
     [f"Okex_LinearSwap.{s}" for s in ("price", "index_price", "mclose_60s", "cmclose_60s", "index_price_60s",
                                       "cindex_price_60s")]),
    ("add_funding_rate_exprs", (1, 600, "Bybit_LinearSwap"),
     [f"Bybit_LinearSwap.{s}" for s in ("funding_rate", "funding_rate_10s", "cfunding_rate_10s")]),
    ("add_fixedstart_exprs", (6, OWN),
     [f"{OWN}.price"] + [f"{OWN}.{c}{raw}_60s" for c in ("", "c") for raw in ("open", "high", "low", "bpq", "spq")]),
    ("add_fixedstart_exprs", (1, OWN),
     [f"{OWN}.price"] + [f"{OWN}.{c}{raw}_10s" for c in ("", "c") for raw in ("open", "high", "low", "bpq", "spq")]),
])
def test_series_read(qev_calc, member, args, series):
    m = {"keep|me|": 1}
    assert getattr(qev_calc, member)(m, *args) is m
    assert {s for name in list(m)[1:] for s in literal_names(m[name])} == set(series)


BOOK_FAMILIES = [("ob_volume", "imbalance"), ("ob_center", "center")]


# (levels, each entry's level text and whether it reads the best bid and offer)
@pytest.mark.parametrize("levels,expected", [
    ([], []),
    ([1.0], [("1.0", True)]),  # equal to 1: the best bid and offer, named as given
    (["1"], [("1", False)]),  # text is not equal to 1: a book level
    ([5, 5], [("5", False)]),
    ([5, 1], [("5", False), ("1", True)]),
])
@pytest.mark.parametrize("family,member", BOOK_FAMILIES)
def test_book_levels(qev_calc, family, member, levels, expected):
    m = getattr(qev_calc, f"add_{family}_exprs")({}, 6, 300, levels, OWN)
    assert list(m) == [f"{family}|{member}_l{text}|6-300-Bi_Sw" for text, _ in expected]
    for (text, best), e in zip(expected, m.values()):
        read = set(literal_names(e))
        assert ({f"{OWN}.bid_p_60s", f"{OWN}.cask_q_60s"} <= read) == best
        assert (f"{OWN}.bid_l{text}_pq_60s" in read) == (not best)


# A level without book columns: the built-in family stops at its missing key, the
# expression family stores the entry and leaves the series to the engine's plan. A whole
# float level keeps its text in the name and reads its integer's series.
@pytest.mark.parametrize("family,member", BOOK_FAMILIES)
@pytest.mark.parametrize("level", [10, 10.0])
def test_level_without_book_columns(qev_calc, day_map, family, member, level):
    name = f"{family}|{member}_l{level}|6-300-Bi_Sw"
    m = getattr(qev_calc, f"add_{family}_exprs")({}, 6, 300, [5, level], OWN)
    assert list(m) == [f"{family}|{member}_l5|6-300-Bi_Sw", name]
    assert f"{OWN}.bid_l{int(level)}_pq_60s" in literal_names(m[name])
    built_in = {k: v.copy() for k, v in day_map.items()}
    with pytest.raises(KeyError):
        getattr(rq.feature.PYFeatureCalculator(), f"add_{family}_features")(built_in, 6, 300, [5, level], OWN)
    # the stand-in's run names the series the data lacks
    with pytest.raises(KeyError, match=f"bid_l{int(level)}_pq"):
        qev_calc.add_features(day_map, {family: [[6, 300, [level], OWN]]}, SELECT_ALL, True, 1, START, END)


# The funding-time member writes nothing but checks its market as the other members do.
@pytest.mark.parametrize("market,error", [("Binance", ValueError), ("Kraken_Spot", KeyError)])
def test_funding_time_checks_its_market(qev_calc, market, error):
    m = {}
    with pytest.raises(error):
        qev_calc.add_funding_time_exprs(m, market)
    assert m == {}


# Member 0 is the row's value itself; member 2 sets it against the window mean of member 1.
@pytest.mark.parametrize("member,args,names_", [
    ("add_basis_exprs", (6, 300, OWN, OWN), ["basis|basis0|Bi_Sw-Bi_Sw", "basis|basis1|6-300-Bi_Sw-Bi_Sw",
                                             "basis|basis2|6-300-Bi_Sw-Bi_Sw"]),
    ("add_funding_rate_exprs", (1, 600, "Bybit_LinearSwap"),
     ["funding_rate|rate0|By_Sw", "funding_rate|rate1|1-600-By_Sw", "funding_rate|rate2|1-600-By_Sw"]),
])
def test_row_and_window_members(qev_calc, member, args, names_):
    m = getattr(qev_calc, member)({}, *args)
    assert list(m) == names_
    zero, one, two = m.values()
    assert one.op == "merge_mean" and one.params == (args[0], args[1] // (10 * args[0]), True)
    assert two.op == "sub" and two.inputs == (zero, one)


# A market without funding or index series: the built-in family stops at its missing key,
# the expression family stores its entries and leaves the series to the engine's plan.
@pytest.mark.parametrize("family,stored", [
    ("index", ["index|basis0|Bi_Sp", "index|basis1|6-300-Bi_Sp", "index|basis2|6-300-Bi_Sp"]),
    ("funding_rate", ["funding_rate|rate0|Bi_Sp", "funding_rate|rate1|6-300-Bi_Sp",
                      "funding_rate|rate2|6-300-Bi_Sp"]),
])
def test_market_without_funding_series(qev_calc, day_map, family, stored):
    assert list(getattr(qev_calc, f"add_{family}_exprs")({}, 6, 300, REF)) == stored
    built_in = {k: v.copy() for k, v in day_map.items()}
    with pytest.raises(KeyError):
        getattr(rq.feature.PYFeatureCalculator(), f"add_{family}_features")(built_in, 6, 300, REF)


@pytest.mark.parametrize("args,error,stored", [
    ((6, 300, "Kraken_Spot", REF), KeyError, []),
    ((6, 300, OWN, ""), ValueError, []),  # the reference market is required: no empty one
    ((6, 300, OWN, "Binance_Futures"), KeyError, []),
])
def test_basis_checks_both_markets_first(qev_calc, args, error, stored):
    m = {}
    with pytest.raises(error):
        qev_calc.add_basis_exprs(m, *args)
    assert list(m) == stored


def test_basis_needs_its_reference_market(qev_calc):
    with pytest.raises(TypeError):
        qev_calc.add_basis_exprs({}, 6, 300, OWN)


def test_fixed_start_sums_are_not_rescaled(qev_calc):
    # the running sums enter as read: no row time, no first row, no window
    m = qev_calc.add_fixedstart_exprs({}, 6, OWN)
    assert list(m) == names("fixedstart", FIXEDSTART, "6-Bi_Sw")
    assert {node.op for node in graph_nodes(m.values())} == {"literal", "log", "truediv", "add", "sub"}


# The funding-time family has no expressions: in the full validation run its built-in
# features are named without a counterpart, beside a family compared value by value.
def test_funding_time_in_the_validation_run(monkeypatch, qev_engine, tmp_path, generated_day):
    fmap, issues = generated_day
    pass_look_back(monkeypatch)
    plan = {"funding_time": [[OWN]], "fixedstart": [[6, OWN]]}
    compared = names("fixedstart", FIXEDSTART, "6-Bi_Sw")
    lacking = ["funding_time|time0|Bi_Sw", "funding_time|time1|Bi_Sw"]
    fm, qm, got = validation_run(tmp_path, {k: v.copy() for k, v in fmap.items()}, issues, plan, compared[0])
    assert set(lacking) <= set(fm) and not set(lacking) & set(qm)
    assert sorted(got) == sorted(compared + lacking)
    for name in lacking:
        assert got[name]["no_counterpart"] is True
        assert all(np.isnan(got[name][m]) for m in ("corr", "rcorr", "max_abs_diff", "max_rel_diff"))
    for name in compared:
        assert "no_counterpart" not in got[name]
        assert got[name]["max_abs_diff"] < 1e-12 and got[name]["corr"] == pytest.approx(1.0, abs=1e-12)
