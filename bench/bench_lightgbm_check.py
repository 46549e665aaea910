"""The cost of the checks run_model makes before its first booster (LightGBM's among them, on a few
rows of the table), and the boosters of ordinary settings, beside another build.

    python bench/bench_lightgbm_check.py [--other PKG_DIR] [--timestamps 5000] [--symbols 20]
        [--features 88] [--repeats 5]

Each build runs in a process of its own (this checkout's installed package, and with --other
the package folder of another build, e.g. build/dev/pkg of an older checkout), so that CPU
seconds and peak resident size are each build's alone. The checks are timed by stopping the run
at its first lightgbm.train; the boosters of a few ordinary settings are trained whole and their
model texts hashed, which must agree between builds.
"""
import argparse
import contextlib
import hashlib
import io
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve()
ORDINARY = [
    {},
    {"num_leaves": 8, "learning_rate": 0.1},
    {"boosting": "dart", "metric": "l1"},
    {"data_sample_strategy": "goss", "max_bin": 63},
]


class FirstBooster(Exception):
    pass


def child(args):
    import lightgbm as lgb

    import ravelquist._ext as rq
    sys.path.insert(0, str(HERE.parents[1] / "tests"))
    from support import long_table as synth

    rq.tools.set_constants({"DATES": list(synth.DATES)})
    table = synth.make_long_table(n_ts=args.timestamps, symbols=[f"S{k:03d}" for k in range(args.symbols)],
                                  n_features=args.features, horizons=(60, 300))
    params = synth.model_params(None, num_iterations=[0])
    original = lgb.train

    def stop(*a, **k):
        raise FirstBooster()

    lgb.train = stop
    cpu0, wall0 = time.process_time(), time.perf_counter()
    for _ in range(args.repeats):
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                rq.model.run_model("unused", "m", False, table, params)
        except FirstBooster:
            pass
    cpu, wall = (time.process_time() - cpu0) / args.repeats, (time.perf_counter() - wall0) / args.repeats
    lgb.train = original
    small = synth.make_long_table(n_ts=300, horizons=(60,), n_features=6)
    hashes = []
    for changes in ORDINARY:
        p = synth.model_params(None, num_iterations=[0])
        p["training_sub_params"].update(changes)
        with contextlib.redirect_stdout(io.StringIO()):
            ev = rq.model.run_model("unused", "m", False, small.copy(), p)
        text = ev["details"]["ret-60"]["raw_model"].model_to_string()
        hashes.append(hashlib.sha256(text.encode()).hexdigest()[:16])
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"cpu": cpu, "wall": wall, "peak_mib": peak_mib, "hashes": hashes}))


def measure(pkg, args):
    env = dict(os.environ)
    if pkg:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg, env.get("PYTHONPATH")]))
    argv = [sys.executable, str(HERE), "--child", "--timestamps", str(args.timestamps), "--symbols",
            str(args.symbols), "--features", str(args.features), "--repeats", str(args.repeats)]
    out = subprocess.run(argv, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--other", default=None)
    parser.add_argument("--timestamps", type=int, default=5000)
    parser.add_argument("--symbols", type=int, default=20)
    parser.add_argument("--features", type=int, default=88)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        return child(args)
    rows = args.timestamps * args.symbols
    print(f"checks before the first booster: {rows} rows x {args.features} features, 2 labels, "
          f"mean of {args.repeats} runs")
    this = measure(None, args)
    builds = [("this build", this)]
    if args.other:
        builds.append(("other build", measure(args.other, args)))
    print(f"{'build':<12} {'CPU s':>8} {'wall s':>8} {'peak MiB':>9}  boosters of ordinary settings")
    for name, m in builds:
        print(f"{name:<12} {m['cpu']:8.3f} {m['wall']:8.3f} {m['peak_mib']:9.0f}  {' '.join(m['hashes'])}")
    if args.other:
        other = builds[1][1]
        print(f"ratio (this / other): CPU {this['cpu'] / other['cpu']:.2f}, wall {this['wall'] / other['wall']:.2f}, "
              f"peak {this['peak_mib'] / other['peak_mib']:.2f}; boosters "
              f"{'equal' if this['hashes'] == other['hashes'] else 'DIFFER'}")


if __name__ == "__main__":
    main()
