"""Windowed statistics over the last `rolling_step` completed merged intervals.

Every statistic is first computed on the boundary rows (one row per completed interval) and
spread over the rows of the following interval; the interpolated form then blends in the
running value of the interval in progress. Series are one symbol's column, indexed by the
rows' end times in nanoseconds."""
import math

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view

# Largest share of a window that may be missing.
NAN_LIMIT = 0.1
# Window cells held at once when windows are laid out side by side (bounds memory for long windows).
CHUNK_CELLS = 1 << 21


def min_periods(rolling_step):
    return math.ceil(rolling_step * (1 - NAN_LIMIT))


def _windows(values, rolling_step):
    """Row i holds values[i - rolling_step + 1 .. i], NaN before the start."""
    padded = np.concatenate([np.full(rolling_step - 1, np.nan), values])
    return sliding_window_view(padded, rolling_step)


def _row_chunks(rows, rolling_step):
    step = max(1, CHUNK_CELLS // rolling_step)
    return (slice(start, start + step) for start in range(0, rows, step))


def extreme_position(values, rolling_step, sign):
    """Position of the earliest extreme (max for sign 1, min for -1) of each window, -1 where
    the window holds fewer than the least number of values."""
    rolling = pd.Series(values).rolling(rolling_step, min_periods=min_periods(rolling_step))
    extreme = (rolling.max() if sign > 0 else rolling.min()).to_numpy()
    windows = _windows(values, rolling_step)
    first_hit = np.zeros(len(values), dtype=np.int64)
    for rows in _row_chunks(len(values), rolling_step):
        first_hit[rows] = (windows[rows] == extreme[rows, None]).argmax(axis=1)
    position = np.arange(len(values)) - (rolling_step - 1) + first_hit
    return np.where(np.isnan(extreme), -1, position)


def plain(x, kind, grid, rolling_step, q=None):
    """The statistic of the completed intervals only, constant between boundary rows."""
    b = x.iloc[grid.boundaries].astype(float)
    mp = min_periods(rolling_step)
    if kind == "ewm":
        s = b.ewm(com=rolling_step, adjust=False).mean().to_numpy()
    elif kind in ("mean", "max", "min"):
        s = getattr(b.rolling(rolling_step, min_periods=mp), kind)().to_numpy()
    elif kind == "quantile":
        s = b.rolling(rolling_step, min_periods=mp).quantile(q).to_numpy()
    elif kind in ("maxtime", "mintime"):
        position = extreme_position(b.to_numpy(), rolling_step, 1 if kind == "maxtime" else -1)
        labels = b.index.to_numpy().astype(float)
        s = np.where(position >= 0, labels[np.maximum(position, 0)], np.nan)
    else:
        raise ValueError(f"unknown statistic {kind!r}")
    return grid.spread(s)


def weighted_quantile_rows(values, weights, q):
    """Per row: the weighted quantile at level q of the non-NaN values, the sorted value i
    standing at cumulative weight C_i and q mapped linearly from C_0 to the total."""
    rows = np.arange(len(values))
    order = np.argsort(values, axis=1, kind="stable")  # NaN last
    v = np.take_along_axis(values, order, axis=1)
    kept = ~np.isnan(v)
    w = np.where(kept, np.take_along_axis(weights, order, axis=1), 0.0)
    count = kept.sum(axis=1)
    cumulative = np.cumsum(w, axis=1)
    largest = v[rows, np.maximum(count - 1, 0)]
    if q == 0:
        result = v[:, 0].copy()
    elif q == 1:
        result = largest
    else:
        target = cumulative[:, -1] * q + (1 - q) * w[:, 0]
        above = (cumulative > target[:, None]) & kept
        i = above.argmax(axis=1)
        below = np.maximum(i - 1, 0)
        c_lo = np.where(i > 0, cumulative[rows, below], 0.0)
        c_hi = cumulative[rows, i]
        lo, hi = v[rows, below], v[rows, i]
        with np.errstate(invalid="ignore", divide="ignore"):
            inner = lo + (hi - lo) * ((target - c_lo) / (c_hi - c_lo))
        result = np.where(i == 0, v[:, 0], inner)
        result = np.where(above.any(axis=1), result, largest)
    return np.where(count == 0, np.nan, result)


def interpolated_quantile(x, cx, grid, rolling_step, q):
    """Rows strictly inside an open interval: the quantile of the window's completed values and
    the running value, the oldest completed value and the running one sharing one interval's
    weight by the elapsed fraction. Every other row is NaN."""
    n, m = len(x), grid.merge_step
    out = np.full(n, np.nan)
    completed = x.to_numpy(dtype=float)[grid.boundaries]
    windows = _windows(completed, rolling_step)
    grid_rows = np.arange(len(completed))
    enough = (~np.isnan(windows)).sum(axis=1) >= min_periods(rolling_step)
    # The oldest value a short window (at the start) holds.
    oldest = np.maximum(rolling_step - 1 - grid_rows, 0)
    running = cx.to_numpy(dtype=float)
    for k in range(1, m):
        rows = grid.start + m * grid_rows + k
        inside = rows < n
        use = enough.copy()
        use[inside] &= ~np.isnan(running[rows[inside]])
        use &= inside
        for chunk in _row_chunks(len(completed), rolling_step + 1):
            taken = np.flatnonzero(use[chunk]) + chunk.start
            if len(taken) == 0:
                continue
            values = np.column_stack([windows[taken], running[rows[taken]]])
            weights = np.ones_like(values)
            weights[np.arange(len(values)), oldest[taken]] = 1 - k / m
            weights[:, -1] = k / m
            out[rows[taken]] = weighted_quantile_rows(values, weights, q)
    return pd.Series(out, index=x.index)


def interpolated(x, cx, kind, grid, rolling_step, q=None):
    """The statistic moved along with the interval in progress; boundary rows keep the plain
    statistic."""
    new = plain(x, kind, grid, rolling_step, q)
    f = grid.fraction
    if kind == "ewm":
        w = f / (1 + rolling_step)
        out = new * (1 - w) + cx * w
    elif kind == "mean":
        oldest = grid.spread(x.iloc[grid.boundaries].astype(float).shift(rolling_step - 1))
        out = (new * rolling_step + (cx - oldest) * f) / rolling_step
    elif kind in ("max", "min"):
        groups = cx.astype(float).groupby(grid.interval)
        running = (groups.cummax() if kind == "max" else groups.cummin()).groupby(grid.interval).ffill()
        beyond = running > new if kind == "max" else running < new
        out = new.mask(running.isna() | beyond, running)
    elif kind == "quantile":
        out = interpolated_quantile(x, cx, grid, rolling_step, q)
    else:
        extreme = interpolated(x, cx, kind[:3], grid, rolling_step)
        times = pd.Series(x.index.to_numpy().astype(float), index=x.index)
        # The latest row at which the extreme moved, else the completed window's time.
        marks = times.mask(extreme.ffill().diff() == 0)
        marks.iloc[grid.boundaries] = new.iloc[grid.boundaries].to_numpy()
        out = marks.ffill().mask(extreme.isna())
    out = out.astype(float)
    out.iloc[grid.boundaries] = new.iloc[grid.boundaries].to_numpy()
    return out


def basic(x, cx, kind, grid, rolling_step, interpolate, q=None):
    if interpolate:
        return interpolated(x, cx, kind, grid, rolling_step, q)
    return plain(x, kind, grid, rolling_step, q)


def std(x, cx, grid, rolling_step, interpolate):
    """Population standard deviation: from the window means of x and of x squared."""
    mean = basic(x, cx, "mean", grid, rolling_step, interpolate)
    mean_sq = basic(x * x, cx * cx, "mean", grid, rolling_step, interpolate)
    return (mean_sq - mean * mean) ** 0.5


def _centred_means(columns, centres, rolling_step):
    """Per boundary row: the window means of a, b, a², b², ab, with a and b (the boundary values
    of `columns`, missing together) taken about that row's `centres`; NaN where the window
    holds fewer than the least number of values."""
    rows = len(centres[0])
    means = [np.full(rows, np.nan) for _ in range(5)]
    windows = [_windows(values, rolling_step) for values in columns]
    mp = min_periods(rolling_step)
    for chunk in _row_chunks(rows, rolling_step):
        a = windows[0][chunk] - centres[0][chunk, None]
        b = windows[1][chunk] - centres[1][chunk, None]
        count = (~np.isnan(a)).sum(axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            for out, cells in zip(means, (a, b, a * a, b * b, a * b)):
                out[chunk] = np.where(count >= mp, np.nansum(cells, axis=1) / count, np.nan)
    return means


def _pair_moments(a, b, ca, cb, grid, rolling_step, interpolate):
    """Window means of a, b, a², b², ab over the rows where both are present, each window taken
    about its own newest present pair (returned last, per row): an axis far from its origin,
    such as hours since the epoch, would otherwise lose the window's variance to rounding in
    a² - a·a. The open interval's pair replaces the oldest one in proportion to the elapsed
    fraction, as in the windowed mean."""
    missing, current_missing = a.isna() | b.isna(), ca.isna() | cb.isna()
    done = [x.mask(missing).iloc[grid.boundaries].to_numpy(dtype=float) for x in (a, b)]
    centres = [pd.Series(x).ffill().to_numpy() for x in done]
    plain_means = _centred_means(done, centres, rolling_step)
    ka, kb = (grid.spread(k) for k in centres)
    moments = [grid.spread(m) for m in plain_means]
    if interpolate:
        oa, ob = (grid.spread(pd.Series(x).shift(rolling_step - 1)) - k for x, k in zip(done, (ka, kb)))
        xa, xb = ca.mask(current_missing).astype(float) - ka, cb.mask(current_missing).astype(float) - kb
        f = grid.fraction
        for i, (current, oldest) in enumerate(((xa, oa), (xb, ob), (xa * xa, oa * oa), (xb * xb, ob * ob),
                                               (xa * xb, oa * ob))):
            blended = (moments[i] * rolling_step + (current - oldest) * f) / rolling_step
            blended.iloc[grid.boundaries] = moments[i].iloc[grid.boundaries].to_numpy()
            moments[i] = blended
    return (*moments, ka, kb)


def corr(a, b, ca, cb, grid, rolling_step, interpolate):
    ma, mb, maa, mbb, mab, _, _ = _pair_moments(a, b, ca, cb, grid, rolling_step, interpolate)
    return (mab - ma * mb) / ((maa - ma * ma) * (mbb - mb * mb)) ** 0.5


def linear_regression(a, b, ca, cb, grid, rolling_step, interpolate):
    """Least squares of b on a: (slope, intercept, r2)."""
    ma, mb, maa, mbb, mab, ka, kb = _pair_moments(a, b, ca, cb, grid, rolling_step, interpolate)
    covariance = mab - ma * mb
    slope = covariance / (maa - ma * ma)
    intercept = (mb + kb) - slope * (ma + ka)
    r2 = (covariance * covariance) / ((maa - ma * ma) * (mbb - mb * mb))
    return slope, intercept, r2


def located(value, cvalue, ref, cref, kind, grid, rolling_step, interpolate):
    """`value` read at the row where `ref` had its window maximum ("max") or minimum ("min");
    between boundary rows the running `cvalue` is read there instead."""
    times = basic(ref, cref, kind + "time", grid, rolling_step, interpolate)
    known = times.notna().to_numpy()
    labels = times.to_numpy()[known].astype(np.int64)

    def read(series):
        out = np.full(len(series), np.nan)
        out[known] = series.reindex(labels).to_numpy(dtype=float)
        return pd.Series(out, index=series.index)

    completed = read(value)
    if not interpolate:
        return completed
    out = read(cvalue)
    out.iloc[grid.boundaries] = completed.iloc[grid.boundaries].to_numpy()
    return out
