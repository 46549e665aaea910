"""The pandas formulation of the merged intervals and rolling statistics, written plainly
from their definitions. Used as the oracle of the C++ engine in tests and benchmarks."""
import math
from collections import deque

import numpy as np
import pandas as pd

NS = 10**9


def interval_numbers(index, dump_interval=10):
    return np.asarray(index, dtype=np.int64) / 1e9 / dump_interval


def first_boundary(index, merge_step, dump_interval=10):
    u = interval_numbers(index[:1], dump_interval)[0]
    return merge_step - int(((u - 1) % merge_step) + 1)


def min_periods(rolling_step, limit=0.1):
    return math.ceil(rolling_step * (1 - limit))


def merged(cdf, agg, merge_step, dump_interval=10):
    n = interval_numbers(cdf.index, dump_interval)
    i = ((n - 1) / merge_step).astype(int)
    j = (n / merge_step).astype(int) - 1
    g = cdf.groupby(i)
    if agg in ("first", "max", "min", "last"):
        red = getattr(g, agg)(min_count=1)
    else:
        red = g.sum(min_count=1)
    new_df = red.reindex(j)
    new_df.index = cdf.index
    if agg == "first":
        cur = g.transform("first").mask(cdf.notna().astype(int).groupby(i).cumsum() == 0)
    elif agg == "max":
        cur = g.cummax().groupby(i).ffill()
    elif agg == "min":
        cur = g.cummin().groupby(i).ffill()
    elif agg == "last":
        cur = g.ffill()
    else:
        cur = g.cumsum()
    start = first_boundary(cdf.index, merge_step, dump_interval)
    cur.iloc[start::merge_step] = new_df.iloc[start::merge_step]
    return new_df, cur


def extreme_position(values, rolling_step, mp, sign):
    position = np.full(len(values), -1, dtype=np.int64)
    dq, valid = deque(), 0
    for i in range(len(values)):
        while dq and dq[0] <= i - rolling_step:
            dq.popleft()
        if not np.isnan(values[i]):
            valid += 1
            while dq and sign * values[dq[-1]] < sign * values[i]:
                dq.pop()
            dq.append(i)
        if i >= rolling_step and not np.isnan(values[i - rolling_step]):
            valid -= 1
        if valid >= mp:
            position[i] = dq[0]
    return position


def plain(df, stat, merge_step, rolling_step, q=None, limit=0.1):
    start = first_boundary(df.index, merge_step)
    mp = min_periods(rolling_step, limit)
    b = df.iloc[start::merge_step]
    if stat == "ewm":
        s = b.ewm(com=rolling_step, adjust=False).mean().to_numpy()
    elif stat in ("mean", "max", "min"):
        s = getattr(b.rolling(rolling_step, min_periods=mp), stat)().to_numpy()
    elif stat == "quantile":
        s = b.rolling(rolling_step, min_periods=mp).quantile(q).to_numpy()
    else:
        sign = 1 if stat[:3] == "max" else -1
        labels = b.index.to_numpy()
        s = np.full(b.shape, np.nan)
        for c in range(b.shape[1]):
            pos = extreme_position(b.iloc[:, c].to_numpy(dtype=float), rolling_step, mp, sign)
            s[pos >= 0, c] = labels[pos[pos >= 0]].astype(float)
    new = pd.DataFrame(np.nan, index=df.index, columns=df.columns)
    new.iloc[start::merge_step] = s
    if merge_step > 1:
        new = new.ffill(limit=merge_step - 1)
    return new


def weighted_quantile(values, weights, q):
    kept = sorted([(v, w) for v, w in zip(values, weights) if not np.isnan(v)], key=lambda p: p[0])
    if not kept:
        return np.nan
    if q == 0:
        return kept[0][0]
    if q == 1:
        return kept[-1][0]
    total = 0.0
    for _, w in kept:
        total += w
    target = q * total + (1 - q) * kept[0][1]
    cum = 0.0
    for i, (v, w) in enumerate(kept):
        before, cum = cum, cum + w
        if target < cum:
            if i == 0:
                return v
            lo = kept[i - 1][0]
            return lo + (target - before) / (cum - before) * (v - lo)
    return kept[-1][0]


@np.errstate(invalid="ignore")
def rolling_weighted_quantile(dfv, cdfv, merge_step, rolling_step, q, mp, start):
    n, ncol = dfv.shape
    out = np.full(dfv.shape, np.nan)
    if merge_step == 1:
        return out
    grid = math.ceil((n - start) / merge_step) if n > start else 0
    for c in range(ncol):
        for j in range(grid):
            rows = [start + merge_step * t for t in range(max(j - rolling_step + 1, 0), j + 1)]
            vals = list(dfv[rows, c])
            if sum(not np.isnan(v) for v in vals) < mp:
                continue
            for k in range(1, merge_step):
                r = start + merge_step * j + k
                if r < n and not np.isnan(cdfv[r, c]):
                    w = [1 - k / merge_step] + [1.0] * (len(vals) - 1) + [k / merge_step]
                    out[r, c] = weighted_quantile(vals + [cdfv[r, c]], w, q)
    return out


def blended(df, cdf, new_df, stat, merge_step, rolling_step, q=None, limit=0.1):
    n = interval_numbers(df.index)
    f = pd.Series((n % merge_step) / merge_step, index=df.index)
    inum = ((n - 1) / merge_step).astype(int)
    start = first_boundary(df.index, merge_step)
    mp = min_periods(rolling_step, limit)
    if stat == "ewm":
        w = f / (1 + rolling_step)
        out = new_df.mul(1 - w, axis=0) + cdf.mul(w, axis=0)
    elif stat == "mean":
        lagged = pd.DataFrame(np.nan, index=df.index, columns=df.columns)
        lagged.iloc[start::merge_step] = df.iloc[start::merge_step].shift(rolling_step - 1).to_numpy()
        if merge_step > 1:
            lagged = lagged.ffill(limit=merge_step - 1)
        out = (new_df * rolling_step + (cdf - lagged).mul(f, axis=0)) / rolling_step
    elif stat in ("max", "min"):
        g = cdf.groupby(inum)
        run = (g.cummax() if stat == "max" else g.cummin()).groupby(inum).ffill()
        beyond = run > new_df if stat == "max" else run < new_df
        out = new_df.mask(run.isna() | beyond, run)
    elif stat == "quantile":
        out = pd.DataFrame(rolling_weighted_quantile(df.to_numpy(float), cdf.to_numpy(float), merge_step,
                                                     rolling_step, q, mp, start), index=df.index, columns=df.columns)
    else:
        ts = pd.DataFrame(np.repeat(df.index.to_numpy()[:, None], df.shape[1], axis=1).astype(float),
                          index=df.index, columns=df.columns)
        rsm = basic(df, cdf, stat[:3], merge_step, rolling_step, True, limit=limit)
        marks = ts.mask(rsm.ffill().diff() == 0)
        marks.iloc[start::merge_step] = new_df.iloc[start::merge_step].to_numpy()
        out = marks.ffill().mask(rsm.isna())
    out.iloc[start::merge_step] = new_df.iloc[start::merge_step].to_numpy()
    return out


def basic(df, cdf, stat, merge_step, rolling_step, interpolate, q=None, limit=0.1):
    new = plain(df, stat, merge_step, rolling_step, q, limit)
    return blended(df, cdf, new, stat, merge_step, rolling_step, q, limit) if interpolate else new


def derived(df, cdf, ref_df, ref_cdf, stat, merge_step, rolling_step, interpolate):
    def mean(a, ca):
        return basic(a, ca, "mean", merge_step, rolling_step, interpolate)

    if stat == "std":
        rs1, rs2 = mean(df, cdf), mean(df * df, cdf * cdf)
        return (rs2 - rs1 * rs1) ** 0.5
    if stat in ("lr", "corr"):
        m = df.isna() | ref_df.isna()
        x, y = df.mask(m), ref_df.mask(m)
        mc = cdf.isna() | ref_cdf.isna()
        cx, cy = cdf.mask(mc), ref_cdf.mask(mc)
        rsx, rsy = mean(x, cx), mean(y, cy)
        rsx2, rsy2, rsxy = mean(x * x, cx * cx), mean(y * y, cy * cy), mean(x * y, cx * cy)
        if stat == "corr":
            return (rsxy - rsx * rsy) / ((rsx2 - rsx * rsx) * (rsy2 - rsy * rsy)) ** 0.5
        slope = (rsxy - rsx * rsy) / (rsx2 - rsx * rsx)
        return (slope, rsy - slope * rsx,
                ((rsxy - rsx * rsy) * (rsxy - rsx * rsy)) / ((rsx2 - rsx * rsx) * (rsy2 - rsy * rsy)))
    rst = basic(ref_df, ref_cdf, stat[:3] + "time", merge_step, rolling_step, interpolate)
    out = pd.DataFrame(np.nan, index=df.index, columns=df.columns)
    start = first_boundary(df.index, merge_step)
    for i, col in enumerate(df.columns):
        valid = rst[col].notna().to_numpy()
        times = rst[col].to_numpy()[valid].astype(np.int64)
        values = np.full(len(df), np.nan)
        values[valid] = df[col].loc[times].to_numpy()
        if not interpolate:
            out[col] = values
        else:
            cvalues = np.full(len(df), np.nan)
            cvalues[valid] = cdf[col].loc[times].to_numpy()
            out[col] = cvalues
            out.iloc[start::merge_step, i] = values[start::merge_step]
    return out
