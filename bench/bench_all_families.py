"""Daily entry over a plan of every built-in family (two parameter lists each), 100 symbols and
3 loaded days: wall time with every allowed core and with one, CPU time, peak memory over the
input map, and the ratio to the pandas formulations on 4 symbols. Each case runs in a fresh
process; the one-core case pins its process with `os.sched_setaffinity` before the library
counts its cores. The machine's load is printed with the figures: other work on the machine
makes the all-cores wall time noisy, the CPU time much less so."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_price_families as bpf  # noqa: E402

SMALL, FULL = 4, 100


def main():
    load = os.getloadavg()
    ours_small, pandas_small = bpf.child("ours", SMALL, "all"), bpf.child("pandas", SMALL, "all")
    every = bpf.child("ours", FULL, "all")
    one = bpf.child("ours", FULL, "all", cores=1)
    load_end = os.getloadavg()
    cores = len(os.sched_getaffinity(0))
    print(f"plan: {len(bpf.all_plan())} families, {every['features']} features, 3 x 8640 rows")
    print(f"{'case':<30}{'wall s':>9}{'CPU s':>9}{'extra peak MiB':>16}{'input map MiB':>15}")
    for label, r in ((f"ours, {SMALL} symbols", ours_small), (f"pandas, {SMALL} symbols", pandas_small),
                     (f"ours, {FULL} symbols, {cores} cores", every), (f"ours, {FULL} symbols, 1 core", one)):
        print(f"{label:<30}{r['wall']:>9.2f}{r['cpu']:>9.2f}{r['peak_mb']:>16.0f}{r['map_mb']:>15.0f}")
    print(f"{cores} cores against one: {one['wall'] / every['wall']:.2f}x")
    print(f"speed-up against the pandas formulation ({SMALL} symbols): {pandas_small['wall'] / ours_small['wall']:.1f}x")
    print("load (1/5/15 min) at the start: " + "/".join(f"{x:.1f}" for x in load) +
          ", at the end: " + "/".join(f"{x:.1f}" for x in load_end))


if __name__ == "__main__":
    main()
