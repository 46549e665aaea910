"""The plain pandas formulations the engine is checked against: merged intervals and
rolling statistics written from their definitions, the built-in price families over
them, and a small generated features_map. Shared by the tests and the benchmarks."""
import math

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
import pandas as pd

from oracles.windows import D, NS, Windows, min_periods
SHORT = {"Binance": "Bi", "Bybit": "By", "Okex": "Ok", "LinearSwap": "Sw", "Spot": "Sp"}

TRADE = ["open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"]
BBO = ["mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "bid_idq", "ask_idq", "mc",
       "bbo_mid_move"]
BOOK = ["bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q", "ask_l25_q",
        "bid_l5_pq", "ask_l5_pq", "bid_l15_pq", "ask_l15_pq", "bid_l25_pq", "ask_l25_pq"]


def short(em):
    a, b = em.split("_")
    return SHORT[a] + "_" + SHORT[b]


def interval_names(market):
    names = TRADE + BBO + BOOK
    return names + ["funding_rate", "index_price"] if market == "LinearSwap" else names


# ---- generated map -------------------------------------------------------------------

def make_features_map(rows=720, symbols=("AAAUSDT", "BBBUSDT", "CCCUSDT"), first_ts=None,
                      feeds=("Binance_LinearSwap", "Bybit_LinearSwap"), seed=0, nan_runs=True,
                      ref_missing=None, share_running=False):
    """features_map of `rows` 10-second rows; the first feed is the trade feed. `ref_missing`
    drops that symbol's column from the later feeds."""
    rng = np.random.default_rng(seed)
    if first_ts is None:
        first_ts = pd.Timestamp("2024-01-04 00:00:10").value
    index = pd.Index(first_ts + np.arange(rows, dtype=np.int64) * D * 10**9, name="ts")
    fmap = {}
    scales = np.array([100.0, 0.5, 20000.0, 3.0, 45.0])[: len(symbols)]
    if len(symbols) > len(scales):
        scales = 10.0 ** rng.uniform(-2, 4, len(symbols))
    for f, em in enumerate(feeds):
        cols = [s for s in symbols if not (f > 0 and s == ref_missing)]
        columns = pd.Index(cols, name="symbol")
        k = len(cols)
        sc = scales[[symbols.index(s) for s in cols]]
        mid = sc * np.exp(np.cumsum(rng.normal(0, 1e-3, (rows, k)), axis=0))
        prev = np.vstack([mid[:1], mid[:-1]])
        t = {}
        t["mopen"], t["mclose"] = prev, mid
        t["mhigh"] = np.maximum(prev, mid) * (1 + np.abs(rng.normal(0, 2e-4, (rows, k))))
        t["mlow"] = np.minimum(prev, mid) * (1 - np.abs(rng.normal(0, 2e-4, (rows, k))))
        trade = prev * (1 + rng.normal(0, 1e-4, (rows, k)))
        t["open"], t["close"] = trade, mid * (1 + rng.normal(0, 1e-4, (rows, k)))
        t["high"] = np.maximum(t["open"], t["close"]) * (1 + np.abs(rng.normal(0, 2e-4, (rows, k))))
        t["low"] = np.minimum(t["open"], t["close"]) * (1 - np.abs(rng.normal(0, 2e-4, (rows, k))))
        no_trade = rng.random((rows, k)) < 0.15
        for n in ("open", "high", "low", "close"):
            t[n] = np.where(no_trade, np.nan, t[n])
        for n in ("bc", "sc"):
            t[n] = np.where(no_trade, 0.0, rng.integers(0, 20, (rows, k)).astype(float))
        for n, c in (("bq", "bc"), ("sq", "sc")):
            t[n] = t[c] * rng.uniform(0.1, 5.0, (rows, k)) / sc
        t["bpq"], t["spq"] = t["bq"] * mid, t["sq"] * mid
        t["bbo_mid_move"] = np.log(mid / prev) * 1e4
        for n in interval_names(em.split("_")[1]):
            if n not in t:
                t[n] = rng.uniform(0.5, 2.0, (rows, k))
        if nan_runs:
            j = min(1, k - 1)
            for n in t:
                t[n][100:140, j] = np.nan      # a gap in every series of one symbol
            t["mclose"][300:303, 0] = np.nan   # a short gap in the close only
        for n in interval_names(em.split("_")[1]):
            fmap[f"{em}.{n}_{D}s"] = pd.DataFrame(t.pop(n), index=index, columns=columns)
        for n in interval_names(em.split("_")[1]):
            src = fmap[f"{em}.{n}_{D}s"]
            fmap[f"{em}.c{n}_{D}s"] = src if share_running else src.copy()
        fmap[f"{em}.price"] = fmap[f"{em}.mclose_{D}s"].ffill()
        if f == 0:
            fmap["price"] = fmap[f"{em}.mclose_{D}s"].copy()
            fmap["move"] = fmap[f"{em}.bbo_mid_move_{D}s"].cumsum()
            fmap["funding_rate"] = fmap[f"{em}.funding_rate_{D}s"].copy()
            fmap["funding_time"] = pd.DataFrame(rng.uniform(0, 8, (rows, k)), index=index, columns=columns)
    return fmap



# ---- merged intervals and rolling statistics ------------------------------------------------


def interval_numbers(index, dump_interval=10):
    return np.asarray(index, dtype=np.int64) / 1e9 / dump_interval


def first_boundary(index, merge_step, dump_interval=10):
    u = interval_numbers(index[:1], dump_interval)[0]
    return merge_step - int(((u - 1) % merge_step) + 1)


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
    """Position of the window's extreme (the earliest of equal ones), -1 below mp values."""
    # dense ranks keep the order and ties, and make infinite values ordinary ones: unlike
    # the window statistics, the extreme's position counts them
    ranks = pd.Series(sign * np.asarray(values, dtype=float)).rank(method="dense")
    window = ranks.rolling(rolling_step, min_periods=max(mp, 1))
    offset = window.apply(np.nanargmax, raw=True).to_numpy()
    first = np.maximum(np.arange(len(values)) - rolling_step + 1, 0)
    return np.where(np.isnan(offset), -1, first + np.nan_to_num(offset)).astype(np.int64)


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


def blended(df, cdf, new_df, stat, merge_step, rolling_step, q=None, limit=0.1):
    n = interval_numbers(df.index)
    f = pd.Series((n % merge_step) / merge_step, index=df.index)
    inum = ((n - 1) / merge_step).astype(int)
    start = first_boundary(df.index, merge_step)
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
        win = Windows.of_index(df.index, merge_step, rolling_step, limit)
        out = pd.DataFrame(win.open_quantiles(df.to_numpy(float), cdf.to_numpy(float), q), index=df.index,
                           columns=df.columns)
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
    if stat == "corr":
        return corr_exact(df, cdf, ref_df, ref_cdf, merge_step, rolling_step, interpolate)
    if stat == "lr":
        m = df.isna() | ref_df.isna()
        x, y = df.mask(m), ref_df.mask(m)
        mc = cdf.isna() | ref_cdf.isna()
        cx, cy = cdf.mask(mc), ref_cdf.mask(mc)
        rsx, rsy = mean(x, cx), mean(y, cy)
        rsx2, rsy2, rsxy = mean(x * x, cx * cx), mean(y * y, cy * cy), mean(x * y, cx * cy)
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


def corr_exact(df, cdf, ref_df, ref_cdf, merge_step, rolling_step, interpolate):
    """Correlation from the window means of x, y, x², y², xy as the interpolated "mean"
    statistic forms them (over the rows where both are present; infinite values count as
    missing), each window taken about its own newest finite pair and evaluated in extended
    precision."""
    LD = np.longdouble
    m, mc = df.isna() | ref_df.isna(), cdf.isna() | ref_cdf.isna()
    x, y, cx, cy = df.mask(m), ref_df.mask(m), cdf.mask(mc), ref_cdf.mask(mc)
    n, r = len(df), rolling_step
    start = first_boundary(df.index, merge_step)
    bounds = np.arange(start, n, merge_step)
    f = fraction(df.index, merge_step).astype(LD)
    out = pd.DataFrame(np.nan, index=df.index, columns=df.columns)

    def moments(a, b, sa, sb):
        da, db = a - sa, b - sb
        return [da, db, da * da, db * db, da * db]

    for c in range(df.shape[1]):
        xv, yv = x.iloc[:, c].to_numpy().astype(LD), y.iloc[:, c].to_numpy().astype(LD)
        cxv, cyv = cx.iloc[:, c].to_numpy().astype(LD), cy.iloc[:, c].to_numpy().astype(LD)
        pad = np.full(r - 1, np.nan, dtype=LD)
        wx = sliding_window_view(np.concatenate([pad, xv[bounds]]), r)
        wy = sliding_window_view(np.concatenate([pad, yv[bounds]]), r)
        rows = np.arange(len(bounds))
        sx, sy = np.zeros(len(bounds), dtype=LD), np.zeros(len(bounds), dtype=LD)
        plain = [np.full(len(bounds), np.nan, dtype=LD) for _ in range(5)]
        block = max(1, (1 << 18) // r)  # windows laid out side by side, a block at a time
        for lo in range(0, len(bounds), block):
            ch = slice(lo, lo + block)
            both = np.isfinite(wx[ch]) & np.isfinite(wy[ch])
            newest = r - 1 - both[:, ::-1].argmax(axis=1)
            at = np.arange(both.shape[0])
            sx[ch] = np.where(both.any(axis=1), wx[ch][at, newest], 0)
            sy[ch] = np.where(both.any(axis=1), wy[ch][at, newest], 0)
            for i, v in enumerate(moments(wx[ch], wy[ch], sx[ch, None], sy[ch, None])):
                kept = np.isfinite(v)
                count = kept.sum(axis=1)
                with np.errstate(invalid="ignore", divide="ignore"):
                    mean = np.where(kept, v, 0).sum(axis=1) / count
                plain[i][ch] = np.where((count >= min_periods(r)) & (count > 0), mean, np.nan)
        oldest = np.concatenate([pad, xv[bounds]])[rows], np.concatenate([pad, yv[bounds]])[rows]
        lagged = moments(oldest[0], oldest[1], sx, sy)
        # each row after the first boundary reads its last boundary k
        k = np.searchsorted(bounds, np.arange(n), side="right") - 1
        at, kk = np.flatnonzero(k >= 0), k[k >= 0]
        means = [p[kk] for p in plain]
        if interpolate:
            inside = bounds[kk] != at
            current = moments(cxv[at], cyv[at], sx[kk], sy[kk])
            means = [np.where(inside, (p * r + (cur - lag[kk]) * f[at]) / r, p)
                     for p, cur, lag in zip(means, current, lagged)]
        mx, my, mxx, myy, mxy = means
        col = np.full(n, np.nan, dtype=LD)
        with np.errstate(invalid="ignore", divide="ignore"):
            col[at] = (mxy - mx * my) / np.sqrt((mxx - mx * mx) * (myy - my * my))
        out.iloc[:, c] = col.astype(float)
    return out


def fraction(index, merge_step, dump_interval=10):
    """Elapsed fraction of each row's merged interval."""
    return (interval_numbers(index, dump_interval) % merge_step) / merge_step


def stat(kind, ms, r, df, cdf=None, ref_df=None, ref_cdf=None, q=None):
    """The interpolated statistic as the families call it."""
    cdf = df if cdf is None else cdf
    ref_cdf = ref_df if ref_cdf is None else ref_cdf
    if kind in ("std", "corr", "lr"):
        return derived(df, cdf, ref_df, ref_cdf, kind, ms, r, True)
    return basic(df, cdf, kind, ms, r, True, q=q)


def hours_fit_exact(ms, r, y, cy):
    """Slope, r2 and fitted value of the price-trend line, from the window means of the
    interpolated "mean" statistic, evaluated in extended precision."""
    LD = np.longdouble
    index = y.index
    t = (index.to_numpy() - index[0]).astype(LD) / LD(1e9) / LD(3600)
    win = Windows.of_index(index, ms, r)
    outs = [pd.DataFrame(np.nan, index=index, columns=y.columns) for _ in range(3)]
    for c in range(y.shape[1]):
        yv, cv = y.iloc[:, c].to_numpy().astype(LD), cy.iloc[:, c].to_numpy().astype(LD)
        for k, b in enumerate(win.boundaries):
            present = [i for i in win.window(k) if not np.isnan(float(yv[i]))]
            if len(present) < win.mp or not present:
                continue
            pts = [(t[i], yv[i]) for i in present]
            cnt = LD(len(pts))
            W = [sum(p[0] for p in pts) / cnt, sum(p[1] for p in pts) / cnt,
                 sum(p[0] * p[0] for p in pts) / cnt, sum(p[1] * p[1] for p in pts) / cnt,
                 sum(p[0] * p[1] for p in pts) / cnt]
            oldest = win.oldest(k)
            for row in win.interval_rows(k):
                if row == b:
                    mx, my, mxx, myy, mxy = W
                else:
                    if oldest is None or np.isnan(float(yv[oldest])) or np.isnan(float(cv[row])):
                        continue
                    ox, oy, cx_, cy_ = t[oldest], yv[oldest], t[row], cv[row]
                    g = LD(win.fraction(row)) / LD(r)
                    mx = W[0] + (cx_ - ox) * g
                    my = W[1] + (cy_ - oy) * g
                    mxx = W[2] + (cx_ * cx_ - ox * ox) * g
                    myy = W[3] + (cy_ * cy_ - oy * oy) * g
                    mxy = W[4] + (cx_ * cy_ - ox * oy) * g
                cov, vx, vy = mxy - mx * my, mxx - mx * mx, myy - my * my
                slope = cov / vx
                outs[0].iat[row, c] = float(slope)
                outs[1].iat[row, c] = float(cov * cov / (vx * vy))
                outs[2].iat[row, c] = float(slope * t[row] + (my - slope * mx))
    return outs


# ---- families ----------------------------------------------------------------------------

def keys(em, raw, ms):
    n = D * ms
    return f"{em}.{raw}_{n}s", f"{em}.c{raw}_{n}s"


def read(fmap, em, raw, ms):
    a, b = keys(em, raw, ms)
    return fmap[a], fmap[b]


def ts_table(like):
    return pd.DataFrame(np.repeat(like.index.to_numpy()[:, None], like.shape[1], 1), index=like.index,
                        columns=like.columns)


def adjust(tables, like, ms):
    length = ms * D * 1e9
    ts0 = math.floor(like.index[0] / length) * length
    norm = ts_table(like) - ts0
    factor = norm / length - np.floor((norm - 1) / length)
    return [t / factor for t in tables]


def name(family, feature, params, *markets):
    return f"{family}|{feature}|" + "-".join(str(p) for p in params) + "-" + "-".join(short(m) for m in markets)


def oracle_macd(fmap, ms, fast, slow, sig, em):
    price = fmap[f"{em}.price"]
    mclose, cmclose = read(fmap, em, "mclose", ms)
    macd = stat("ewm", ms, fast, mclose, cmclose) - stat("ewm", ms, slow, mclose, cmclose)
    signal = stat("ewm", ms, sig, macd)
    p = (ms, fast, slow, sig)
    return {name("macd", "macd0", p, em): macd / price, name("macd", "macd1", p, em): signal / price,
            name("macd", "macd2", p, em): (macd - signal) / price}


def oracle_rsi(fmap, ms, sig, em):
    mopen, cmopen = read(fmap, em, "mopen", ms)
    mclose, cmclose = read(fmap, em, "mclose", ms)
    r, cr = np.log(mclose / mopen), np.log(cmclose / cmopen)
    up, down, cup, cdown = [(x > 0).astype(float) if i % 2 == 0 else (x < 0).astype(float)
                            for i, x in enumerate((r, r, cr, cr))]
    up_count = stat("mean", ms, sig, up, cup)
    down_count = stat("mean", ms, sig, down, cdown)
    total_up = stat("mean", ms, sig, r * up, cr * cup)
    total_down = -1 * stat("mean", ms, sig, r * down, cr * cdown)
    u, v = total_up / (up_count + 1e-9), total_down / (down_count + 1e-9)
    p = (ms, sig)
    return {name("rsi", "rsi0", p, em): total_up / (total_up + total_down), name("rsi", "rsi1", p, em): u / (u + v)}


def oracle_price_move_range(fmap, ms, st, em):
    price = fmap[f"{em}.price"]
    mhigh, cmhigh = read(fmap, em, "mhigh", ms)
    mlow, cmlow = read(fmap, em, "mlow", ms)
    step = st // (D * ms)
    diff = (price - price.shift(ms * step)) / step
    rr = stat("mean", ms, step, mhigh - mlow, cmhigh - cmlow)
    p = (ms, st)
    return {name("price_move_range", "range0", p, em): rr / price,
            name("price_move_range", "range1", p, em): diff / rr}


def oracle_price_trend(fmap, ms, st, em):
    mclose, cmclose = read(fmap, em, "mclose", ms)
    step = st // (D * ms)
    rm = stat("mean", ms, step, mclose, cmclose)
    slope, r2, pred = hours_fit_exact(ms, step, mclose / rm, cmclose / rm)
    p = (ms, st)
    return {name("price_trend", "slope", p, em): slope, name("price_trend", "r2", p, em): r2,
            name("price_trend", "prediction", p, em): pred}


def oracle_price_volume_corr(fmap, ms, st, em):
    mclose, cmclose = read(fmap, em, "mclose", ms)
    bpq, cbpq = read(fmap, em, "bpq", ms)
    spq, cspq = read(fmap, em, "spq", ms)
    cbpq, cspq = adjust([cbpq, cspq], mclose, ms)
    step = st // (D * ms)
    vol, cvol = np.log((bpq + spq) + 1), np.log((cbpq + cspq) + 1)
    p = (ms, st)
    return {name("price_volume_corr", "corr0", p, em): stat("corr", ms, step, mclose, cmclose, vol, cvol),
            name("price_volume_corr", "corr1", p, em): stat("corr", ms, step, mclose - mclose.shift(ms),
                                                           cmclose - mclose, vol, cvol)}


def _vwap(fmap, em, ms, step, like):
    price = fmap[f"{em}.price"]
    t = {n: read(fmap, em, n, ms) for n in ("bq", "sq", "bpq", "spq")}
    cur = adjust([t[n][1] for n in ("bq", "sq", "bpq", "spq")], like, ms)
    rq = stat("mean", ms, step, t["bq"][0] + t["sq"][0], cur[0] + cur[1])
    rpq = stat("mean", ms, step, t["bpq"][0] + t["spq"][0], cur[2] + cur[3])
    return np.log((rpq / rq) / price)


def oracle_ohlcv(fmap, ms, st, em, ref=""):
    price = fmap[f"{em}.price"]
    step = st // (D * ms)
    o, h, l = read(fmap, em, "open", ms), read(fmap, em, "high", ms), read(fmap, em, "low", ms)
    p = (ms, st)
    out = {name("ohlcv", "open", p, em): np.log(stat("mean", ms, step, *o) / price),
           name("ohlcv", "high", p, em): np.log(stat("max", ms, step, *h) / price),
           name("ohlcv", "low", p, em): np.log(stat("min", ms, step, *l) / price)}
    own = _vwap(fmap, em, ms, step, price)
    out[name("ohlcv", "vwap", p, em)] = own
    if ref:
        cols = price.columns
        rmap = {k: v.reindex(index=price.index, columns=cols) for k, v in fmap.items() if k.startswith(ref + ".")}
        rv = _vwap(rmap, ref, ms, step, price)
        out[name("ohlcv", "vwap", p, ref)] = rv
        out[name("ohlcv", "vwap_diff", p, em, ref)] = own - rv
    return out


def low_level(q):
    d = len(str(q).split(".")[1])
    return round(1 - q, d)


def oracle_high_low_quantile(fmap, ms, st, quantiles, em):
    price = fmap[f"{em}.price"]
    h, l = read(fmap, em, "high", ms), read(fmap, em, "low", ms)
    step = st // (D * ms)
    out = {}
    for q in quantiles:
        ql = low_level(q)
        out[f"high_low_quantile|high_{q}|{ms}-{st}-{short(em)}"] = np.log(stat("quantile", ms, step, *h, q=q) / price)
        out[f"high_low_quantile|low_{ql}|{ms}-{st}-{short(em)}"] = np.log(stat("quantile", ms, step, *l, q=ql) / price)
    return out


def oracle_volatility(fmap, ms, st, em):
    price = fmap[f"{em}.price"]
    (high, chigh), (low, clow) = read(fmap, em, "high", ms), read(fmap, em, "low", ms)
    close, cclose = read(fmap, em, "close", ms)
    step = st // (D * ms)
    scale = stat("std", ms, step, close, cclose) + 0.1 * price
    p = (ms, st)
    return {name("volatility", "ret_std", p, em): stat("std", ms, step, np.log(close / close.shift(ms)),
                                                     np.log(cclose / close)),
            name("volatility", "std_norm_high", p, em): (stat("max", ms, step, high, chigh) - price) / scale,
            name("volatility", "std_norm_low", p, em): (stat("min", ms, step, low, clow) - price) / scale}


def oracle_high_low_time(fmap, ms, st, em):
    (high, chigh), (low, clow) = read(fmap, em, "high", ms), read(fmap, em, "low", ms)
    ts = ts_table(high)
    step = st // (D * ms)
    rh = ((ts - stat("maxtime", ms, step, high, chigh)) / 1e9) / st
    rl = ((ts - stat("mintime", ms, step, low, clow)) / 1e9) / st
    p = (ms, st)
    return {name("high_low_time", "high_time0", p, em): rh, name("high_low_time", "low_time0", p, em): rl,
            name("high_low_time", "high_low_time_diff", p, em): np.exp(-rh) - np.exp(-rl),
            name("high_low_time", "high_time1", p, em): rh / stat("mean", ms, step, rh),
            name("high_low_time", "low_time1", p, em): rl / stat("mean", ms, step, rl)}


def oracle_time(fmap):
    price = fmap["price"]
    ts = ts_table(price)
    angle = ts / 1e9 / 86400 * 2 * np.pi
    return {"time|day_of_week": ((ts / 1e9 / 86400).astype(np.int64) + 4) % 7,
            "time|time_of_day0": np.cos(angle), "time|time_of_day1": np.sin(angle)}


ORACLES = {"macd": oracle_macd, "rsi": oracle_rsi, "price_move_range": oracle_price_move_range,
           "price_trend": oracle_price_trend, "price_volume_corr": oracle_price_volume_corr,
           "ohlcv": oracle_ohlcv, "high_low_quantile": oracle_high_low_quantile,
           "volatility": oracle_volatility, "high_low_time": oracle_high_low_time}


def merge_steps(plan):
    return sorted({args[0] for fam, lists in plan.items() if fam not in ("time", "funding_time")
                   for args in lists if args[0] != 1})


def prepared_map(calc, first_ts=None, rows=360, merge_steps=(3, 6), **kw):
    """A generated features map with the merged tables of `merge_steps` added by `calc`."""
    return calc.add_merged_interval_features(make_features_map(rows=rows, first_ts=first_ts, **kw), list(merge_steps))


# The basic series the daily entry hands back as they are.
PASSED_THROUGH = ("price", "move", "funding_rate", "funding_time")


def assert_tables(got, exp):
    """Two maps of tables: same keys in order, same labels, values to a relative 1e-9."""
    assert list(got) == list(exp)
    for k in exp:
        a, b = got[k], exp[k]
        assert a.index.equals(b.index) and a.columns.equals(b.columns), k
        np.testing.assert_allclose(a.to_numpy(float), b.to_numpy(float), rtol=1e-9, atol=1e-12, err_msg=k)


def assert_same_daily(got, exp):
    """Two results of the daily entry: same keys in order, the same objects for the basic series,
    and each feature on the same rows with values to a relative 1e-9."""
    assert list(got) == list(exp)
    for k in exp:
        if k in PASSED_THROUGH:
            assert got[k] is exp[k]
            continue
        assert got[k].index.equals(exp[k].index), k
        np.testing.assert_allclose(got[k].to_numpy(float), exp[k].to_numpy(float), rtol=1e-9, atol=1e-12,
                                   err_msg=k)


def oracle_add_features(calc, fmap, plan, selector, start_time, end_time):
    """The daily entry in plain terms: cut, merge, run every family's oracle, select, cut."""
    work = {k: v.loc[:end_time] for k, v in fmap.items()}
    calc.add_merged_interval_features(work, merge_steps(plan))
    feats = {}
    for fam, lists in plan.items():
        for args in lists:
            feats.update(oracle_time(work) if fam == "time" else ORACLES[fam](work, *args))
    method, patterns = selector["method"], selector["patterns"]
    if method == "keep":
        feats = {k: v for k, v in feats.items() if any(p in k for p in patterns)}
    elif method == "drop":
        feats = {k: v for k, v in feats.items() if not any(p in k for p in patterns)}
    out = {k: v.loc[start_time:] for k, v in feats.items()}
    out.update({k: fmap[k] for k in fmap if k in PASSED_THROUGH})
    return out
from oracles import trade_flow  # noqa: E402,F401  (adds the trade-flow and candle families to ORACLES)
