"""Plain pandas formulations of the trade-flow families (volume, directional volume,
count volume, notional at the price extremes) and the candle-engulfing family, written
step by step from their definitions over the merged tables."""
from oracles import features as fo
from oracles.features import D, adjust, name, stat


def _read(fmap, em, ms, done, running, like=None):
    """The merged tables `done` then the running tables `running` of one market, in read
    order; a reference market's tables are realigned on the own market's labels."""
    tables = {}
    for raw in done:
        tables[raw] = fmap[f"{em}.{raw}_{D * ms}s"]
    for raw in running:
        tables["c" + raw] = fmap[f"{em}.c{raw}_{D * ms}s"]
    if like is not None:
        tables = {k: v.reindex(index=like.index, columns=like.columns) for k, v in tables.items()}
    return tables


def _imbalance(a, b):
    return (a - b) / (a + b)


# ---- volume ---------------------------------------------------------------------------

def _volume_means(fmap, em, ms, step, like=None):
    t = _read(fmap, em, ms, ["bpq", "spq"], ["bpq", "spq"], like)
    like = t["bpq"] if like is None else like
    cbpq, cspq = adjust([t["cbpq"], t["cspq"]], like, ms)
    return stat("mean", ms, step, t["bpq"], cbpq), stat("mean", ms, step, t["spq"], cspq)


def oracle_volume(fmap, ms, st, em, ref=""):
    step = st // (D * ms)
    p = (ms, st)
    r_bpq, r_spq = _volume_means(fmap, em, ms, step)
    own = _imbalance(r_bpq, r_spq)
    out = {name("volume", "imbalance", p, em): own}
    if ref:
        ref_r_bpq, ref_r_spq = _volume_means(fmap, ref, ms, step, like=r_bpq)
        ref_imb = _imbalance(ref_r_bpq, ref_r_spq)
        out[name("volume", "imbalance", p, ref)] = ref_imb
        out[name("volume", "imbalance_diff", p, em, ref)] = own - ref_imb
        out[name("volume", "ref_trade_ratio", p, em, ref)] = (ref_r_bpq + ref_r_spq) / (r_bpq + r_spq)
    return out


# ---- the other trade-flow families: per-market features, then differences --------------

def _trade_flow(family, features, per_market, fmap, ms, st, em, ref):
    step = st // (D * ms)
    p = (ms, st)
    own = per_market(fmap, em, ms, step, None)
    out = {name(family, f, p, em): v for f, v in zip(features, own)}
    if ref:
        refs = per_market(fmap, ref, ms, step, own[0])
        out.update({name(family, f, p, ref): v for f, v in zip(features, refs)})
        out.update({name(family, f + "_diff", p, em, ref): a - b for f, a, b in zip(features, own, refs)})
    return out


def _directional(fmap, em, ms, step, like):
    t = _read(fmap, em, ms, ["open", "close", "bpq", "spq"], ["open", "close", "bpq", "spq"], like)
    cbpq, cspq = adjust([t["cbpq"], t["cspq"]], t["close"], ms)
    is_up = (t["close"] > t["open"]).astype(float)
    is_down = (t["close"] < t["open"]).astype(float)
    is_cup = (t["cclose"] > t["copen"]).astype(float)
    is_cdown = (t["cclose"] < t["copen"]).astype(float)
    pq, cpq = t["bpq"] + t["spq"], cbpq + cspq
    up = stat("mean", ms, step, pq * is_up, cpq * is_cup)
    down = stat("mean", ms, step, pq * is_down, cpq * is_cdown)
    return [_imbalance(up, down)]


def oracle_directional_volume(fmap, ms, st, em, ref=""):
    return _trade_flow("directional_volume", ["imbalance"], _directional, fmap, ms, st, em, ref)


def _counts(fmap, em, ms, step, like):
    raws = ["bc", "sc", "bpq", "spq"]
    t = _read(fmap, em, ms, raws, raws, like)
    cur = adjust([t["c" + r] for r in raws], t["bc"], ms)
    r_bc, r_sc, r_bpq, r_spq = (stat("mean", ms, step, t[r], c) for r, c in zip(raws, cur))
    return [_imbalance(r_bc, r_sc), _imbalance(r_bpq / r_bc, r_spq / r_sc)]


def oracle_count_volume(fmap, ms, st, em, ref=""):
    return _trade_flow("count_volume", ["imbalance0", "imbalance1"], _counts, fmap, ms, st, em, ref)


def _extremes(fmap, em, ms, step, like):
    t = _read(fmap, em, ms, ["high", "low", "bq", "sq", "bpq", "spq"], ["high", "low", "bq", "sq", "bpq", "spq"],
              like)
    cbq, csq, cbpq, cspq = adjust([t["cbq"], t["csq"], t["cbpq"], t["cspq"]], t["high"], ms)
    q, pq = t["bq"] + t["sq"], t["bpq"] + t["spq"]
    cq, cpq = cbq + csq, cbpq + cspq
    vwap, cvwap = pq / q, cpq / cq
    hh = fo.derived(pq, cpq, t["high"], t["chigh"], "maxref", ms, step, True)
    ll = fo.derived(pq, cpq, t["low"], t["clow"], "minref", ms, step, True)
    vh = fo.derived(pq, cpq, vwap, cvwap, "maxref", ms, step, True)
    vl = fo.derived(pq, cpq, vwap, cvwap, "minref", ms, step, True)
    return [_imbalance(hh, ll), _imbalance(vh, vl)]


def oracle_price_hl_volume(fmap, ms, st, em, ref=""):
    return _trade_flow("price_hl_volume", ["imbalance0", "imbalance1"], _extremes, fmap, ms, st, em, ref)


# ---- candle engulfing -------------------------------------------------------------------

def oracle_kline_engulfing(fmap, ms, kline_step, signal_step, em):
    t = _read(fmap, em, ms, ["open", "high", "low", "close", "bpq", "spq"], ["open", "close", "bpq", "spq"])
    open_, high, low, close = t["open"], t["high"], t["low"], t["close"]
    copen, cclose = t["copen"], t["cclose"]
    cbpq, cspq = adjust([t["cbpq"], t["cspq"]], open_, ms)
    f = lambda x: x.astype(float)
    is_up, is_down = f(close > open_), f(close < open_)
    is_cup, is_cdown = f(cclose > copen), f(cclose < copen)
    pq, cpq = t["bpq"] + t["spq"], cbpq + cspq
    r_pq = stat("mean", ms, kline_step, pq, cpq) * kline_step
    s = dict.fromkeys(["up_oc", "down_oc", "up_hl", "down_hl", "cup_oc", "cdown_oc", "cup_hl", "cdown_hl"], 0)
    for i in range(kline_step):
        k = i * ms
        ratio = pq.shift(k) / r_pq
        ho, hc, hh, hl = open_.shift(k), close.shift(k), high.shift(k), low.shift(k)
        s["up_oc"] = s["up_oc"] + ratio * is_up * f(open_ < ho) * f(open_ < hc) * f(close > ho) * f(close > hc)
        s["down_oc"] = s["down_oc"] + ratio * is_down * f(open_ > ho) * f(open_ > hc) * f(close < ho) * f(close < hc)
        s["up_hl"] = s["up_hl"] + ratio * is_up * f(open_ < hl) * f(close > hh)
        s["down_hl"] = s["down_hl"] + ratio * is_down * f(open_ > hh) * f(close < hl)
        s["cup_oc"] = s["cup_oc"] + ratio * is_cup * f(copen < ho) * f(copen < hc) * f(cclose > ho) * f(cclose > hc)
        s["cdown_oc"] = (s["cdown_oc"] + ratio * is_cdown * f(copen > ho) * f(copen > hc) * f(cclose < ho)
                         * f(cclose < hc))
        s["cup_hl"] = s["cup_hl"] + ratio * is_cup * f(copen < hl) * f(cclose > hh)
        s["cdown_hl"] = s["cdown_hl"] + ratio * is_cdown * f(copen > hh) * f(cclose < hl)
    mean = lambda a, b: stat("mean", ms, signal_step, s[a], s[b])
    p = (ms, kline_step, signal_step)
    return {name("kline_engulfing", "oc_imbalance", p, em): mean("up_oc", "cup_oc") - mean("down_oc", "cdown_oc"),
            name("kline_engulfing", "hl_imbalance", p, em): mean("up_hl", "cup_hl") - mean("down_hl", "cdown_hl")}


fo.ORACLES.update({"volume": oracle_volume, "directional_volume": oracle_directional_volume,
                   "count_volume": oracle_count_volume, "kline_engulfing": oracle_kline_engulfing,
                   "price_hl_volume": oracle_price_hl_volume})
