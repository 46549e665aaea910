"""The label step in plain pandas/numpy terms.

The functions named `oracle_*` restate every step with whole-table pandas operations (the
as-of match is `pd.merge_asof`, limits are pandas quantiles, first occurrences are
`duplicated`), row loops only where the definition has one; `random_map` and `config` make
their inputs. The label tests and the label benchmark use them.
"""
from collections import deque

import numpy as np
import pandas as pd

import ravelquist._ext as rq

D = 10
NS = 10**9
DAY = 86400 * NS


# ---- oracle: prepared path ---------------------------------------------------------------

def oracle_prepare(return_type, is_inner_move, merge_step, is_internal_weighted, start_time, price, move,
                   funding_rate, funding_time):
    if return_type in ("time", "barrier") or is_inner_move:
        merge_step = 1
    ts = price.index.to_numpy()
    n = ts / 1e9 / D
    boundary = (n % merge_step).astype(int) == 0
    interval_num = ((n - 1) / merge_step).astype(np.int64)
    filled = price.groupby(interval_num).ffill()
    is_valid = pd.DataFrame(np.isfinite(filled.to_numpy()), index=price.index, columns=price.columns)
    log_price = np.log(filled).ffill().bfill()
    if return_type == "time":
        secs = (ts - ts[0]) / 1e9
        horizon_cs = pd.DataFrame(np.repeat(secs[:, None], price.shape[1], axis=1), index=price.index,
                                  columns=price.columns)
    elif return_type == "barrier":
        horizon_cs = 10000 * log_price
    elif is_inner_move:
        horizon_cs = 10000 * move
    else:
        raw_move = (10000 * log_price[boundary].diff().abs()).fillna(0)
        if is_internal_weighted:
            internal = (10000 * log_price.diff().abs()).fillna(0)
            weights = (internal / internal.groupby(interval_num).transform("sum")).fillna(0)
            spread = raw_move.reindex(log_price.index).bfill().fillna(0)
            horizon_cs = (weights * spread).cumsum()
        else:
            horizon_cs = raw_move.cumsum().reindex(log_price.index).interpolate()
            horizon_cs = horizon_cs.where(is_valid).ffill().fillna(0)
    segments = {}
    for s in price.columns:
        if return_type == "time":
            segments[s] = []
            continue
        v = is_valid[s][boundary]
        is_nan = np.r_[0, (~v.to_numpy()).astype(int), 0]
        diff = np.diff(is_nan)
        bts = v.index.to_numpy()
        starts = bts[np.where(diff == 1)[0]]
        ends = bts[np.where(diff == -1)[0] - 1]
        segments[s] = [(int(a), int(b)) for a, b in zip(starts, ends) if a >= start_time]
    funding = np.log(1 + funding_rate.where(funding_time == 0)).cumsum().ffill().fillna(0)
    cut = slice(start_time, None)
    return dict(return_type=return_type, merge_step=merge_step, is_valid=is_valid.loc[cut],
                log_price=log_price.loc[cut], horizon_cs=horizon_cs.loc[cut], funding=funding.loc[cut],
                segments=segments, boundary=boundary, interval_num=interval_num)


# ---- oracle: target times ----------------------------------------------------------------

def oracle_band_exit(log_price, threshold):
    lp = log_price.to_numpy()
    n = len(lp)
    out = np.full(lp.shape, n - 1)
    for c in range(lp.shape[1]):
        for i in range(n):
            move = lp[i:, c] - lp[i, c]
            hit = np.nonzero((move >= threshold) | (-move >= threshold))[0]
            if len(hit):
                out[i, c] = i + hit[0]
    return pd.DataFrame(log_price.index.to_numpy()[out], index=log_price.index, columns=log_price.columns)


def oracle_initial(p, h, direction):
    hcs = p["horizon_cs"]
    idx = hcs.index
    if p["return_type"] == "barrier":
        return oracle_band_exit(p["log_price"], h / 10000)
    out = {}
    for s in hcs.columns:
        # Rows whose measure is missing take no part in the match and keep their own row.
        col = hcs[s]
        known = col.notna().to_numpy()
        goal = pd.DataFrame({"ts": idx.to_numpy()[known], "v": col.to_numpy()[known] + h})
        first = (~col.duplicated(keep="first")).to_numpy() & known
        cand = pd.DataFrame({"ts_target": idx.to_numpy()[first], "v": col.to_numpy()[first]})
        merged = pd.merge_asof(goal, cand, on="v", direction=direction, allow_exact_matches=True)
        target = pd.Series(idx.to_numpy().astype(float), index=idx)
        target[known] = merged["ts_target"].ffill().fillna(idx[-1]).to_numpy()
        out[s] = target.to_numpy()
    return pd.DataFrame(out, index=idx).astype(np.int64)


def at_target(table, tt):
    return pd.DataFrame({s: table[s].loc[tt[s].to_numpy()].to_numpy() for s in table.columns}, index=tt.index)


def oracle_limit_horizon(p, h, tt, direction, limits):
    if direction != "nearest":
        return tt
    hcs = p["horizon_cs"]
    lower, upper = limits
    horizon = (at_target(hcs, tt) - hcs).abs()
    tt = tt.copy()
    for s in hcs.columns:
        # First-reach timestamps; a target that is not one of them (a band exit at a level
        # met before) moves to the first-reach row after or before it.
        reach = hcs.index.to_numpy()[~hcs[s].duplicated().to_numpy()]
        if (lower + upper) / 2 - 1 >= 0:
            move = ((horizon[s] == 0) | (horizon[s] < lower * h)).to_numpy()
            t = tt[s].to_numpy()[move]
            k = np.searchsorted(reach, t, "right")
            new = np.where(k < len(reach), reach[np.minimum(k, len(reach) - 1)], t)
        else:
            move = (horizon[s] > upper * h).to_numpy()
            t = tt[s].to_numpy()[move]
            k = np.searchsorted(reach, t, "left") - 1
            new = np.where(k >= 0, reach[np.maximum(k, 0)], t)
        tt.loc[move, s] = new
    return tt


def oracle_gap_cut(p, tt):
    hcs = p["horizon_cs"]
    idx = hcs.index.to_numpy()
    tt = tt.copy()
    for s in hcs.columns:
        cvt = pd.Series(idx.astype(float), index=hcs.index).where(~hcs[s].duplicated()).ffill()
        for i1, i2 in p["segments"][s]:
            sel = (idx < i1) & (tt[s].to_numpy() > i2)
            tt.loc[sel, s] = int(cvt.loc[i1])
    return tt


def oracle_validity(p, h, tt, limits, dedup, end_time):
    hcs = p["horizon_cs"]
    idx = hcs.index.to_numpy()
    horizon = (at_target(hcs, tt) - hcs).abs()
    in_day = (idx <= end_time)[:, None]
    valid = p["is_valid"] & (horizon > 0) & (horizon >= limits[0] * h) & (horizon <= limits[1] * h) & in_day
    if dedup:
        for s in hcs.columns:
            repeated = tt[s].astype(float).where(valid[s]).duplicated(keep=dedup)
            valid[s] = valid[s] & ~repeated
    issue = (tt == tt.iloc[-1]) & (horizon < h) & in_day
    return valid, issue


def oracle_durations(p, h, tt, valid, method, vlimits, qlimits, shared):
    duration = tt.sub(tt.index.to_numpy(), axis=0) / 1e9
    if not method:
        return tt, valid
    if vlimits:
        power = 2 if p["return_type"] == "barrier" else 1
        x = [vlimits[i] * p["merge_step"] ** 0.5 * h ** power / D for i in range(2)]
        lower = pd.Series(np.ceil(x[0]) * D, index=tt.columns)
        upper = pd.Series(np.floor(x[1]) * D, index=tt.columns)
    else:
        vd = duration.where(valid)
        if shared:
            pooled = vd.stack()
            lower = pd.Series(pooled.quantile(qlimits[0], interpolation="lower"), index=tt.columns)
            upper = pd.Series(pooled.quantile(qlimits[1], interpolation="higher"), index=tt.columns)
        else:
            lower = vd.quantile(qlimits[0], interpolation="lower")
            upper = vd.quantile(qlimits[1], interpolation="higher")
    if method == "clip":
        clipped = duration.clip(lower, upper, axis=1)
        new = (clipped * 1e9).add(tt.index.to_numpy(), axis=0).astype(np.int64)
        return new.clip(upper=tt.index[-1]), valid
    return tt, valid & duration.ge(lower, axis=1) & duration.le(upper, axis=1)


def oracle_extreme(cur, tgt, lp, sign):
    out = cur.copy()
    k_of = ((tgt - cur[0]) / 1e9 / D).astype(np.int64)
    dq, j = deque(), 0
    for i in range(len(lp)):
        j = max(j, i)
        k = k_of[i]
        while dq and dq[0] < i:
            dq.popleft()
        while j <= k:
            while dq and sign * lp[dq[-1]] < sign * lp[j]:
                dq.pop()
            dq.append(j)
            j += 1
        if dq:
            out[i] = cur[dq[0]]
    return out


def oracle_compressor(side, m):
    if side == "valid":
        return lambda r: r.clip(-m, m)
    if side == "invalid":
        return lambda r: r.mask(r.abs() < m, 0.0)
    if side == "both":
        return lambda r: r.clip(-m, m).mask(r.abs() < m, 0.0)
    return lambda r: r


def oracle_on_path(p, h, tt, method, significance, side):
    if not method:
        return tt, oracle_compressor(None, 0)
    lp = p["log_price"]
    min_ret = significance * p["merge_step"] ** 0.25 * h ** 0.5 / 10000
    comp = oracle_compressor(side, min_ret)
    if method == "hitting":
        hit = oracle_band_exit(lp, min_ret)
        return hit.where(hit <= tt, tt), comp
    cur = lp.index.to_numpy()
    high = pd.DataFrame({s: oracle_extreme(cur, tt[s].to_numpy(), lp[s].to_numpy(), 1) for s in lp.columns},
                        index=lp.index)
    low = pd.DataFrame({s: oracle_extreme(cur, tt[s].to_numpy(), lp[s].to_numpy(), -1) for s in lp.columns},
                       index=lp.index)
    high_ret, low_ret = at_target(lp, high) - lp, at_target(lp, low) - lp
    hv = (high_ret > 0) & (high_ret >= min_ret)
    lv = (low_ret < 0) & (low_ret <= -min_ret)
    if method == "first":
        both = high.where(high < low, low)
    elif method == "last":
        both = high.where(high > low, low)
    elif method == "dominant":
        both = high.where(high_ret.abs() > low_ret.abs(), low.where(high_ret.abs() < low_ret.abs(), tt))
    else:
        direction = np.sign(at_target(lp, tt) - lp)
        both = high.where(direction == 1, low.where(direction == -1, tt))
    out = tt.where(~hv & ~lv, low.where(~hv, high.where(~lv, both)))
    return out.astype(np.int64), comp


def oracle_sub_horizon(p, h, cfg, end_time):
    limits = oracle_limits(p, cfg)
    tt = oracle_initial(p, h, cfg["direction"])
    tt = oracle_limit_horizon(p, h, tt, cfg["direction"], limits)
    tt = oracle_gap_cut(p, tt)
    valid, issue = oracle_validity(p, h, tt, limits, cfg["deduplication_method"], end_time)
    tt, valid = oracle_durations(p, h, tt, valid, cfg["duration_handling_method"], cfg["duration_vlimits"],
                                 cfg["duration_qlimits"], cfg["is_duration_qlimits_shared"])
    tt, comp = oracle_on_path(p, h, tt, cfg["target_time_selection_method"], cfg["candidate_significance"],
                              cfg["candidate_compression_side"])
    raw = comp(at_target(p["log_price"], tt) - p["log_price"]).where(valid)
    funding = (at_target(p["funding"], tt) - p["funding"]).where(valid)
    horizon = (at_target(p["horizon_cs"], tt) - p["horizon_cs"]).abs().where(valid)
    duration = (tt.sub(tt.index.to_numpy(), axis=0) / 1e9).where(valid)
    return raw, funding, horizon, duration, issue, valid


def oracle_limits(p, cfg):
    if p["return_type"] == "time":
        return [1, 1]
    if p["return_type"] == "barrier":
        return [1, np.inf]
    lower, upper = cfg["horizon_limits"]
    return {"forward": [1, upper], "backward": [lower, 1], "nearest": [min(lower, 1), max(upper, 1)]}[cfg["direction"]]


def oracle_adjust(p, h, raw, funding, horizon, duration, cfg):
    if p["return_type"] == "duration":
        return duration / h
    r = raw
    if cfg["is_horizon_adjusting"]:
        r = r / horizon * h
    if cfg["is_funding_adjusting"]:
        r = r - funding
    r = np.sign(r) if cfg["is_discrete"] else r * 10000
    return rq.tools.calculate_cross_sectional_neutralization(r, cfg["neutralization_method"])


def oracle_horizon_label(p, h, cfg, end_time, issues):
    xs = np.linspace(cfg["multi_limits"][0], cfg["multi_limits"][1], cfg["n_multi"])
    subs = np.round(xs * h).astype(np.int64)
    num, den = 0, 0
    for s in subs:
        raw, funding, horizon, duration, issue, _ = oracle_sub_horizon(p, int(s), cfg, end_time)
        for sym in issue.columns[issue.any()]:
            msg = ("DataInsufficientWarning: Target time exceeds current samples for (pred_horizon="
                   f"{h}, sub_horizon={s})")
            issues.setdefault(sym, []).append([(2, h, int(s)), msg])
        cut = slice(None, end_time)
        ret = oracle_adjust(p, int(s), raw.loc[cut], funding.loc[cut], horizon.loc[cut], duration.loc[cut], cfg)
        hl = cfg["half_life"]
        w = 2 ** (-duration.loc[cut] / hl) if hl else pd.DataFrame(1, index=ret.index, columns=ret.columns)
        num = num + ret * w
        den = den + w
    return num / den


def oracle_calculate_return(features_map, issues, cfg):
    mults = []
    for m in [1] + list(cfg["decay_multipliers"]):
        if not any(m == k for k in mults):
            mults.append(m)
    mults = sorted(mults)

    def horizon_of(h, m):
        x = h * m
        return int(round(x)) if abs(x - round(x)) <= 1e-9 else int(x)

    horizons = sorted({horizon_of(h, m) for h in cfg["pred_horizons"] for m in mults})
    midnight = pd.Timestamp(cfg["date"]).value
    start, end = midnight + D * NS, midnight + DAY
    p = oracle_prepare(cfg["return_type"], cfg["is_inner_move"], cfg["merge_step"], cfg["is_internal_weighted"],
                       start, features_map["price"], features_map["move"], features_map["funding_rate"],
                       features_map["funding_time"])
    labels = {h: oracle_horizon_label(p, h, cfg, end, issues) for h in horizons}
    out = {f"ret-{h}": labels[h] for h in horizons if any(h == ph for ph in cfg["pred_horizons"])}
    for h in cfg["pred_horizons"]:
        for m in mults:
            out[f"ret_decay-{h},{m}"] = labels[horizon_of(h, m)]
    return out, issues


# ---- random paths ------------------------------------------------------------------------

DATE = "20240105"
MIDNIGHT = pd.Timestamp(DATE).value


def random_map(seed, rows_before=30, rows_after=60, symbols=3, gaps=True, funding=True, move_gaps=False,
               flat_tail=0):
    """A features map around DATE's end: a short look-back stretch, the day's last rows and a
    look-ahead stretch (the day window is cut to its last rows for speed)."""
    rng = np.random.default_rng(seed)
    first = MIDNIGHT + DAY - (rows_before - 1) * D * NS
    ts = first + np.arange(rows_before + rows_after) * D * NS
    cols = pd.Index([f"S{k}USDT" for k in range(symbols)], name="symbol")
    idx = pd.Index(ts, name="ts")
    steps = rng.choice([-2, -1, 0, 0, 1, 2], size=(len(ts), symbols)) * 0.001
    price = pd.DataFrame(100 * np.exp(np.cumsum(steps, axis=0)), index=idx, columns=cols)
    if gaps:
        for c in range(symbols):
            for _ in range(3):
                a = rng.integers(0, len(ts) - 6)
                price.iloc[a:a + rng.integers(1, 8), c] = np.nan
    if flat_tail:
        price.iloc[-flat_tail:] = price.iloc[-flat_tail - 1].to_numpy()
    move = pd.DataFrame(np.cumsum(np.abs(steps), axis=0), index=idx, columns=cols)
    if move_gaps:
        move.iloc[rng.integers(0, len(ts), 8), rng.integers(0, symbols, 8)] = np.nan
    rate = pd.DataFrame(rng.normal(0, 1e-4, size=price.shape), index=idx, columns=cols)
    hours = pd.DataFrame(np.tile(np.arange(len(ts)) % 7, (symbols, 1)).T.astype(float), index=idx, columns=cols)
    if not funding:
        hours[:] = 1.0
    return {"price": price, "move": move, "funding_rate": rate, "funding_time": hours}


def config(**over):
    cfg = dict(pred_horizons=[60], decay_multipliers=[0.5], return_type="time", is_inner_move=False, merge_step=1,
               is_internal_weighted=False, direction="forward", horizon_limits=[0.5, 2], n_multi=1,
               multi_limits=[1, 1], half_life=None, duration_handling_method=None, duration_vlimits=None,
               duration_qlimits=None, is_duration_qlimits_shared=False, target_time_selection_method=None,
               candidate_significance=1.0, candidate_compression_side=None, deduplication_method=None,
               is_funding_adjusting=False, is_horizon_adjusting=False, is_discrete=False,
               neutralization_method=None, date=DATE)
    cfg.update(over)
    return cfg
