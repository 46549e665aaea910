"""Plain pandas formulations of the book, basis, funding, fixed-start and volume-spike
families, step by step, and the plain series of a feed those families read besides its
price."""
import numpy as np
import pandas as pd

from oracles.features import D, ORACLES, adjust, derived, name, read, short, stat


def bare_name(family, feature, *markets):
    return f"{family}|{feature}|" + "-".join(short(m) for m in markets)


def add_plain_series(fmap, seed=0):
    """The forward-filled index price and funding rate and the hours to the next funding of
    every linear-swap feed (a falling sawtooth with rises of any size and NaN gaps)."""
    rng = np.random.default_rng(seed)
    for em in [k[:-len(".price")] for k in list(fmap) if k.endswith(".price")]:
        if not em.endswith("_LinearSwap"):
            continue
        fmap[f"{em}.index_price"] = fmap[f"{em}.index_price_{D}s"].ffill()
        fmap[f"{em}.funding_rate"] = fmap[f"{em}.funding_rate_{D}s"].ffill()
        like = fmap[f"{em}.price"]
        rows, cols = like.shape
        hours = np.empty((rows, cols))
        for c in range(cols):
            h = rng.uniform(0, 8)
            for r in range(rows):
                h -= D / 3600
                if h <= 0 or rng.random() < 0.01:
                    h = rng.choice([8.0, 2.5, 3.5, 3.2, 0.3, rng.uniform(0, 9)])
                hours[r, c] = h
        hours[rng.random((rows, cols)) < 0.01] = np.nan
        fmap[f"{em}.funding_time"] = pd.DataFrame(hours, index=like.index, columns=like.columns)
    return fmap


def window(st, ms):
    return st // (D * ms)


def oracle_spread(fmap, ms, st, em):
    (bid, cbid), (ask, cask) = read(fmap, em, "bid_p", ms), read(fmap, em, "ask_p", ms)
    bid0, ask0 = cbid.ffill(), cask.ffill()
    spread0 = (ask0 - bid0) / ((bid0 + ask0) / 2)
    spread = (ask - bid) / ((bid + ask) / 2)
    cspread = (cask - cbid) / ((cbid + cask) / 2)
    r = stat("mean", ms, window(st, ms), spread, cspread)
    p = (ms, st)
    return {bare_name("spread", "spread0", em): spread0, name("spread", "spread1", p, em): r,
            name("spread", "spread2", p, em): spread0 - r}


def oracle_bbo_idq(fmap, ms, st, em):
    (bid, cbid), (ask, cask) = read(fmap, em, "bid_idq", ms), read(fmap, em, "ask_idq", ms)
    cbid, cask = adjust([cbid, cask], bid, ms)
    step = window(st, ms)
    rb, ra = stat("mean", ms, step, bid, cbid), stat("mean", ms, step, ask, cask)
    return {name("bbo_idq", "imbalance", (ms, st), em): (rb - ra) / (rb.abs() + ra.abs())}


def oracle_bbo_count(fmap, ms, st, em):
    (mclose, cmclose), (mc, cmc) = read(fmap, em, "mclose", ms), read(fmap, em, "mc", ms)
    (cmc,) = adjust([cmc], mclose, ms)
    prev = mclose.shift(ms)
    is_up, is_down = (mclose > prev).astype(float), (mclose < prev).astype(float)
    is_cup, is_cdown = (cmclose > mclose).astype(float), (cmclose < mclose).astype(float)
    step = window(st, ms)
    up = stat("mean", ms, step, mc * is_up, cmc * is_cup)
    down = stat("mean", ms, step, mc * is_down, cmc * is_cdown)
    return {name("bbo_count", "imbalance", (ms, st), em): (up - down) / (up + down)}


def oracle_bbo_move(fmap, ms, st, em):
    (mclose, cmclose), (move, cmove) = read(fmap, em, "mclose", ms), read(fmap, em, "bbo_mid_move", ms)
    step = window(st, ms)
    net_move = np.log(mclose / mclose.shift(ms)).abs()
    net_cmove = np.log(cmclose / mclose).abs()
    r_net = stat("mean", ms, step, net_move / move, net_cmove / cmove)
    (cmove,) = adjust([cmove], mclose, ms)
    p = (ms, st)
    return {name("bbo_move", "net_ratio", p, em): r_net,
            name("bbo_move", "move", p, em): stat("mean", ms, step, move, cmove)}


def _book(fmap, em, ms, level, what):
    """(merged, current) notional ("pq") or quantity ("q") of both sides at a level."""
    if level == 1:
        (bp, cbp), (bq, cbq) = read(fmap, em, "bid_p", ms), read(fmap, em, "bid_q", ms)
        (ap, cap), (aq, caq) = read(fmap, em, "ask_p", ms), read(fmap, em, "ask_q", ms)
        if what == "q":
            return bq, aq, cbq, caq
        return bp * bq, ap * aq, cbp * cbq, cap * caq
    (b, cb), (a, ca) = read(fmap, em, f"bid_l{level}_{what}", ms), read(fmap, em, f"ask_l{level}_{what}", ms)
    return b, a, cb, ca


def oracle_ob_volume(fmap, ms, st, levels, em):
    out = {}
    for level in levels:
        bid, ask, cbid, cask = _book(fmap, em, ms, level, "pq")
        r = stat("mean", ms, window(st, ms), (bid - ask) / (bid + ask), (cbid - cask) / (cbid + cask))
        out[f"ob_volume|imbalance_l{level}|{ms}-{st}-{short(em)}"] = r
    return out


def oracle_ob_center(fmap, ms, st, levels, em):
    price = fmap[f"{em}.price"]
    out = {}
    for level in levels:
        bq, aq, cbq, caq = _book(fmap, em, ms, level, "q")
        bpq, apq, cbpq, capq = _book(fmap, em, ms, level, "pq")
        r = stat("mean", ms, window(st, ms), (bpq + apq) / (bq + aq), (cbpq + capq) / (cbq + caq))
        out[f"ob_center|center_l{level}|{ms}-{st}-{short(em)}"] = np.log(r / price)
    return out


def _premium(family, fmap, ms, st, markets, now, ref_now, done, ref_done):
    (m, cm), (r, cr) = done, ref_done
    basis0 = now / ref_now - 1
    rb = stat("mean", ms, window(st, ms), m / r - 1, cm / cr - 1)
    p = (ms, st)
    return {bare_name(family, "basis0", *markets): basis0, name(family, "basis1", p, *markets): rb,
            name(family, "basis2", p, *markets): basis0 - rb}


def _aligned(fmap, em, like):
    return {k: v.reindex(index=like.index, columns=like.columns) for k, v in fmap.items() if k.startswith(em + ".")}


def oracle_basis(fmap, ms, st, em, ref):
    price = fmap[f"{em}.price"]
    rmap = _aligned(fmap, ref, price)
    return _premium("basis", fmap, ms, st, (em, ref), price, rmap[f"{ref}.price"], read(fmap, em, "mclose", ms),
                    read(rmap, ref, "mclose", ms))


def oracle_index(fmap, ms, st, em):
    return _premium("index", fmap, ms, st, (em,), fmap[f"{em}.price"], fmap[f"{em}.index_price"],
                    read(fmap, em, "mclose", ms), read(fmap, em, "index_price", ms))


def oracle_fixedstart(fmap, ms, em):
    price = fmap[f"{em}.price"]
    (o, co), (h, ch), (l, cl) = (read(fmap, em, n, ms) for n in ("open", "high", "low"))
    (bpq, cbpq), (spq, cspq) = read(fmap, em, "bpq", ms), read(fmap, em, "spq", ms)
    values = {"open0": np.log(o / price), "open1": np.log(co / price), "high0": np.log(h / price),
              "high1": np.log(ch / price), "low0": np.log(l / price), "low1": np.log(cl / price),
              "imbalance0": (bpq - spq) / (bpq + spq), "imbalance1": (cbpq - cspq) / (cbpq + cspq),
              "imbalance2": (((bpq + cbpq) - spq) - cspq) / (((bpq + cbpq) + spq) + cspq)}
    return {name("fixedstart", k, (ms,), em): v for k, v in values.items()}


def oracle_funding_rate(fmap, ms, st, em):
    rate0 = fmap[f"{em}.funding_rate"]
    rate, crate = read(fmap, em, "funding_rate", ms)
    r = stat("mean", ms, window(st, ms), rate, crate)
    p = (ms, st)
    return {bare_name("funding_rate", "rate0", em): rate0, name("funding_rate", "rate1", p, em): r,
            name("funding_rate", "rate2", p, em): rate0 - r}


def oracle_funding_time(fmap, em):
    hours = fmap[f"{em}.funding_time"]
    period = hours.where(hours.diff() > 0).round(0).ffill()
    return {bare_name("funding_time", "time0", em): hours, bare_name("funding_time", "time1", em): hours / period}


def _peak(ms, step, value, cvalue, pq, cpq):
    return derived(value, cvalue, pq, cpq, "maxref", ms, step, True)


def _peak_vwap(fmap, em, ms, step, like):
    price = fmap[f"{em}.price"]
    t = {n: read(fmap, em, n, ms) for n in ("bq", "sq", "bpq", "spq")}
    cbq, csq, cbpq, cspq = adjust([t[n][1] for n in ("bq", "sq", "bpq", "spq")], like, ms)
    q, pq = t["bq"][0] + t["sq"][0], t["bpq"][0] + t["spq"][0]
    cq, cpq = cbq + csq, cbpq + cspq
    return np.log((_peak(ms, step, pq, cpq, pq, cpq) / _peak(ms, step, q, cq, pq, cpq)) / price)


def oracle_volume_spike_ohlcv(fmap, ms, st, em, ref=""):
    price = fmap[f"{em}.price"]
    step = window(st, ms)
    (bpq, cbpq), (spq, cspq) = read(fmap, em, "bpq", ms), read(fmap, em, "spq", ms)
    cbpq, cspq = adjust([cbpq, cspq], price, ms)
    pq, cpq = bpq + spq, cbpq + cspq
    p = (ms, st)
    out = {}
    for n in ("open", "high", "low", "close"):
        v, cv = read(fmap, em, n, ms)
        out[name("volume_spike_ohlcv", n, p, em)] = np.log(_peak(ms, step, v, cv, pq, cpq) / price)
    own = _peak_vwap(fmap, em, ms, step, price)
    out[name("volume_spike_ohlcv", "vwap", p, em)] = own
    if ref:
        rv = _peak_vwap(_aligned(fmap, ref, price), ref, ms, step, price)
        out[name("volume_spike_ohlcv", "vwap", p, ref)] = rv
        out[name("volume_spike_ohlcv", "vwap_diff", p, em, ref)] = own - rv
    return out


ORACLES.update({"spread": oracle_spread, "bbo_idq": oracle_bbo_idq, "bbo_count": oracle_bbo_count,
                "bbo_move": oracle_bbo_move, "ob_volume": oracle_ob_volume, "ob_center": oracle_ob_center,
                "basis": oracle_basis, "index": oracle_index, "fixedstart": oracle_fixedstart,
                "funding_rate": oracle_funding_rate, "funding_time": oracle_funding_time,
                "volume_spike_ohlcv": oracle_volume_spike_ohlcv})
