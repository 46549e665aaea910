"""Expression twins of the book, basis, funding and fixed-start families: each plan runs through
the stand-in engine and through the built-in calculator on a generated market day (book
levels, funding, a LinearSwap trade market and a Spot reference market), and every feature
must agree."""
import numpy as np
import pytest

import ravelquist._ext as rq
from test_qev_price_exprs import OWN, REF, RUN_DATE, literal_names, run_both


@pytest.fixture(scope="module")
def day_map(tmp_path_factory, read_generated_day):
    fmap, _ = read_generated_day(tmp_path_factory.mktemp("md"), RUN_DATE, symbols=3, days=3, seed=23)
    return fmap


@pytest.fixture
def calc(qev_engine):
    return rq.feature.QEVFeatureCalculator()


def names(family, members, params):
    return [f"{family}|{m}|{params}" for m in members]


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
]


@pytest.mark.parametrize("family,lists,expected", CASES)
def test_expressions_agree_with_the_built_in_family(calc, day_map, family, lists, expected):
    built_in, expressions = run_both(calc, day_map, {family: lists})
    assert list(expressions) == expected and list(built_in) == expected
    for name in expected:
        a, b = built_in[name], expressions[name]
        assert a.index.equals(b.index) and list(a.columns) == list(b.columns), name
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
])
def test_series_read(calc, member, args, series):
    m = {"keep|me|": 1}
    assert getattr(calc, member)(m, *args) is m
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
def test_book_levels(calc, family, member, levels, expected):
    m = getattr(calc, f"add_{family}_exprs")({}, 6, 300, levels, OWN)
    assert list(m) == [f"{family}|{member}_l{text}|6-300-Bi_Sw" for text, _ in expected]
    for (text, best), e in zip(expected, m.values()):
        read = set(literal_names(e))
        assert ({f"{OWN}.bid_p_60s", f"{OWN}.cask_q_60s"} <= read) == best
        assert (f"{OWN}.bid_l{text}_pq_60s" in read) == (not best)


# A level without book columns: the built-in family stops at its missing key, the
# expression family stores the entry and leaves the series to the engine's plan.
@pytest.mark.parametrize("family,member", BOOK_FAMILIES)
def test_level_without_book_columns(calc, day_map, family, member):
    name = f"{family}|{member}_l10|6-300-Bi_Sw"
    m = getattr(calc, f"add_{family}_exprs")({}, 6, 300, [5, 10], OWN)
    assert list(m) == [f"{family}|{member}_l5|6-300-Bi_Sw", name]
    assert f"{OWN}.bid_l10_pq_60s" in literal_names(m[name])
    built_in = {k: v.copy() for k, v in day_map.items()}
    with pytest.raises(KeyError):
        getattr(rq.feature.PYFeatureCalculator(), f"add_{family}_features")(built_in, 6, 300, [5, 10], OWN)


# The funding-time member writes nothing but checks its market as the other members do.
@pytest.mark.parametrize("market,error", [("Binance", ValueError), ("Kraken_Spot", KeyError)])
def test_funding_time_checks_its_market(calc, market, error):
    m = {}
    with pytest.raises(error):
        calc.add_funding_time_exprs(m, market)
    assert m == {}
