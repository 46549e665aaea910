"""Synthetic market-data folder for tests, benchmarks and the demo.

Writes the layout the data reader expects under OUT:

  meta_info/overall/<Exchange>_overall.json         names map ("<mapping>_symbol_map")
  meta_info/<day>/<Exchange>_<day>.json             symbols_info with turnovers per market
  <source>/<exchange>/<market>_vorn/<N>s/<day>/<Exchange>_<Market>_<symbol>_<day>.csv.zst

LinearSwap is the trade market; Spot (and any further market) is a reference feed. The
first trade symbol is the multiplier symbol 1000XYZUSDT, quoted on Spot as XYZUSDT.
Everything is drawn from numpy generators seeded by (seed, symbol number), so a seed
gives the same folder whatever the number of worker processes.

With --plant, each symbol's price path carries a known, weak signal read from its own
order flow (see `plant_shape`); without it the path is a plain random walk and the folder is
the same, byte for byte, as before the option existed.

Usage: python tools/make_market_data.py --out DIR [--symbols 8] [--days 3]
       [--start-date 20240103] [--seed 0] [--feeds LinearSwap,Spot] [--missing-day]
       [--second-source] [--delisted] [--nan-runs] [--short-day] [--plant past|future] [--jobs 1]
"""
import argparse
import datetime as dt
import functools
import io
import itertools
import json
import multiprocessing
import os
import string
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv
import zstandard

import ravelquist._ext as rq

from out_folders import named_folder, open_out_folder, working_in, write_file

TRADE_MARKET = "LinearSwap"
MULTIPLIER_SYMBOL = "1000XYZUSDT"
MULTIPLIER_REF = "XYZUSDT"
MULTIPLIER = 1000
FUNDING_PERIOD = 8 * 3600
SHORT_DAY_ROWS = 8000
NAN_RUN = (1000, 1030)  # rows of one day with every value absent
MAIN, BACKUP = "main", "backup"
STEP_SD_10S = 2e-4  # log-price noise of one 10-second step
# The planted signal: a minute's log return and the order-flow window it reads.
PLANTS = ("past", "future")
PLANT_HORIZON = 60  # seconds
PLANT_WINDOW = 300  # seconds
PLANT_CORR = 0.2  # the planted component's correlation with the minute's return
PLANT_REFERENCE_SEED, PLANT_REFERENCE_DAYS = 20240101, 7  # the flow that sets the plant's multiplier


def symbol_names(n):
    """Trade symbols: the multiplier symbol, then AAAUSDT, AABUSDT, ..."""
    names = [MULTIPLIER_SYMBOL]
    for letters in itertools.product(string.ascii_uppercase, repeat=3):
        if len(names) >= n:
            break
        base = "".join(letters)
        if base != "XYZ":
            names.append(base + "USDT")
    return names[:n]


def ref_symbol(trade_symbol):
    return MULTIPLIER_REF if trade_symbol == MULTIPLIER_SYMBOL else trade_symbol


def day_list(start_date, days):
    first = dt.datetime.strptime(start_date, "%Y%m%d")
    return [(first + dt.timedelta(days=i)).strftime("%Y%m%d") for i in range(days)]


def grid(dates, interval):
    """Interval-end timestamps (ns) of every day, and the rows per day."""
    rows = 86400 // interval
    out = []
    for d in dates:
        midnight = int(dt.datetime.strptime(d, "%Y%m%d").replace(tzinfo=dt.timezone.utc).timestamp())
        out.append((midnight + interval * np.arange(1, rows + 1, dtype=np.int64)) * 1_000_000_000)
    return np.concatenate(out), rows


def step_sd(interval):
    return STEP_SD_10S * np.sqrt(interval / 10)


def simulate(rng, ts, interval, market, scale, drift=None):
    """One symbol's raw columns (bare names) over the whole span; prices divided and
    quantities multiplied by `scale`, reference markets a little below the trade market.
    `drift` (one log return per row) is added to the steps of the price path; the order flow
    is drawn independently of the path, so it is the same with or without a drift."""
    n = len(ts)
    p0 = 10 ** rng.uniform(-1, 4.5)
    dec = int(np.clip(5 - np.floor(np.log10(p0)), 1, 8))
    tick = 10.0 ** -dec
    steps = rng.normal(0, step_sd(interval), n + 1)
    if drift is not None:
        steps[1:] += drift  # steps[i + 1] moves row i's close
    basis = 1.0 if market == TRADE_MARKET else 0.9995
    mid = p0 * np.exp(np.cumsum(steps)) / scale * basis
    tick /= scale
    dec += int(round(np.log10(scale)))
    spread_ticks = 1 + rng.poisson(1.0, n)
    bid_t = np.floor(mid[1:] / tick - spread_ticks / 2)
    bid = np.round(bid_t * tick, dec)
    ask = np.round((bid_t + spread_ticks) * tick, dec)
    mclose = np.round((bid + ask) / 2, dec + 1)
    mopen = np.concatenate([[mclose[0]], mclose[:-1]])
    wiggle = tick * rng.poisson(0.3, (2, n))
    qty = scale  # reference quantities are quoted per unit, so a batch symbol trades fewer
    c = {}
    c["mopen"], c["mclose"] = mopen, mclose
    c["mhigh"] = np.round(np.maximum(mopen, mclose) + wiggle[0], dec + 1)
    c["mlow"] = np.round(np.minimum(mopen, mclose) - wiggle[1], dec + 1)
    c["bid_p"], c["ask_p"] = bid, ask
    c["bid_q"] = np.round(rng.lognormal(2, 1, n) * qty, 3)
    c["ask_q"] = np.round(rng.lognormal(2, 1, n) * qty, 3)
    c["bid_idq"] = np.round(rng.lognormal(1, 1, n) * qty, 3)
    c["ask_idq"] = np.round(rng.lognormal(1, 1, n) * qty, 3)
    moved = mclose != mopen
    c["mc"] = (rng.poisson(2.0, n) + moved).astype(float)
    c["bbo_mid_move"] = np.round((np.log(mclose) - np.log(mopen)) * 1e4, 6)

    bc = rng.poisson(2.0, n).astype(float)
    sc = rng.poisson(2.0, n).astype(float)
    bq = np.round(rng.gamma(np.maximum(bc, 1e-9), 1.5) * (bc > 0) * qty, 3)
    sq = np.round(rng.gamma(np.maximum(sc, 1e-9), 1.5) * (sc > 0) * qty, 3)
    traded = (bc + sc) > 0
    side = rng.integers(0, 2, (2, n)).astype(bool)
    t_open = np.where(side[0], ask, bid)
    t_close = np.where(side[1], ask, bid)
    high = np.maximum(np.maximum(t_open, t_close), np.where(bc > 0, ask, -np.inf))
    low = np.minimum(np.minimum(t_open, t_close), np.where(sc > 0, bid, np.inf))
    for name, v in (("open", t_open), ("high", high), ("low", low), ("close", t_close)):
        c[name] = np.where(traded, v, np.nan)
    c["bc"], c["sc"], c["bq"], c["sq"] = bc, sc, bq, sq
    c["bpq"] = np.round(bq * ask, 4)
    c["spq"] = np.round(sq * bid, 4)

    depth = np.cumsum(rng.lognormal(3, 0.7, (3, 2, n)) * qty, axis=0)
    for k, level in enumerate((5, 15, 25)):
        c[f"bid_l{level}_q"] = np.round(c["bid_q"] + depth[k, 0], 3)
        c[f"ask_l{level}_q"] = np.round(c["ask_q"] + depth[k, 1], 3)
        c[f"bid_l{level}_pq"] = np.round(c[f"bid_l{level}_q"] * bid, 4)
        c[f"ask_l{level}_pq"] = np.round(c[f"ask_l{level}_q"] * ask, 4)

    if market == TRADE_MARKET:
        seconds = ts // 1_000_000_000
        c["funding_rate"] = np.round(1e-4 + np.repeat(np.cumsum(rng.normal(0, 2e-6, n // 6 + 1)), 6)[:n], 8)
        # the settlement at a row's own end still counts as the next one
        c["funding_time_sec"] = (-(-seconds // FUNDING_PERIOD) * FUNDING_PERIOD).astype(float)
        c["index_price"] = np.round(mid[1:] * (1 + rng.normal(0, 1e-4, n)), dec)
    return c


def imbalance(buy, sell):
    """(buy - sell) / (buy + sell), 0 where nothing traded."""
    total = buy + sell
    return np.divide(buy - sell, total, out=np.zeros_like(total), where=total > 0)


def window_sums(x, rows):
    """Sum of each row's last `rows` values (each window summed on its own, so a value reaches
    no row outside its windows even by rounding); NaN while the window is incomplete."""
    return np.concatenate([np.full(rows - 1, np.nan), np.convolve(x, np.ones(rows), "valid")])


def forward_sums(x, rows):
    """Sum of the `rows` values after each row; NaN where fewer follow."""
    return np.concatenate([window_sums(x, rows)[rows:], np.full(rows, np.nan)])


def plant_shape(bq, sq, interval, plant):
    """The planted per-row log return up to its multiplier, from one symbol's trade quantities.

    "past": every step carries 1/m of the imbalance (bq - sq) / (bq + sq) of the five minutes
    that ended one minute (m rows) before it, so a minute's return carries the mean of the
    imbalances of the m windows ending in the minute before it: known when the minute starts.
    "future": every step carries the imbalance of its own row, so a minute's return carries
    the minute's own flow, which nobody knows when it starts."""
    if PLANT_HORIZON % interval:
        raise ValueError(f"a planted signal needs rows that divide {PLANT_HORIZON} s, not {interval} s")
    m = PLANT_HORIZON // interval
    if plant == "past":
        w = PLANT_WINDOW // interval
        recent = imbalance(window_sums(bq, w), window_sums(sq, w))  # 0 while incomplete
        return np.concatenate([np.zeros(m), recent[:-m]])
    if plant == "future":
        return imbalance(bq, sq)
    raise ValueError(f"plant must be one of {PLANTS}, not {plant!r}")


@functools.lru_cache(maxsize=None)
def plant_multiplier(interval, plant):
    """One constant for every symbol: the planted part of a minute's return, measured on a
    reference flow drawn as every symbol's is, gets a spread that makes its correlation with
    the return about PLANT_CORR (s / sqrt(s^2 + noise^2)). Drawn apart from the symbols' own
    flow, so the plant reads nothing of a symbol but the rows its rule names."""
    m = PLANT_HORIZON // interval
    rows = PLANT_REFERENCE_DAYS * 86400 // interval
    ts = interval * np.arange(1, rows + 1, dtype=np.int64) * 1_000_000_000
    flow = simulate(np.random.default_rng(PLANT_REFERENCE_SEED), ts, interval, TRADE_MARKET, 1)
    spread = np.nanstd(forward_sums(plant_shape(flow["bq"], flow["sq"], interval, plant), m))
    return PLANT_CORR / np.sqrt(1 - PLANT_CORR**2) * np.sqrt(m) * step_sd(interval) / spread


def plant_drift(bq, sq, interval, plant):
    """Per-row log return planted into a symbol's price path."""
    return plant_shape(bq, sq, interval, plant) * plant_multiplier(interval, plant)


def write_day(path, header, ts, columns):
    table = pa.table([pa.array(ts)] + [pa.array(v, from_pandas=True) for v in columns],
                     names=[str(i) for i in range(len(columns) + 1)])
    buf = io.BytesIO()
    buf.write((",".join(header) + "\n").encode())
    pa_csv.write_csv(table, buf, pa_csv.WriteOptions(include_header=False))
    write_file(path, zstandard.ZstdCompressor(level=3).compress(buf.getvalue()))


def day_path(out, source, exchange, market, interval, symbol, day):
    return os.path.join(out, source, exchange.lower(), market.lower() + "_vorn", f"{interval}s", day,
                        f"{exchange}_{market}_{symbol}_{day}.csv.zst")


def write_symbol(task):
    """All day files of one (market, symbol) on every source that holds them; for a planted
    trade symbol, the moments that pool into the plant's best correlation."""
    (out, exchange, market, symbol, number, seed, dates, cases, second_source, plant) = task
    constants = rq.tools.Constants
    interval = int(constants.DUMP_TIME_INTERVAL)
    ts, rows = grid(dates, interval)
    scale = MULTIPLIER if market != TRADE_MARKET and symbol == MULTIPLIER_REF else 1
    drift = None
    if plant:
        # the trade market's flow, drawn as the planted pass below draws it again
        flow = simulate(np.random.default_rng([seed, number]), ts, interval, TRADE_MARKET, 1)
        drift = plant_drift(flow["bq"], flow["sq"], interval, plant)
    # the reference market shares the trade market's price path, with its own quantities
    base = simulate(np.random.default_rng([seed, number]), ts, interval, market, scale, drift)
    if market != TRADE_MARKET:
        own = simulate(np.random.default_rng([seed, number, 1]), ts, interval, market, scale)
        for name in base:
            if not name.startswith(("mopen", "mclose", "mhigh", "mlow", "bid_p", "ask_p", "open", "high", "low",
                                    "close", "bbo_mid_move")):
                base[name] = own[name]
        # notionals follow the shared price path, so notional / quantity stays near the price
        base["bpq"] = np.round(base["bq"] * base["ask_p"], 4)
        base["spq"] = np.round(base["sq"] * base["bid_p"], 4)
        for level in (5, 15, 25):
            base[f"bid_l{level}_pq"] = np.round(base[f"bid_l{level}_q"] * base["bid_p"], 4)
            base[f"ask_l{level}_pq"] = np.round(base[f"ask_l{level}_q"] * base["ask_p"], 4)
    raw = constants.get_raw_features(market)
    suffix = f"_{interval}s"
    prefix = f"{exchange}_{market}_{symbol}."
    header = [constants.INDEX_NAME] + [prefix + r for r in raw]
    columns = [np.asarray(base[r[: -len(suffix)]], dtype=float) for r in raw]

    main = [c.copy() for c in columns]
    for (case_market, case_symbol, day_index, kind, detail) in cases:
        if case_market != market or case_symbol != symbol or kind != "nan_run":
            continue
        lo, hi = day_index * rows + detail[0], day_index * rows + detail[1]
        for c in main:
            c[lo:hi] = np.nan
    for i, day in enumerate(dates):
        sl = slice(i * rows, (i + 1) * rows)
        skip_main = any(c[:4] == (market, symbol, i, "missing_day") for c in cases)
        short = [c for c in cases if c[:4] == (market, symbol, i, "short_day")]
        if not skip_main:
            n = short[0][4] if short else rows
            write_day(day_path(out, MAIN, exchange, market, interval, symbol, day), header, ts[sl][:n],
                      [c[sl][:n] for c in main])
        if second_source:
            # the backup source is complete and quotes bid sizes a little differently
            backup = [c[sl] + (0.5 if h.endswith(".bid_q" + suffix) else 0.0) for c, h in zip(columns, header[1:])]
            write_day(day_path(out, BACKUP, exchange, market, interval, symbol, day), header, ts[sl], backup)
    if drift is None or market != TRADE_MARKET:
        return None
    return plant_moments(forward_sums(drift, PLANT_HORIZON // interval), base["mclose"], PLANT_HORIZON // interval)


def plant_moments(planted, close, horizon_rows):
    """Sums over every row with a whole horizon ahead of the planted part p and the realized
    log return r of the close: (n, p, r, pp, rr, pr)."""
    log_close = np.log(close)
    realized = np.concatenate([log_close[horizon_rows:] - log_close[:-horizon_rows], np.full(horizon_rows, np.nan)])
    ok = ~(np.isnan(planted) | np.isnan(realized))
    p, r = planted[ok], realized[ok]
    return np.array([len(p), p.sum(), r.sum(), p @ p, r @ r, p @ r])


def pooled_corr(moments):
    """Pearson correlation from summed (n, p, r, pp, rr, pr)."""
    n, p, r, pp, rr, pr = np.sum(moments, axis=0)
    return float((n * pr - p * r) / np.sqrt((n * pp - p * p) * (n * rr - r * r)))


def write_json(path, obj):
    write_file(path, json.dumps(obj, indent=4).encode())


def make_market_data(out, symbols=8, days=3, start_date="20240103", seed=0, feeds=("LinearSwap", "Spot"),
                     exchange="Binance", mapping="spot", missing_day=False, second_source=False, delisted=False,
                     nan_runs=False, short_day=False, jobs=1, plant=None):
    """Writes the folder and returns what was made (symbols, dates, the awkward cases and,
    with `plant` ("past" or "future"), the planted signal).

    info["plant"]["best_corr"] is the correlation of the planted part of every row's 60 s
    forward log return with that realized return (of the trade market's close), pooled over
    the trade symbols and every row with a whole minute ahead: the best out-of-sample
    correlation a model can reach on a "past" plant; on a "future" plant it is what a model
    could reach only by reading the minute ahead."""
    feeds = list(feeds)
    if TRADE_MARKET not in feeds:
        raise ValueError("the feeds must include " + TRADE_MARKET)
    if plant is not None and plant not in PLANTS:
        raise ValueError(f"plant must be one of {PLANTS}, not {plant!r}")
    dates = day_list(start_date, days)
    trade_symbols = symbol_names(symbols)
    plain = [s for s in trade_symbols if s != MULTIPLIER_SYMBOL]
    names_map = {s: ref_symbol(s) for s in trade_symbols}
    info = {"data_dir": out, "exchange": exchange, "mapping": mapping, "dates": dates, "feeds": feeds,
            "trade_symbols": sorted(trade_symbols), "names_map": names_map, "sources": [MAIN],
            "multiplier_symbol": MULTIPLIER_SYMBOL, "multiplier_ref": MULTIPLIER_REF, "multiplier": MULTIPLIER}
    if second_source:
        info["sources"] = [MAIN, BACKUP]
    if delisted:
        if len(plain) < 2:
            raise ValueError("delisted symbols need at least 3 symbols")
        info["delisted_trade"], info["delisted_ref"] = plain[-1], plain[-2]
        names_map[plain[-1]] = "NULL"
        names_map[plain[-2]] = ""
    # awkward cases: (market, symbol, day index, kind, detail)
    cases = []
    picks = plain or trade_symbols
    if missing_day:
        cases.append((TRADE_MARKET, picks[0], min(1, days - 1), "missing_day", None))
    if short_day:
        cases.append((TRADE_MARKET, picks[min(1, len(picks) - 1)], 0, "short_day", SHORT_DAY_ROWS))
    if nan_runs:
        cases.append((TRADE_MARKET, picks[0], 0, "nan_run", NAN_RUN))
    info["cases"] = [{"market": m, "symbol": s, "date": dates[d], "kind": k, "detail": x} for m, s, d, k, x in cases]

    # The folders written below `out`, made (or their links checked) by the rule before any file:
    # in a sticky folder no other user can then put anything in their place.
    for top in ("meta_info", *info["sources"]):
        os.close(open_out_folder(os.path.join(out, top)))
    write_json(os.path.join(out, "meta_info", "overall", f"{exchange}_overall.json"),
               {f"{mapping}_symbol_map": names_map, "other_symbol_map": {s: s for s in trade_symbols}})
    rng = np.random.default_rng([seed, 10**6])
    meta_days = day_list((dt.datetime.strptime(start_date, "%Y%m%d") - dt.timedelta(days=1)).strftime("%Y%m%d"),
                         days + 1)
    for day in meta_days:
        info_by_market = {}
        for market in feeds:
            listed = trade_symbols if market == TRADE_MARKET else sorted({ref_symbol(s) for s in trade_symbols})
            info_by_market[market] = [{"symbol": s, "turnover": float(np.round(rng.lognormal(16, 1.5), 2)),
                                       "base": s[:-4]} for s in listed]
        write_json(os.path.join(out, "meta_info", day, f"{exchange}_{day}.json"), {"symbols_info": info_by_market})

    tasks = []
    for market in feeds:
        for number, s in enumerate(trade_symbols):
            if market != TRADE_MARKET and names_map[s] == "":
                continue  # the reference symbol is delisted: no reference files
            symbol = s if market == TRADE_MARKET else ref_symbol(s)
            tasks.append((out, exchange, market, symbol, number, seed, dates, cases, second_source, plant))
    if jobs > 1:
        # Fresh interpreters, not forks: a caller with threads of its own (a test session,
        # a notebook) must not hand its workers a lock that one of those threads held.
        with ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context("spawn")) as pool:
            moments = list(pool.map(write_symbol, tasks))
    else:
        moments = [write_symbol(t) for t in tasks]
    if plant:
        info["plant"] = {"kind": plant, "horizon": PLANT_HORIZON,
                         "best_corr": pooled_corr([m for m in moments if m is not None])}
    return info


def main(argv=None):
    p = argparse.ArgumentParser(description="Write a synthetic market-data folder.")
    p.add_argument("--out", required=True, type=named_folder, help="folder to write (created)")
    p.add_argument("--symbols", type=int, default=8, help="number of trade symbols")
    p.add_argument("--days", type=int, default=3, help="number of days of day files")
    p.add_argument("--start-date", default="20240103", help="first day, %%Y%%m%%d")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--feeds", default="LinearSwap,Spot", help="comma-separated markets; LinearSwap is traded")
    p.add_argument("--exchange", default="Binance")
    p.add_argument("--mapping", default="spot", help="prefix of the names-map member")
    p.add_argument("--missing-day", action="store_true", help="drop one trade day file from the main source")
    p.add_argument("--second-source", action="store_true", help="also write a complete backup source")
    p.add_argument("--delisted", action="store_true", help="one trade symbol and one reference symbol delisted")
    p.add_argument("--nan-runs", action="store_true", help="a run of absent rows in one trade day file")
    p.add_argument("--short-day", action="store_true", help=f"one trade day file cut to {SHORT_DAY_ROWS} rows")
    p.add_argument("--plant", choices=PLANTS, default=None,
                   help="plant a weak signal in every price path: 'past' makes each minute's log return carry "
                        f"a multiple of the symbol's own {PLANT_WINDOW // 60}-minute trade imbalance "
                        "(bq - sq) / (bq + sq) as of the minute's start (a correctly aligned model can reach "
                        f"a correlation of about {PLANT_CORR}); 'future' makes it carry the minute's own "
                        "imbalance, which no correctly aligned model can use. Off by default: the folder is "
                        "then unchanged")
    p.add_argument("--jobs", type=int, default=1, help="worker processes")
    a = p.parse_args(argv)
    # Written into the folder --out names as it was checked, never where a link planted later leads.
    with working_in(a.out):
        info = make_market_data(".", a.symbols, a.days, a.start_date, a.seed, a.feeds.split(","), a.exchange,
                                a.mapping, a.missing_day, a.second_source, a.delisted, a.nan_runs, a.short_day,
                                a.jobs, a.plant)
    info["data_dir"] = a.out
    shown = ("data_dir", "dates", "trade_symbols", "cases", "plant")
    print(json.dumps({k: info[k] for k in shown if k in info}, indent=1))


if __name__ == "__main__":
    main()
