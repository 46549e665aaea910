"""Scaler fit and transform, and sample weights, against their pandas formulations.

Prints best-of times and the ratio (pandas / ours) for a 200,000 x 50 feature table of 20
symbols, and for the sample weights of 1,000,000 labelled rows.
"""

import numpy as np
import pandas as pd

import ravelquist._ext as rq
from timing import best_of

ROWS, COLS, SYMBOLS = 200_000, 50, 20


def table():
    rng = np.random.default_rng(0)
    sym = np.array([f"S{k:02d}" for k in range(SYMBOLS)])[rng.integers(0, SYMBOLS, ROWS)]
    index = pd.MultiIndex.from_arrays([np.arange(ROWS) * 10**10, sym], names=["ts", "symbol"])
    values = rng.normal(size=(ROWS, COLS))
    values[rng.random(values.shape) < 0.05] = np.nan
    return pd.DataFrame(values, index=index, columns=[f"f|{j}" for j in range(COLS)])


def pandas_fit(df, q):
    g = df.groupby(level=1)
    return g.quantile(q[0], interpolation="lower"), g.quantile(q[1], interpolation="higher")


def pandas_clip(df, lower, upper):
    sym = df.index.get_level_values(1)
    return df.clip(lower=lower.loc[sym].to_numpy(), upper=upper.loc[sym].to_numpy(), axis=1)


def pandas_tanh(df, lower, upper, inner, outer):
    sym = df.index.get_level_values(1)
    width = upper.loc[sym].to_numpy() - lower.loc[sym].to_numpy()
    return pd.DataFrame(np.tanh(inner * (df.to_numpy() / width)), index=df.index, columns=df.columns) * outer


def pandas_weight(y, ts, sym, dates, r, q):
    day = pd.to_datetime(ts - 10 * 10**9).strftime("%Y%m%d")
    recency = pd.Series(np.linspace(1, 2, len(dates)) / np.linspace(1, 2, len(dates)).mean(), index=dates)
    rec = recency.loc[day].to_numpy()
    raw = pd.Series(np.abs(y))
    lo = raw.quantile(q[0], interpolation="lower")
    hi = raw.quantile(q[1], interpolation="higher")
    mm = raw.clip(lo, hi).to_numpy() + (hi - r * lo) / (r - 1)
    s = pd.Series(np.abs(y))
    pos = s[y > 0].groupby(sym[y > 0]).sum().reindex(np.unique(sym), fill_value=0)
    neg = s[y < 0].groupby(sym[y < 0]).sum().reindex(np.unique(sym), fill_value=0)
    npos = pd.Series(y > 0).groupby(sym).sum()
    nneg = pd.Series(y < 0).groupby(sym).sum()
    d = nneg * pos + npos * neg
    p, n, dd = pos.loc[sym].to_numpy(), neg.loc[sym].to_numpy(), d.loc[sym].to_numpy()
    base = np.where(y > 0, n, np.where(y < 0, p, np.sqrt(p * n)))
    sb = base * (p + n) / dd
    sb[np.isnan(sb)] = np.nanmean(sb)
    w = rec * mm * sb
    return w / w.mean()


def main():
    df = table()
    q = (0.01, 0.99)
    fit, scale = rq.scaler.setup_scaler({"name": "clip", "vlimits": None, "qlimits": q, "is_limits_shared": False,
                                         "inner_scale": 1.0, "outer_scale": 1.0})
    _, scale_tanh = rq.scaler.setup_scaler({"name": "tanh", "vlimits": None, "qlimits": q,
                                            "is_limits_shared": False, "inner_scale": 0.5, "outer_scale": 2.0})
    stats = fit(df)
    lower, upper = pandas_fit(df, q)
    np.testing.assert_allclose(pd.DataFrame.from_dict(stats["lower"], orient="index").to_numpy(), lower.to_numpy())
    np.testing.assert_allclose(scale(stats, df, df.iloc[:1])[0].to_numpy(), pandas_clip(df, lower, upper).to_numpy())
    rows = [
        ("scaler fit (per symbol)", best_of(lambda: fit(df)), best_of(lambda: pandas_fit(df, q))),
        ("clip transform", best_of(lambda: scale(stats, df, df.iloc[:1])),
         best_of(lambda: pandas_clip(df, lower, upper))),
        ("tanh transform", best_of(lambda: scale_tanh(stats, df, df.iloc[:1])),
         best_of(lambda: pandas_tanh(df, lower, upper, 0.5, 2.0))),
    ]

    n = 1_000_000
    rng = np.random.default_rng(1)
    dates = [d.strftime("%Y%m%d") for d in pd.date_range("2024-01-01", periods=30)]
    rq.tools.Constants.DATES = dates
    ts = pd.Timestamp("2024-01-01").value + rng.integers(1, 30 * 8640 + 1, n) * 10 * 10**9
    sym = np.array([f"S{k:02d}" for k in range(SYMBOLS)])[rng.integers(0, SYMBOLS, n)]
    y = rng.normal(size=n)
    weight = rq.weight.setup_weight({"recency_method": "linear", "recency_limit": 2, "max_min_ratio": 3,
                                     "vlimits": None, "qlimits": q, "is_qlimits_shared": True, "is_clipped": True,
                                     "is_sign_balanced": True, "is_scale_adjusting": True,
                                     "is_pos_neg_shared": False})
    np.testing.assert_allclose(weight(y, ts, sym), pandas_weight(y, ts, sym, dates, 3, q), rtol=1e-10)
    rows.append(("sample weights (1e6 rows)", best_of(lambda: weight(y, ts, sym)),
                 best_of(lambda: pandas_weight(y, ts, sym, dates, 3, q))))

    print(f"{'operation':<28}{'ours ms':>10}{'pandas ms':>11}{'ratio':>8}")
    for name, ours, ref in rows:
        print(f"{name:<28}{ours * 1e3:>10.1f}{ref * 1e3:>11.1f}{ref / ours:>8.1f}")


if __name__ == "__main__":
    main()
