"""Times the engine kernels and the neutralization against plain numpy/pandas
formulations on a realistic day table (3 days of 10-second rows, 200 symbols).

Run: PYTHONPATH=build/dev/pkg python bench/bench_tools_engine.py
"""
import time

import numpy as np
import pandas as pd

import ravelquist._ext as rq

ROWS, COLS = 8640 * 3, 200
RNG = np.random.default_rng(0)


def best_of(fn, repeat=3):
    best = float("inf")
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


# ---- numpy formulations -------------------------------------------------------------------

def np_weighted_quantile(values, weights, n_total, q):
    v, w = values[:n_total], weights[:n_total]
    keep = ~np.isnan(v)
    v, w = v[keep], w[keep]
    if v.size == 0:
        return np.nan
    order = np.argsort(v, kind="stable")
    x, w = v[order], w[order]
    if q == 0:
        return x[0]
    if q == 1:
        return x[-1]
    cum = np.cumsum(w)
    target = cum[-1] * q + (1 - q) * w[0]
    i = int(np.argmax(cum > target)) if (cum > target).any() else -1
    if i == -1:
        return x[-1]
    if i == 0:
        return x[0]
    return x[i - 1] + (x[i] - x[i - 1]) * ((target - cum[i - 1]) / (cum[i] - cum[i - 1]))


def np_rolling(df, cdf, m, r, q, min_periods, start_idx):
    """All grid indices and columns at once, one vectorized pass per step of the interval."""
    n_rows, n_cols = df.shape
    n_grid = (n_rows - start_idx + m - 1) // m
    grid = df[start_idx::m][:n_grid]                                   # n_grid x cols
    padded = np.vstack([np.full((r - 1, n_cols), np.nan), grid])
    windows = np.lib.stride_tricks.sliding_window_view(padded, r, axis=0)  # n_grid x cols x r
    first = np.maximum(np.arange(n_grid) - r + 1, 0)                  # the oldest real entry
    slot = np.arange(r)[None, :] - (r - 1 - np.minimum(np.arange(n_grid), r - 1))[:, None]
    count = np.sum(~np.isnan(windows), axis=2)
    out = np.full(df.shape, np.nan)
    del first
    for j in range(1, m):
        rows = start_idx + m * np.arange(n_grid) + j
        ok_rows = rows < n_rows
        cur = np.full((n_grid, n_cols), np.nan)
        cur[ok_rows] = cdf[rows[ok_rows]]
        vals = np.concatenate([windows, cur[:, :, None]], axis=2)      # n_grid x cols x r+1
        w = np.ones_like(vals)
        w[:, :, :r] = np.where((slot == 0)[:, None, :], 1 - j / m, 1.0)
        w[:, :, r] = j / m
        w[np.isnan(vals)] = 0.0
        order = np.argsort(np.where(np.isnan(vals), np.inf, vals), axis=2, kind="stable")
        x = np.take_along_axis(vals, order, axis=2)
        ws = np.take_along_axis(w, order, axis=2)
        n_valid = np.sum(~np.isnan(vals), axis=2)
        cum = np.cumsum(ws, axis=2)
        total = cum[:, :, -1]
        first_valid_w = ws[:, :, 0]
        target = total * q + (1 - q) * first_valid_w
        above = (cum > target[:, :, None]) & (np.arange(r + 1) < n_valid[:, :, None])
        idx = np.where(above.any(axis=2), np.argmax(above, axis=2), n_valid - 1)
        idx = np.clip(idx, 0, r)
        prev = np.clip(idx - 1, 0, r)
        xi = np.take_along_axis(x, idx[:, :, None], 2)[:, :, 0]
        xp = np.take_along_axis(x, prev[:, :, None], 2)[:, :, 0]
        ci = np.take_along_axis(cum, idx[:, :, None], 2)[:, :, 0]
        cp = np.take_along_axis(cum, prev[:, :, None], 2)[:, :, 0]
        with np.errstate(invalid="ignore", divide="ignore"):
            res = np.where(idx == 0, xi, xp + (xi - xp) * ((target - cp) / (ci - cp)))
        res = np.where(q == 0, x[:, :, 0], res)
        res = np.where(q == 1, np.take_along_axis(x, (n_valid - 1).clip(0)[:, :, None], 2)[:, :, 0], res)
        valid = (count >= min_periods) & ~np.isnan(cur) & ok_rows[:, None]
        out[rows[ok_rows]] = np.where(valid, res, np.nan)[ok_rows]
    return out


def np_first_exit_time(t, lp, threshold):
    """First time each start leaves the band of half-width threshold (what the label
    callers take as the minimum of the two signs): scan forward offset by offset,
    keeping only the starts still inside."""
    n, m = lp.shape
    out = np.full((n, m), t[-1], dtype=np.int64)
    start_i, start_c = np.divmod(np.arange(n * m), m)
    base = lp[start_i, start_c]
    d = 0
    while start_i.size:
        k = start_i + d
        inside = k < n
        start_i, start_c, base, k = start_i[inside], start_c[inside], base[inside], k[inside]
        move = lp[k, start_c] - base
        hit = (move >= threshold) | (-move >= threshold)
        out[start_i[hit], start_c[hit]] = t[k[hit]]
        keep = ~hit
        start_i, start_c, base = start_i[keep], start_c[keep], base[keep]
        d += 1
    return out


def pandas_neutralization(data, method, align):
    ref = data.ffill() if align else data
    center = ref.median(axis=1, skipna=False) if method.startswith("median") else ref.mean(axis=1, skipna=False)
    out = data.sub(center, axis=0)
    if method.endswith("_std"):
        out = out.div(ref.std(axis=1, skipna=False), axis=0)
    if align:
        out = out.mask(ref.notna() & ref.isna().any(axis=1).to_numpy()[:, None], 0.0)
    return out


def main():
    rows = []

    # weighted quantile on the short samples of rolling windows
    samples = [(RNG.normal(size=31), RNG.random(31)) for _ in range(20000)]
    t_ours, a = best_of(lambda: [rq.engine.calculate_weighted_quantile(v, w, 31, 0.3) for v, w in samples])
    t_ref, b = best_of(lambda: [np_weighted_quantile(v, w, 31, 0.3) for v, w in samples])
    assert np.allclose(a, b, rtol=1e-12, atol=1e-12)
    rows.append(("calculate_weighted_quantile", "20000 samples x 31", t_ours, t_ref))

    # rolling weighted quantile: 1-minute merged intervals, 30-interval window
    df = np.asfortranarray(RNG.normal(size=(ROWS, COLS)))
    cdf = np.asfortranarray(RNG.normal(size=(ROWS, COLS)))
    df[RNG.random(df.shape) < 0.02] = np.nan
    args = (6, 30, 0.25, 27, 5)
    t_ours, a = best_of(lambda: np.asarray(rq.engine.calculate_rolling_weighted_quantile(df, cdf, *args)))
    t_ref, b = best_of(lambda: np_rolling(df, cdf, *args), repeat=1)
    assert np.allclose(a, b, rtol=1e-9, atol=1e-9, equal_nan=True)
    rows.append(("calculate_rolling_weighted_quantile", f"{ROWS} x {COLS}, M=6 R=30", t_ours, t_ref))

    # first hitting time: log-price random walk in basis points, 10 bp barrier
    lp = np.cumsum(RNG.normal(scale=1.0, size=(ROWS, COLS)), axis=0)
    tv = np.arange(ROWS, dtype=np.int64) * 10_000_000_000
    t_ours, a = best_of(lambda: np.minimum(rq.engine.find_first_hitting_time(tv, lp, 10.0, 1),
                                           rq.engine.find_first_hitting_time(tv, lp, 10.0, -1)))
    t_ref, b = best_of(lambda: np_first_exit_time(tv, lp, 10.0), repeat=1)
    assert np.array_equal(a, b)
    rows.append(("find_first_hitting_time x2 + minimum", f"{ROWS} x {COLS}, 10 bp", t_ours, t_ref))

    # neutralization of a prediction table with late-starting symbols
    values = RNG.normal(size=(ROWS, COLS))
    values[RNG.random(values.shape) < 0.3] = np.nan
    table = pd.DataFrame(values)
    for method, align in [("mean", True), ("median_std", True), ("mean_std", False)]:
        t_ours, a = best_of(lambda: rq.tools.calculate_cross_sectional_neutralization(table, method, align))
        t_ref, b = best_of(lambda: pandas_neutralization(table, method, align))
        pd.testing.assert_frame_equal(a, b, rtol=1e-10, atol=1e-10)
        rows.append((f"neutralization {method} align={align}", f"{ROWS} x {COLS}", t_ours, t_ref))

    print(f"{'operation':<42}{'size':<28}{'ours s':>10}{'numpy/pandas s':>16}{'speed-up':>10}")
    for name, size, ours, ref in rows:
        print(f"{name:<42}{size:<28}{ours:>10.4f}{ref:>16.4f}{ref / ours:>9.1f}x")


if __name__ == "__main__":
    main()
