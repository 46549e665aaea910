"""Daily entry over a plan of every built-in family (two parameter lists each), 100 symbols and
3 loaded days: wall time, peak memory and the ratio to the pandas formulations on 4 symbols."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_price_families  # noqa: E402

if __name__ == "__main__":
    bench_price_families.main("all")
