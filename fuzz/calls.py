"""Random calls of the public functions of every namespace: odd shapes, lengths, dtypes,
window sizes and steps (zero, negative, huge), mismatched lengths, empty tables and
frames without columns. A call must return or raise one of CLEAR_ERRORS; the runner
catches crashes, hangs and runaway memory.
"""
import math
import random
import traceback

import numpy as np
import pandas as pd

# Besides ValueError, TypeError and KeyError, the library deliberately raises IndexError (an
# index or table row out of range), OverflowError (an integer argument too large for its
# C type) and ZeroDivisionError (a zero divisor argument) where its tests pin them.
CLEAR_ERRORS = (ValueError, TypeError, KeyError, IndexError, OverflowError, ZeroDivisionError)
STEP_NS = 10 * 10**9
SPREAD_STEPS = 97  # steps between the rows given to the weights, so long inputs span several days
DATES = ["20240101", "20240102", "20240103"]

ODD_SHARE = 0.15  # share of arguments drawn from the odd values; the rest are ordinary
COUNTS = [0, -1, -2, 2**30, 2**31 - 1, 2**31, 2**32, 2**62, 2**63 - 1, -(2**63), 2**64]
REALS = [0.0, 1.0, -1.0, 2.0, 1e-300, 1e308, -1e308, math.nan, math.inf, -math.inf]
LENGTHS = [0, 1, 2, 3000]
DTYPES = ["float32", "int64", "int32", "bool", "object"]
SHIFT_NS = 3 * 10**9  # moves timestamps off the grid


def setup(work):
    import os
    import sys

    import ravelquist._ext as rq

    # the family targets build their maps with the tests' generators
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

    rq.tools.Constants.DATES = DATES
    return rq


# ---- random arguments: mostly ordinary, sometimes odd ----------------------------------------

def odd(rng):
    return rng.random() < ODD_SHARE


def count(rng):
    """A window, step or count."""
    return rng.choice(COUNTS) if odd(rng) else rng.randint(1, 12)


def real(rng):
    """A quantile, fee, limit or threshold."""
    return rng.choice(REALS) if odd(rng) else rng.uniform(0, 1)


def length(rng):
    return rng.choice(LENGTHS) if odd(rng) else rng.randint(3, 80)


def values(rng, shape):
    """Random numbers with missing and infinite cells, sometimes in another dtype or layout."""
    g = np.random.default_rng(rng.randrange(2**32))
    v = g.normal(size=shape) * 10.0 ** g.integers(-3, 4)
    v[g.random(shape) < 0.1] = np.nan
    v[g.random(shape) < 0.02] = np.inf
    if odd(rng):
        dtype = rng.choice(DTYPES)
        v = (np.nan_to_num(v, posinf=7, neginf=-7) if dtype in ("int64", "int32", "bool") else v).astype(dtype)
    if v.ndim == 2 and odd(rng):
        v = np.asfortranarray(v)
    if v.ndim >= 1 and v.shape[0] > 1 and odd(rng):
        v = v[::2]  # not contiguous
    return v


def ts_index(rng, n):
    """Interval-end timestamps, mostly a clean 10 s grid, sometimes unsorted, repeated or off it."""
    first = rng.choice([1, 600, 601, 8640, rng.randint(-5, 10**6)])
    ts = (np.arange(n, dtype=np.int64) + first) * STEP_NS + pd.Timestamp(DATES[0]).value
    if odd(rng) and n > 1:
        choice = rng.randrange(3)
        if choice == 0:
            ts = ts[::-1].copy()
        elif choice == 1:
            ts[n // 2] = ts[0]
        else:
            ts = ts + SHIFT_NS
    return pd.Index(ts, name="ts")


def frame(rng, rows=None, cols=None):
    rows = length(rng) if rows is None else rows
    cols = (0 if odd(rng) else rng.randint(1, 5)) if cols is None else cols
    v = values(rng, (rows, cols))
    return pd.DataFrame(v, index=ts_index(rng, len(v)), columns=[f"S{i}" for i in range(cols)])


def paired(rng):
    """Two tables, mostly of the same shape."""
    a = frame(rng)
    if odd(rng):
        return a, frame(rng)
    return a, pd.DataFrame(values(rng, a.shape), index=a.index, columns=a.columns)


def long_table(rng):
    """Rows of (ts, symbol), the shape the scaler and the models take."""
    n = length(rng)
    symbols = [f"S{i}" for i in range(rng.randint(1, 4))]
    ts = np.sort(np.random.default_rng(rng.randrange(2**32)).integers(0, 50, n)) * STEP_NS
    index = pd.MultiIndex.from_arrays([ts, [rng.choice(symbols) for _ in range(n)]], names=["ts", "symbol"])
    cols = 0 if odd(rng) else rng.randint(1, 3)
    return pd.DataFrame(values(rng, (n, cols)), index=index, columns=[f"f{i}" for i in range(cols)])


def limits(rng, unset=True):
    """A pair of limits, or None (fixed limits left unset) when `unset`; sometimes one that is no
    pair, which the settings' readers refuse up front."""
    if odd(rng):
        return rng.choice([(1, 0), (real(rng), real(rng)), (0.5,), "ab", 3, (math.nan, 1), None])
    return rng.choice(([None] if unset else []) + [(0, 1), (-3, 3), (0.1, 0.9), (0.0, 1.0), [0.2, 0.8]])


def pick(rng, ordinary, unusual):
    """One of the ordinary choices, sometimes an unusual one."""
    return rng.choice(unusual) if odd(rng) else rng.choice(ordinary)


def sign(rng):
    return count(rng) if odd(rng) else rng.choice([1, -1])


# ---- targets: each takes (rng, rq) and makes one call ----------------------------------------

def engine_weighted_quantile(rng, rq):
    n = length(rng)
    m = n if rng.random() < 0.7 else length(rng)
    rq.engine.calculate_weighted_quantile(values(rng, n), values(rng, m), count(rng), real(rng))


def engine_rolling_weighted_quantile(rng, rq):
    df, cdf = paired(rng)
    rq.engine.calculate_rolling_weighted_quantile(df.to_numpy(), cdf.to_numpy(), count(rng), count(rng), real(rng),
                                                  count(rng), count(rng))


def engine_first_hitting_time(rng, rq):
    n = length(rng)
    t = np.arange(length(rng) if odd(rng) else n, dtype=pick(rng, ["int64"], ["int32", "float64"]))
    rq.engine.find_first_hitting_time(t, values(rng, (n, rng.randint(0, 3))), real(rng), sign(rng))


def feature_merged(rng, rq):
    agg = pick(rng, ["first", "max", "min", "last", "sum"], ["mean", "", None])
    calc = rq.feature.MergedIntervalFeatureCalculator(agg, count(rng))
    calc.calculate(frame(rng))


def feature_rolling(rng, rq):
    stat = pick(rng, ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime", "std", "lr", "corr", "maxref",
                      "minref"], ["median", "", None])
    q = real(rng) if stat == "quantile" or odd(rng) else None
    calc = rq.feature.RollingStatisticsCalculator(stat, count(rng), count(rng), rng.random() < 0.5, q=q)
    df, cdf = paired(rng)
    ref_df, ref_cdf = paired(rng) if odd(rng) else (df * 2, cdf * 2)
    calc.calculate(df, None if odd(rng) else cdf, ref_df, ref_cdf)


def data_functions(rng, rq):
    d = rq.data
    choice = rng.randrange(4)
    if choice == 0:
        f = frame(rng, cols=1)
        d.calculate_funding_time(f.iloc[:, 0] if f.shape[1] else f.index.to_series(), rng.random() < 0.5)
    elif choice == 1:
        date = rng.choice(["20240101", "20240230", "00000101", "99991231", "2024011", "", "abcdefgh", "20241301"])
        d.create_empty_dataframe(date, "Binance", rng.choice(["LinearSwap", "Spot", "Nowhere"]), "AAAUSDT")
    elif choice == 2:
        keys = rng.sample(["price", "move", "funding_time", "Binance_LinearSwap.price", "x"], rng.randint(0, 3))
        d.transform_features_map_to_full_features_df({k: frame(rng) for k in keys})
    else:
        d.get_trade_symbols(["A", "B"][:rng.randint(0, 2)], ["B", "C"][:rng.randint(0, 2)],
                            rng.choice(["any", "all", "none"]))


def loss_functions(rng, rq):
    import lightgbm as lgb

    L = rq.loss
    name = rng.choice(["normal_nll", "t_nll", "pnl", "soft_pnl", "normalized_pnl"])
    shared = rng.random() < 0.5
    make = {
        "normal_nll": lambda: L.NormalDistributionNLLLoss(name, "analytical", shared),
        "t_nll": lambda: L.TDistributionNLLLoss(name, "analytical", shared, real(rng)),
        "pnl": lambda: L.PNLLoss(name, "analytical", shared, real(rng)),
        "soft_pnl": lambda: L.SoftPNLLoss(name, "analytical", shared, real(rng), real(rng)),
        "normalized_pnl": lambda: L.NormalizedPNLLoss(name, "analytical", shared, real(rng), real(rng)),
    }
    loss = make[name]()
    n = length(rng)
    y = values(rng, n)
    w = values(rng, length(rng) if odd(rng) else n) if rng.random() < 0.5 else None
    pred_columns = 2 if name.endswith("nll") else 1
    pred = values(rng, pick(rng, [(n, pred_columns) if pred_columns > 1 else (n,)], [(n, 3), (length(rng),)]))
    choice = rng.randrange(3)
    if choice == 0:
        loss.calculate_init_score_analytical(y, w)
    else:
        dataset = lgb.Dataset(None, label=np.asarray(y, float), weight=None if w is None else np.asarray(w, float))
        (loss.objective if choice == 1 else loss.feval)(pred, dataset)


def scaler_functions(rng, rq):
    params = {"name": pick(rng, ["clip", "tanh", None], ["lower_upper", "bogus"]), "vlimits": limits(rng),
              "qlimits": limits(rng, unset=False), "is_limits_shared": rng.random() < 0.5, "inner_scale": real(rng),
              "outer_scale": real(rng)}
    fit, scale = rq.scaler.setup_scaler(params)
    train = long_table(rng)
    stats = {} if odd(rng) else fit(train)
    scale(stats, train, long_table(rng) if odd(rng) else train.iloc[::-1])


def weight_functions(rng, rq):
    settings = {"recency_method": pick(rng, [None, "linear", "exponential"], ["bogus"]), "recency_limit": count(rng),
                "max_min_ratio": pick(rng, [1, 2, 5], [real(rng), count(rng)]), "vlimits": limits(rng),
                "qlimits": limits(rng, unset=False), "is_qlimits_shared": rng.random() < 0.5,
                "is_clipped": rng.random() < 0.5, "is_sign_balanced": rng.random() < 0.5,
                "is_scale_adjusting": rng.random() < 0.5, "is_pos_neg_shared": rng.random() < 0.5}
    n = length(rng)
    ts = pd.Timestamp(DATES[0]).value + np.arange(1, 1 + (length(rng) if odd(rng) else n), dtype=np.int64) * (
        STEP_NS * SPREAD_STEPS)
    symbols = [rng.choice(["A", "B"]) for _ in range(length(rng) if odd(rng) else n)]
    rq.weight.setup_weight(settings)(values(rng, n), ts, symbols)


def tools_functions(rng, rq):
    t = rq.tools
    choice = rng.randrange(4)
    if choice == 0:
        t.calculate_cross_sectional_neutralization(frame(rng),
                                                   pick(rng, ["mean", "median", "mean_std", "median_std"], ["x", None]),
                                                   rng.random() < 0.5)
    elif choice == 1:
        t.calculate_date_weight(pick(rng, [None, "linear", "exponential"], ["x"]), count(rng))
    elif choice == 2:
        t.check_merge_step(count(rng))
    else:
        names = rng.sample(["a", "x|a", "ret-10", "ret-60,", "ret_decay-60,2", "a|b", "|", "-", ",", "ret--1"],
                           rng.randint(0, 4))
        t.get_required_cols(names, rng.choice(["", "label", "feature", "x"]))


# One parameter list per built-in family, own and reference blocks mixed; the fuzzer swaps
# numbers and markets for odd ones.
FAMILY_TEMPLATES = {
    "macd": [6, 4, 9, 3, "Binance_LinearSwap"], "rsi": [1, 6, "Binance_LinearSwap"],
    "price_move_range": [6, 300, "Binance_LinearSwap"], "price_trend": [6, 600, "Binance_LinearSwap"],
    "price_volume_corr": [1, 60, "Binance_LinearSwap"], "ohlcv": [6, 600, "Binance_LinearSwap", "Bybit_LinearSwap"],
    "high_low_quantile": [30, 1800, [0.9], "Binance_LinearSwap"], "volatility": [6, 300, "Binance_LinearSwap"],
    "high_low_time": [6, 600, "Binance_LinearSwap"], "volume": [6, 600, "Binance_LinearSwap", "Bybit_LinearSwap"],
    "directional_volume": [3, 300, "Binance_LinearSwap", "Bybit_LinearSwap"],
    "count_volume": [6, 350, "Binance_LinearSwap", "Bybit_LinearSwap"],
    "kline_engulfing": [6, 5, 10, "Binance_LinearSwap"],
    "price_hl_volume": [6, 600, "Binance_LinearSwap", "Bybit_LinearSwap"],
    "volume_spike_ohlcv": [6, 600, "Binance_LinearSwap"], "spread": [6, 300, "Binance_LinearSwap"],
    "bbo_idq": [1, 60, "Binance_LinearSwap"], "bbo_count": [30, 1800, "Binance_LinearSwap"],
    "bbo_move": [6, 600, "Binance_LinearSwap"], "ob_volume": [6, 600, [1, 5], "Binance_LinearSwap"],
    "ob_center": [30, 1800, [1, 25], "Binance_LinearSwap"],
    "basis": [6, 600, "Binance_LinearSwap", "Bybit_LinearSwap"], "index": [6, 300, "Binance_LinearSwap"],
    "fixedstart": [30, "Binance_LinearSwap"], "funding_rate": [6, 600, "Binance_LinearSwap"],
    "funding_time": ["Binance_LinearSwap"],
}
ODD_MARKETS = ["", "Nowhere_Spot", "Binance", "Binance_LinearSwap_X"]


def family_args(rng, template):
    out = []
    for a in template:
        if isinstance(a, int) and odd(rng):
            a = count(rng)
        elif isinstance(a, str) and odd(rng):
            a = rng.choice(ODD_MARKETS)
        elif isinstance(a, list) and odd(rng):
            a = rng.choice([[], [count(rng)], [real(rng)], [0.5, 2.0]])
        out.append(a)
    return out


def feature_daily_entry(rng, rq):
    """The built-in calculator's daily entry over a plan of one or two random families."""
    from oracles import features as fo
    from oracles import book_basis as ob

    rows = pick(rng, [400, 900], [0, 1, 3])
    fmap = ob.add_plain_series(fo.make_features_map(rows=rows, seed=rng.randrange(100)))
    families = rng.sample(sorted(FAMILY_TEMPLATES), rng.randint(1, 2))
    plan = {f: [family_args(rng, FAMILY_TEMPLATES[f])] for f in families}
    index = fmap["price"].index
    start = index[len(index) // 2] if len(index) else 0
    end = index[-1] if len(index) else 0
    rq.feature.PYFeatureCalculator().add_features(fmap, plan, {"method": None, "patterns": []}, start, end)


def sampler_trigger(rng, rq):
    rq.sampler.check_is_triggered(pick(rng, ["any", "all"], ["none", "", None]), real(rng) * 100, real(rng),
                                  real(rng) * 100, real(rng))


TARGETS = [engine_weighted_quantile, engine_rolling_weighted_quantile, engine_first_hitting_time, feature_merged,
           feature_rolling, data_functions, loss_functions, scaler_functions, weight_functions, tools_functions,
           feature_daily_entry, sampler_trigger]


def run(rq, seed, number):
    """One call; returns None when it returned or raised a clear error, else a description."""
    rng = random.Random(f"{seed}/call/{number}")
    target = TARGETS[rng.randrange(len(TARGETS))]
    try:
        target(rng, rq)
    except CLEAR_ERRORS:
        return None
    except Exception as e:
        return f"{target.__name__} raised {type(e).__name__}: {e!s:.300}\n" + traceback.format_exc(limit=-3)
    return None
