import fcntl
import hashlib
import json
import multiprocessing
import os
import pathlib
import shutil
import sys

import pytest

# Idle OpenMP threads (LightGBM's) sleep instead of spinning: with parallel workers sharing the
# cores, spinning threads take them from the ones at work, and a small training takes seconds
# instead of milliseconds. Set before LightGBM loads; worker processes inherit it.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import pandas as pd  # noqa: E402

import ravelquist._ext as rq  # noqa: E402
from oracles.features import prepared_map  # noqa: E402
from support import long_table, users  # noqa: E402
from support.qev_day import RUN_DATE  # noqa: E402

TOOLS_DIR = pathlib.Path(__file__).resolve().parents[1] / "tools"

# The run configuration as the library sets it up, before any test changes it.
DEFAULT_CONSTANT_NAMES = [n for n in vars(rq.tools.Constants) if n.isupper()]

# The sanitizer runtime of our compiler does not hold its allocator locks across fork(), so a
# forked child of this many-threaded session can deadlock on its first allocation. Under it,
# processes that the library would fork (the run's shared-state manager) start from a fork
# server instead.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    multiprocessing.set_start_method("forkserver", force=True)

# A test that hangs is stopped by pytest's own watchdog (faulthandler_timeout in pyproject.toml),
# which prints every thread's traceback on the session's real standard error.


# --- parallel workers ---------------------------------------------------------------------
def pytest_xdist_auto_num_workers(config):
    """`-n auto` starts one worker per core this process may use: taskset narrows the affinity,
    which the machine's core count ignores."""
    return len(os.sched_getaffinity(0))


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Under `--dist loadgroup`, the tests that share a module-scoped fixture run on one worker,
    so that the fixture is built once; the other tests are dealt out one by one. A test with its
    own xdist_group keeps it."""
    for item in items:
        if any(True for _ in item.iter_markers("xdist_group")):
            continue
        definitions = getattr(item, "_fixtureinfo", None)
        definitions = definitions.name2fixturedefs if definitions else {}
        if any(defs[-1].scope in ("module", "class") for defs in definitions.values() if defs):
            item.add_marker(pytest.mark.xdist_group(item.nodeid.split("::")[0]))


# --- root and other users -------------------------------------------------------------------
def pytest_runtest_setup(item):
    """A test marked `root` or `other_users` is skipped, saying why, where this run cannot have
    them (tests/support/users.py judges it once)."""
    for what in users.LACKS:
        mark = item.get_closest_marker(what)
        if mark:
            users.need(what, **mark.kwargs)


def run_temp_root(tmp_path_factory):
    """The folder every worker of this run shares (the run's own base folder when serial)."""
    base = tmp_path_factory.getbasetemp()
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


def shared_once(tmp_path_factory, name, make):
    """`make(folder)`'s JSON-able result, made once per run whoever asks first; the others wait
    for it, then read it. The folder is read-only for its users."""
    root = run_temp_root(tmp_path_factory)
    folder, done = root / name, root / f"{name}.json"
    with open(root / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not done.exists():
            shutil.rmtree(folder, ignore_errors=True)  # left by a failed attempt
            folder.mkdir()
            done.write_text(json.dumps(make(folder)))
    return json.loads(done.read_text())


@pytest.fixture(scope="session")
def market_data():
    """The synthetic market-data generator (tools/make_market_data.py) as a module."""
    if str(TOOLS_DIR) not in sys.path:
        sys.path.insert(0, str(TOOLS_DIR))
    import make_market_data

    return make_market_data


@pytest.fixture(scope="session")
def generated_market(tmp_path_factory, market_data):
    """`make(**generator)`: the market-data folder that tools/make_market_data.py writes with
    these settings, generated once per run and shared by every test and worker (read it, never
    change it); returns the generator's description of it (its data_dir among them)."""

    def make(**generator):
        name = "market-" + hashlib.sha256(json.dumps(generator, sort_keys=True).encode()).hexdigest()[:16]
        return shared_once(tmp_path_factory, name, lambda folder: market_data.make_market_data(str(folder), **generator))

    return make


@pytest.fixture(scope="session")
def read_generated_day(generated_market):
    """Reads `run_date` with its look-back and look-ahead days from the shared market-data folder
    (LinearSwap trade feed, Spot reference) of these generator settings: (features_map,
    data_issues)."""

    def read(run_date, look_back_days=1, look_ahead_days=1, **generator):
        info = generated_market(start_date="20240103", **generator)
        params = dict(data_dir=info["data_dir"], look_back_days=look_back_days, look_ahead_days=look_ahead_days,
                      static_symbols=info["trade_symbols"], dynamic_symbols={"rule": None, "count": 0},
                      symbol_mode="any", sources=["main"], is_sources_combined=False, mapping="spot",
                      date=run_date, feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                                            {"exchange": "Binance", "market": "Spot", "is_trade": False}])
        return rq.data.read_data_to_features_map(params)

    return read


@pytest.fixture(scope="module")
def generated_day(read_generated_day, generated_day_seed):
    """The expression twins' market day: 3 symbols over 3 days around support.qev_day's RUN_DATE,
    generated with the seed the module gives as its `generated_day_seed` fixture, and read:
    (features_map, data_issues)."""
    return read_generated_day(RUN_DATE, symbols=3, days=3, seed=generated_day_seed)


@pytest.fixture(scope="module")
def day_map(generated_day):
    """The features map of `generated_day`; a module that needs another day (other symbols, days
    or loaded days) defines its own and says why."""
    return generated_day[0]


@pytest.fixture(scope="module")
def calc():
    """The built-in calculator; modules testing another calculator define their own."""
    return rq.feature.PYFeatureCalculator()


@pytest.fixture(scope="module")
def fmap(calc):
    """A generated features map with its merged tables of steps 3 and 6, added by `calc`
    (oracles.features.prepared_map); a module that needs another map defines its own and says why."""
    return prepared_map(calc)


@pytest.fixture
def qev_calc(qev_engine):
    """A fresh expression calculator on the stand-in engine, which tests may change: the one the
    twin tests run beside the built-in calculator."""
    c = rq.feature.QEVFeatureCalculator()
    assert c.is_available and c.expr is qev_engine.expr
    return c


@pytest.fixture
def closed_umask():
    """Umask 022 for the test: the folders it makes are its user's alone to write, whatever the
    umask the suite runs under (a team's 002 makes them the group's too)."""
    before = os.umask(0o022)
    yield
    os.umask(before)


@pytest.fixture
def restore_constants():
    """Lets a test change the run configuration: afterwards every constant has its old value
    (lists their old contents too) and names the test added are gone."""
    constants = rq.tools.Constants
    saved = {n: getattr(constants, n) for n in DEFAULT_CONSTANT_NAMES}
    saved_lists = {n: list(v) for n, v in saved.items() if isinstance(v, list)}
    extra_before = set(vars(constants))
    yield constants
    for n in set(vars(constants)) - extra_before:
        delattr(constants, n)
    for n, v in saved.items():
        setattr(constants, n, v)
        if n in saved_lists:
            v[:] = saved_lists[n]


@pytest.fixture
def three_dates(restore_constants):
    """DATES of three days around 20240102, the day the tests run; gives the Constants class,
    restored afterwards."""
    restore_constants.DATES = ["20240101", "20240102", "20240103"]
    return restore_constants


@pytest.fixture
def long_table_dates(restore_constants):
    """DATES of the synthetic long table (support/long_table.py) that the training tests run on."""
    restore_constants.DATES = list(long_table.DATES)
    return restore_constants


# --- stand-in expression engine ---------------------------------------------------------
STANDIN_DIR = pathlib.Path(__file__).resolve().parents[1] / "standin"


@pytest.fixture(scope="session")
def qev_engine():
    """The stand-in expression engine (standin/qev) on sys.path; gives its module qev.feature."""
    if str(STANDIN_DIR) not in sys.path:
        sys.path.insert(0, str(STANDIN_DIR))
    import qev.feature

    return qev.feature


# --- training run ---------------------------------------------------------------------------
@pytest.fixture(scope="module")
def model_run(tmp_path_factory):
    """One small real training run, for tests that read its record (the report's among them).

    A synthetic long table (3 symbols, 300 timestamps, features "f|x0".."f|x2", labels ret-60 and
    ret-300, the latter with decay columns of multipliers 0.5 and 0.9; see
    tests/support/long_table.py) trained with the normal likelihood loss (two signals),
    per-symbol scalers and initial scores, iteration counts [2, 0], "mean" neutralization.
    Returns a dict: "model_evaluations" (the returned record), "full_features_df" (the table,
    prediction columns added), "model_params_dict", "output_dir" and "model_name" (a fresh
    folder holding "<model_name>/dump", where the table was dumped)."""
    constants = rq.tools.Constants
    saved_dates = constants.DATES
    constants.DATES = list(long_table.DATES)
    try:
        output_dir = tmp_path_factory.mktemp("model_run")
        model_name = "model"
        (output_dir / model_name / "dump").mkdir(parents=True)
        df = long_table.make_long_table()
        params = long_table.model_params("normal_nll")
        evaluations = rq.model.run_model(str(output_dir), model_name, True, df, params)
    finally:
        constants.DATES = saved_dates
    return {"model_evaluations": evaluations, "full_features_df": df, "model_params_dict": params,
            "output_dir": str(output_dir), "model_name": model_name}


def feature_table():
    index = pd.MultiIndex.from_arrays([[1, 2, 3], ["A", "A", "A"]], names=["ts", "symbol"])
    return pd.DataFrame({"f|x|": [1.0, 2.0, 4.0]}, index=index)


@pytest.fixture
def writers(restore_constants, model_run):
    """Each writer of a model folder, called as writer(output_dir, model_name)."""
    restore_constants.DATES = list(long_table.DATES)
    return {
        "run records": lambda out, name: rq.tools.save_data_issues_and_task_runs(out, name, {"x": 1}, {"a": 1}),
        "feature comparison": lambda out, name: rq.feature.validate_and_save_features(
            out, name, feature_table(), feature_table(), None),
        "dump": lambda out, name: rq.model.run_model(out, name, True, long_table.make_long_table(n_ts=300),
                                                      long_table.model_params(None, num_iterations=[2])),
        "report": lambda out, name: rq.model.summarize_and_save_results(out, name, model_run["model_evaluations"]),
    }
