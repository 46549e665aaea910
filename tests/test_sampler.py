"""The event-driven label sampler against a plain pandas/numpy loop."""
import re

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

S = rq.sampler
NS = 10**9
STEP = 10 * NS  # one raw row
DAY = "20240102"
MIDNIGHT = pd.Timestamp(DAY).value


# --- the oracle ---------------------------------------------------------------------------

def oracle_trigger(mode, min_time, min_move, time, move):
    if mode == "any":
        return time >= min_time or move >= min_move
    return time >= min_time and move >= min_move


def oracle_sample_valid(price, is_valid, shared, mode, min_time, min_move):
    time_cs = (price.index.values - price.index.values[0]) / 1e9
    previous = price.ffill().shift(1)
    move_cs = (np.log(price / previous).abs().fillna(0).cumsum() * 10000).to_numpy()
    valid = np.asarray(is_valid, dtype=bool)
    live = valid.any(axis=0)
    if shared:
        # A symbol invalid on every row takes no part in the all-symbols test.
        valid = (valid[:, live].all(axis=1) & live.any())[:, None]
        move_cs = move_cs.mean(axis=1, keepdims=True)
    sampled = np.zeros(valid.shape, dtype=bool)
    for s in range(valid.shape[1]):
        last_time = last_move = 0.0
        for i in range(len(time_cs)):
            hit = oracle_trigger(mode, min_time, min_move, time_cs[i] - last_time, move_cs[i, s] - last_move)
            if valid[i, s] and hit:
                sampled[i, s] = True
                last_time, last_move = time_cs[i], move_cs[i, s]
    if shared:
        sampled = np.repeat(sampled, price.shape[1], axis=1) & live
    return pd.DataFrame(sampled, index=price.index, columns=price.columns)


def oracle_sample_data(features_map, params, weights):
    out = dict(features_map)
    start = MIDNIGHT + STEP
    end = MIDNIGHT + 86400 * NS
    for name in ["price", "move", "funding_rate", "funding_time"]:
        out[name] = features_map[name].loc[start:end]
    price = out["price"]
    w = weights[params["date"]]
    min_time, min_move = params["min_time"] / w, params["min_move"] / w
    feature_cols = [k for k in features_map if "|" in k]
    for ret in [k for k in features_map if k.startswith("ret-")]:
        if not feature_cols:
            out[ret] = pd.DataFrame(np.nan, index=price.index, columns=price.columns)
            continue
        total = sum(features_map[k] for k in feature_cols) + features_map[ret]
        is_valid = np.isfinite(total.to_numpy())
        sampled = oracle_sample_valid(price, is_valid, params["is_move_shared"], params["trigger_mode"],
                                      min_time, min_move)
        out[ret] = features_map[ret].where(sampled)
    return out


# --- fixtures -------------------------------------------------------------------------------

SYMBOLS = pd.Index(["AAA", "BBB", "CCC", "DDD"], name="symbol")


def random_price(rng, index, symbols=SYMBOLS, gap_share=0.05):
    steps = rng.normal(0.0, 4e-4, (len(index), len(symbols)))
    price = 100.0 * np.exp(np.cumsum(steps, axis=0))
    price[rng.random(price.shape) < gap_share] = np.nan
    price[3:9, 1] = np.nan  # a gap of several rows
    return pd.DataFrame(price, index=index, columns=symbols)


def day_index(first=MIDNIGHT + STEP, rows=8640):
    return pd.Index(first + np.arange(rows, dtype=np.int64) * STEP, name="ts")


def make_map(rng, n_features=2, labels=("ret-60", "ret-300")):
    """Basic tables over a look-back day, the day and a look-ahead day; features and labels
    over the day, with some non-finite cells."""
    loaded = day_index(MIDNIGHT - 86400 * NS + STEP, 3 * 8640)
    day = day_index()
    fmap = {"price": random_price(rng, loaded)}
    fmap["move"] = fmap["price"].diff()
    fmap["funding_rate"] = pd.DataFrame(1e-4, index=loaded, columns=SYMBOLS)
    fmap["funding_time"] = pd.DataFrame(8.0, index=loaded, columns=SYMBOLS)
    for k in range(n_features):
        f = pd.DataFrame(rng.normal(size=(len(day), len(SYMBOLS))), index=day, columns=SYMBOLS)
        f[rng.random(f.shape) < 0.01] = np.nan
        fmap[f"vol|std|{60 * (k + 1)}-Bi_Sw"] = f
    if n_features:
        fmap["vol|std|60-Bi_Sw"].iloc[100, 2] = np.inf
    for name in labels:
        y = pd.DataFrame(rng.normal(size=(len(day), len(SYMBOLS))), index=day, columns=SYMBOLS)
        y[rng.random(y.shape) < 0.02] = np.nan
        fmap[name] = y
    fmap["ret_decay-60,0.5"] = fmap[labels[0]].copy() if labels else None
    return fmap


def params(**kw):
    p = {"recency_method": None, "recency_limit": 1, "is_move_shared": False, "trigger_mode": "any",
         "min_time": 600, "min_move": 40, "date": DAY}
    p.update(kw)
    return p


# --- check_is_triggered ---------------------------------------------------------------------

@pytest.mark.parametrize("mode, time, move, expected", [
    ("any", 60, 0, True),       # time exactly at its threshold
    ("any", 59.9, 5, True),     # move exactly at its threshold
    ("any", 59.9, 4.9, False),
    ("all", 60, 5, True),
    ("all", 60, 4.9, False),
    ("all", 59.9, 50, False),
    ("any", float("nan"), float("nan"), False),
])
def test_check_is_triggered(mode, time, move, expected):
    assert S.check_is_triggered(mode, 60, 5, time, move) is expected
    assert S.check_is_triggered(trigger_mode=mode, min_time=60, min_move=5, time=time, move=move) is expected


@pytest.mark.parametrize("mode", ["first", "", None, "ANY"])
def test_check_is_triggered_refuses_other_modes(mode):
    with pytest.raises(ValueError, match="^only support any and all$"):
        S.check_is_triggered(mode, 60, 5, 100, 100)


# --- sample_valid_data ----------------------------------------------------------------------

@pytest.mark.parametrize("shared", [False, True])
@pytest.mark.parametrize("mode, min_time, min_move", [("any", 300, 30), ("all", 120, 20), ("any", 0, 1e9),
                                                      ("all", -5, -1)])
@pytest.mark.parametrize("seed", [1, 2])
def test_sample_valid_data_matches_loop(shared, mode, min_time, min_move, seed):
    rng = np.random.default_rng(seed)
    price = random_price(rng, day_index(rows=1500))
    is_valid = rng.random(price.shape) > 0.1
    is_valid[:40, 0] = False
    if seed == 2:
        is_valid[:, 3] = False  # a symbol without data that day
    got = S.sample_valid_data(price, is_valid, shared, mode, min_time, min_move)
    expected = oracle_sample_valid(price, is_valid, shared, mode, min_time, min_move)
    pd.testing.assert_frame_equal(got, expected)
    assert got.to_numpy().any()


def test_time_trigger_samples_every_minute_after_the_first_row():
    price = random_price(np.random.default_rng(0), day_index())
    got = S.sample_valid_data(price, np.ones(price.shape, bool), False, "any", 60, 1e12)
    stamps = pd.to_datetime(got.index[got["AAA"].to_numpy()])
    assert list(stamps[:3].strftime("%H:%M:%S")) == ["00:01:10", "00:02:10", "00:03:10"]
    assert got.sum().tolist() == [1439] * 4


def test_invalid_row_at_threshold_waits_for_next_valid_row():
    index = day_index(rows=20)
    price = pd.DataFrame(100.0, index=index, columns=SYMBOLS[:1])
    is_valid = np.ones((20, 1), bool)
    is_valid[6, 0] = is_valid[7, 0] = False
    got = S.sample_valid_data(price, is_valid, False, "any", 60, 1e9)["AAA"].to_numpy()
    # 60 s is reached at row 6; rows 6 and 7 are invalid, so row 8 is sampled and the
    # next event is 60 s after row 8.
    assert np.flatnonzero(got).tolist() == [8, 14]


# A zero, negative or infinite price is passed over as a missing one.
@pytest.mark.parametrize("gap", [np.nan, 0.0, -100.0, -101.0, np.inf, -np.inf])
def test_price_gap_is_measured_from_last_price_before_it(gap):
    index = day_index(rows=5)
    price = pd.DataFrame({"AAA": [100.0, gap, gap, 101.0, 101.0]}, index=index)
    move = np.log(1.01) * 10000
    got = S.sample_valid_data(price, np.ones((5, 1), bool), False, "any", 1e9, move * (1 - 1e-12))
    assert got["AAA"].tolist() == [False, False, False, True, False]


@pytest.mark.parametrize("route", ["core", "replaced check_is_triggered"])
@pytest.mark.parametrize("shared", [False, True])
@pytest.mark.parametrize("mode, min_time, min_move", [("any", 180, 20), ("all", 60, 10)])
@pytest.mark.parametrize("bad", [0.0, -100.0, np.inf, -np.inf])
def test_a_bad_tick_is_passed_over_as_a_missing_price(monkeypatch, route, shared, mode, min_time, min_move, bad):
    price = random_price(np.random.default_rng(21), day_index(rows=1500))
    is_valid = np.ones(price.shape, bool)
    with_bad, with_nan = price.copy(), price.copy()
    with_bad.iloc[400, 1], with_nan.iloc[400, 1] = bad, np.nan
    if route != "core":
        monkeypatch.setattr(S, "check_is_triggered", oracle_trigger)
    got = S.sample_valid_data(with_bad, is_valid, shared, mode, min_time, min_move)
    expected = oracle_sample_valid(with_nan, is_valid, shared, mode, min_time, min_move)
    pd.testing.assert_frame_equal(got, expected)
    # the move clock goes on after the tick: some later rows are sampled before min_time
    later = np.flatnonzero(got["BBB"].to_numpy()[400:])
    assert (np.diff(later) * STEP / NS < min_time).any() if mode == "any" else len(later) > 100


def test_shared_mode_one_clock_for_live_symbols():
    index = day_index(rows=30)
    price = pd.DataFrame(100.0, index=index, columns=SYMBOLS[:3])
    is_valid = np.ones((30, 3), bool)
    is_valid[:, 2] = False      # dead all day: left out of the test
    is_valid[12, 1] = False     # a live symbol invalid: nobody is sampled on row 12
    got = S.sample_valid_data(price, is_valid, True, "any", 60, 1e9)
    assert np.flatnonzero(got["AAA"]).tolist() == [6, 13, 19, 25]
    assert got["BBB"].tolist() == got["AAA"].tolist()
    assert not got["CCC"].any()


def test_shared_mode_without_any_valid_symbol_samples_nothing():
    price = pd.DataFrame(100.0, index=day_index(rows=30), columns=SYMBOLS[:2])
    got = S.sample_valid_data(price, np.zeros((30, 2), bool), True, "any", 0, 0)
    assert not got.to_numpy().any()


def test_sample_valid_data_checks_shapes_and_mode():
    price = pd.DataFrame(100.0, index=day_index(rows=5), columns=SYMBOLS[:2])
    with pytest.raises(ValueError, match="shape"):
        S.sample_valid_data(price, np.ones((5, 3), bool), False, "any", 0, 0)
    with pytest.raises(ValueError, match="only support any and all"):
        S.sample_valid_data(price, np.ones((5, 2), bool), False, "sometimes", 0, 0)
    with pytest.raises(TypeError, match="DataFrame"):
        S.sample_valid_data(price.to_numpy(), np.ones((5, 2), bool), False, "any", 0, 0)
    # Without a cell to test the mode is never looked at.
    empty = S.sample_valid_data(price.iloc[:0], np.ones((0, 2), bool), False, "sometimes", 0, 0)
    assert empty.shape == (0, 2) and empty.dtypes.eq(bool).all()


# --- sample_data ----------------------------------------------------------------------------

@pytest.mark.parametrize("kw", [
    {},
    {"is_move_shared": True},
    {"trigger_mode": "all", "min_time": 120, "min_move": 15},
    {"recency_method": "linear", "recency_limit": 3},
    {"recency_method": "exponential", "recency_limit": 5, "is_move_shared": True, "trigger_mode": "all"},
])
def test_sample_data_matches_loop(three_dates, kw):
    fmap = make_map(np.random.default_rng(7))
    p = params(**kw)
    weights = rq.tools.calculate_date_weight(p["recency_method"], p["recency_limit"])
    expected = oracle_sample_data(fmap, p, weights)
    untouched = {k: v for k, v in fmap.items() if "|" in k or k.startswith("ret_decay-")}
    old_labels = {k: fmap[k].copy() for k in ("ret-60", "ret-300")}
    label_objects = {k: fmap[k] for k in ("ret-60", "ret-300")}
    got = S.sample_data(fmap, p)
    assert got is fmap and list(got) == list(expected)
    for k, v in expected.items():
        pd.testing.assert_frame_equal(got[k], v, check_freq=False)
    assert got["ret-60"].notna().to_numpy().sum() > 10
    for k, v in untouched.items():
        assert got[k] is v
    for k, v in label_objects.items():
        # A new table: the caller's (shared with the expression map) is not changed.
        assert got[k] is not v
        pd.testing.assert_frame_equal(v, old_labels[k])


def test_sum_of_many_features_keeps_their_order_in_every_cell(three_dates):
    # enough feature cells for the sum to be spread over threads; the cells where the order of
    # the additions decides whether the sum overflows are valid only as the features come
    fmap = make_map(np.random.default_rng(8), n_features=12)
    features = [k for k in fmap if "|" in k]
    for row, col, values in ((200, 1, (1e308, 1e308, -1e308)), (300, 3, (1e308, -1e308, 1e308))):
        for name, value in zip(features, values):
            fmap[name].iloc[row, col] = value
    p = params()
    expected = oracle_sample_data(fmap, p, rq.tools.calculate_date_weight(p["recency_method"], p["recency_limit"]))
    total = sum(fmap[k] for k in features)
    assert not np.isfinite(total.iloc[200, 1]) and np.isfinite(total.iloc[300, 3])
    got = S.sample_data(fmap, p)
    for k, v in expected.items():
        pd.testing.assert_frame_equal(got[k], v, check_freq=False)


@pytest.mark.parametrize("position, weight", [(0, 2 / 3), (2, 4 / 3)])
def test_date_weight_divides_thresholds(restore_constants, position, weight):
    # Linear weights from 1 to 2 over three dates are 2/3, 1 and 4/3.
    restore_constants.DATES = [DAY if i == position else d for i, d in
                               enumerate(["20231230", "20231231", "20240101"])]
    w = rq.tools.calculate_date_weight("linear", 2)[DAY]
    assert w == pytest.approx(weight)
    fmap = make_map(np.random.default_rng(3))
    price = fmap["price"].loc[MIDNIGHT + STEP:MIDNIGHT + 86400 * NS]
    got = S.sample_data(fmap, params(recency_method="linear", recency_limit=2, min_time=60, min_move=1e12))
    kept = got["ret-60"].notna()
    # The time threshold is 60 / w seconds: every valid row at least that long after the last.
    seen = np.flatnonzero(kept["AAA"].to_numpy())
    assert np.all(np.diff(price.index[seen]) / NS >= 60 / w)
    plain = make_map(np.random.default_rng(3))
    S.sample_data(plain, params(min_time=60 / w, min_move=1e12))
    pd.testing.assert_frame_equal(got["ret-60"], plain["ret-60"])


def test_sample_data_weight_two_halves_thresholds(restore_constants):
    # Linear weights from 1 to 3 over two dates are 0.5 and 1.5: the first date's
    # thresholds double.
    restore_constants.DATES = [DAY, "20240103"]
    fmap = make_map(np.random.default_rng(4))
    got = S.sample_data(fmap, params(recency_method="linear", recency_limit=3, min_time=60, min_move=1e12))
    plain = make_map(np.random.default_rng(4))
    S.sample_data(plain, params(min_time=120, min_move=1e12))
    pd.testing.assert_frame_equal(got["ret-300"], plain["ret-300"])


def test_map_without_features_blanks_every_label(three_dates):
    fmap = make_map(np.random.default_rng(5), n_features=0)
    S.sample_data(fmap, params())
    for k in ("ret-60", "ret-300"):
        assert fmap[k].shape == (8640, 4) and fmap[k].isna().all().all()
        pd.testing.assert_index_equal(fmap[k].index, fmap["price"].index)
    assert fmap["ret_decay-60,0.5"].notna().any().any()


def test_map_without_labels_cuts_basic_tables_and_still_needs_the_date(restore_constants):
    restore_constants.DATES = [DAY]
    fmap = make_map(np.random.default_rng(6), labels=())
    del fmap["ret_decay-60,0.5"]
    S.sample_data(fmap, params())
    for k in ("price", "move", "funding_rate", "funding_time"):
        assert fmap[k].index[0] == MIDNIGHT + STEP and fmap[k].index[-1] == MIDNIGHT + 86400 * NS
    restore_constants.DATES = ["20240101"]
    with pytest.raises(KeyError):
        S.sample_data(make_map(np.random.default_rng(6), labels=()), params())


def test_date_listed_twice_takes_its_first_weight(restore_constants):
    restore_constants.DATES = [DAY, "20240103", DAY]
    fmap = make_map(np.random.default_rng(8))
    S.sample_data(fmap, params(recency_method="linear", recency_limit=3, min_time=60, min_move=1e12))
    plain = make_map(np.random.default_rng(8))
    S.sample_data(plain, params(min_time=60 / 0.5, min_move=1e12))
    pd.testing.assert_frame_equal(fmap["ret-60"], plain["ret-60"])


@pytest.mark.parametrize("missing", ["recency_method", "min_move", "date", "trigger_mode"])
def test_missing_setting_fails_before_the_map_changes(three_dates, missing):
    fmap = make_map(np.random.default_rng(9))
    before = dict(fmap)
    p = params()
    del p[missing]
    with pytest.raises(KeyError, match=missing):
        S.sample_data(fmap, p)
    assert all(fmap[k] is v for k, v in before.items())


def test_bad_date_and_bad_mode(three_dates):
    fmap = make_map(np.random.default_rng(10))
    before = dict(fmap)
    with pytest.raises(ValueError):
        S.sample_data(fmap, params(date="2024-13-45"))
    assert all(fmap[k] is v for k, v in before.items())
    with pytest.raises(ValueError, match="only support any and all"):
        S.sample_data(fmap, params(trigger_mode="both"))
    assert fmap["ret-60"] is before["ret-60"]


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("mode", ["any", "all"])
@pytest.mark.parametrize("min_time", [NAN, INF, -INF, 600])
@pytest.mark.parametrize("min_move", [NAN, INF, -INF, 40])
def test_thresholds_are_refused_exactly_when_they_can_only_give_an_empty_table(three_dates, mode, min_time, min_move):
    fmap = make_map(np.random.default_rng(14))
    before = dict(fmap)
    p = params(trigger_mode=mode, min_time=min_time, min_move=min_move)
    expected = oracle_sample_data(fmap, p, rq.tools.calculate_date_weight(None, 1))
    empty = all(expected[k].isna().all().all() for k in ("ret-60", "ret-300"))
    if not empty:
        S.sample_data(fmap, p)
        pd.testing.assert_frame_equal(fmap["ret-60"], expected["ret-60"])
        return
    with pytest.raises(ValueError, match=r"^min_(time|move) .* can only give an empty table: "):
        S.sample_data(fmap, p)
    assert all(fmap[k] is v for k, v in before.items())


@pytest.mark.parametrize("over, error, message", [
    ({"trigger_mode": "all", "min_time": NAN}, ValueError,
     "min_time NaN can only give an empty table: no time reaches it, and trigger_mode 'all' needs both thresholds "
     "reached"),
    ({"trigger_mode": "all", "min_move": INF}, ValueError,
     "min_move inf can only give an empty table: no move reaches it, and trigger_mode 'all' needs both thresholds "
     "reached"),
    ({"min_time": INF, "min_move": NAN}, ValueError,
     "min_time inf and min_move NaN can only give an empty table: no time or move reaches either, and trigger_mode "
     "'any' needs one of them reached"),
    ({"min_time": "120"}, TypeError, "min_time must be a real number, not str"),
    ({"min_move": None}, TypeError, "min_move must be a real number, not NoneType"),
    ({"min_time": np.timedelta64(60, "s")}, TypeError, "min_time must be a real number, not numpy.timedelta64"),
])
def test_thresholds_that_cannot_sample_are_named(three_dates, over, error, message):
    fmap = make_map(np.random.default_rng(15))
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        S.sample_data(fmap, params(**over))


def test_tables_off_the_day_grid_are_refused(three_dates):
    fmap = make_map(np.random.default_rng(11))
    fmap["vol|std|60-Bi_Sw"] = fmap["vol|std|60-Bi_Sw"].iloc[1:]
    with pytest.raises(ValueError, match="vol|std|60-Bi_Sw"):
        S.sample_data(fmap, params())
    fmap = make_map(np.random.default_rng(11))
    fmap["ret-300"] = fmap["ret-300"][SYMBOLS[::-1]]
    with pytest.raises(ValueError, match="ret-300"):
        S.sample_data(fmap, params())


def test_shared_mode_day_with_a_symbol_without_data(three_dates):
    fmap = make_map(np.random.default_rng(12))
    day = slice(MIDNIGHT + STEP, MIDNIGHT + 86400 * NS)
    fmap["price"].loc[day, "DDD"] = np.nan
    for k in ("vol|std|60-Bi_Sw", "vol|std|120-Bi_Sw", "ret-60", "ret-300"):
        fmap[k]["DDD"] = np.nan
    p = params(is_move_shared=True)
    expected = oracle_sample_data(fmap, p, rq.tools.calculate_date_weight(None, 1))
    S.sample_data(fmap, p)
    for k in ("ret-60", "ret-300"):
        pd.testing.assert_frame_equal(fmap[k], expected[k])
        kept = fmap[k].notna()
        assert kept["AAA"].sum() > 10 and not kept["DDD"].any()


def test_day_without_loaded_rows(three_dates):
    fmap = make_map(np.random.default_rng(13))
    for k, v in list(fmap.items()):
        fmap[k] = v.iloc[:0]
    S.sample_data(fmap, params(is_move_shared=True))
    assert fmap["ret-60"].shape == (0, 4) and fmap["price"].shape == (0, 4)
