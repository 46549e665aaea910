"""Daily entry of the built-in calculator on a generated day (2 look-back days) with a plan
of every price family at merge steps 1, 6 and 30 and windows of 1 to 60 minutes: wall time,
peak memory, and the ratio against the plain pandas formulation of the tests.
`bench_all_families.py` runs the same measurement over a plan of every built-in family."""
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

EM, REF = "Binance_LinearSwap", "Bybit_LinearSwap"


def price_plan():
    p = {"time": [[]]}
    for ms, st in ((1, 60), (6, 600), (30, 3600), (6, 3600)):
        w = st // (10 * ms)
        p.setdefault("macd", []).append([ms, w, 2 * w, max(1, w // 2), EM])
        p.setdefault("rsi", []).append([ms, w, EM])
        for fam in ("price_move_range", "price_trend", "price_volume_corr", "volatility", "high_low_time"):
            p.setdefault(fam, []).append([ms, st, EM])
        p.setdefault("ohlcv", []).append([ms, st, EM, REF])
        p.setdefault("high_low_quantile", []).append([ms, st, [0.9, 0.95], EM])
    return p


def all_plan(em=EM, ref=REF, funding_time=None):
    """Every built-in family with two parameter lists (own and reference blocks mixed) on the
    market `em` with the reference `ref`; `funding_time` defaults to one list per market."""
    p = {"time": [[]]}
    for ms, st in ((6, 600), (30, 3600)):
        w = st // (10 * ms)
        p.setdefault("macd", []).append([ms, w, 2 * w, max(1, w // 2), em])
        p.setdefault("rsi", []).append([ms, w, em])
        for fam in ("price_move_range", "price_trend", "price_volume_corr", "volatility", "high_low_time",
                    "spread", "bbo_idq", "bbo_count", "bbo_move", "index", "funding_rate"):
            p.setdefault(fam, []).append([ms, st, em])
        for fam in ("ohlcv", "volume", "directional_volume", "count_volume", "price_hl_volume",
                    "volume_spike_ohlcv", "basis"):
            p.setdefault(fam, []).append([ms, st, em, ref])
        p.setdefault("high_low_quantile", []).append([ms, st, [0.9], em])
        p.setdefault("kline_engulfing", []).append([ms, 5, w, em])
        p.setdefault("ob_volume", []).append([ms, st, [1, 5], em])
        p.setdefault("ob_center", []).append([ms, st, [1, 25], em])
        p.setdefault("fixedstart", []).append([ms, em])
    p["funding_time"] = [[em], [ref]] if funding_time is None else funding_time
    return p


PLANS = {"price": price_plan, "all": all_plan}


def run(kind, symbols, plan_name):
    import pandas as pd
    from oracles import book_basis as ob
    from oracles import features as fo
    import ravelquist._ext as rq

    day = pd.Timestamp("2024-01-05").value
    first = day - 2 * 86400 * 10**9 + 10 * 10**9
    names = tuple(f"S{i:03d}USDT" for i in range(symbols))
    fmap = fo.make_features_map(rows=3 * 8640, symbols=names, first_ts=first, seed=1, share_running=True)
    plan = PLANS[plan_name]()
    if plan_name == "all":
        fmap = ob.add_plain_series(fmap)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    calc = rq.feature.PYFeatureCalculator()
    args = (fmap, plan, {"method": None, "patterns": []}, day + 10 * 10**9, day + 86400 * 10**9)
    cpu0 = cpu_seconds()
    t0 = time.perf_counter()
    out = calc.add_features(*args) if kind == "ours" else fo.oracle_add_features(calc, *args)
    wall = time.perf_counter() - t0
    cpu = cpu_seconds() - cpu0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    n_feat = sum("|" in k for k in out)
    return {"wall": wall, "cpu": cpu, "peak_mb": (peak - base) / 1024, "map_mb": base / 1024, "features": n_feat}


def cpu_seconds():
    """User and system time of every thread of this process."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def child(kind, symbols, plan_name, cores=0):
    """One measured call in a fresh process; `cores` > 0 pins that process to its first `cores`
    allowed cores before the library counts them."""
    r = subprocess.run([sys.executable, __file__, kind, str(symbols), plan_name, str(cores)], capture_output=True,
                       text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def child_main():
    kind, symbols, plan_name, cores = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    if cores > 0:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores])
    print(json.dumps(run(kind, symbols, plan_name)))


def main(plan_name="price"):
    if len(sys.argv) == 5:
        child_main()
        return
    small = 4
    ours_small, pandas_small = child("ours", small, plan_name), child("pandas", small, plan_name)
    ours_full = child("ours", 100, plan_name)
    families = len(PLANS[plan_name]())
    print(f"plan: {families} families, {ours_full['features']} features, 3 x 8640 rows")
    print(f"{'case':<28}{'wall s':>10}{'extra peak MiB':>16}{'input map MiB':>15}")
    for label, r in ((f"ours, {small} symbols", ours_small), (f"pandas, {small} symbols", pandas_small),
                     ("ours, 100 symbols", ours_full)):
        print(f"{label:<28}{r['wall']:>10.2f}{r['peak_mb']:>16.0f}{r['map_mb']:>15.0f}")
    print(f"speed-up against the pandas formulation ({small} symbols): {pandas_small['wall'] / ours_small['wall']:.1f}x")
    steps = sorted({args[0] for lists in PLANS[plan_name]().values() for args in lists
                    if args and isinstance(args[0], int) and args[0] != 1})
    tables = 2 * 36 * 2 * len(steps)  # feeds x interval columns x (merged, running) x merge steps
    print(f"building every merged table up front instead would hold {tables} tables, "
          f"{tables * 3 * 8640 * 100 * 8 / 2**20:.0f} MiB at 100 symbols")


if __name__ == "__main__":
    main()
