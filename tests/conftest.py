import faulthandler
import multiprocessing
import os
import pathlib
import sys

import pytest

import ravelquist._ext as rq
from support.qev_day import RUN_DATE

TOOLS_DIR = pathlib.Path(__file__).resolve().parents[1] / "tools"

# The run configuration as the library sets it up, before any test changes it.
DEFAULT_CONSTANT_NAMES = [n for n in vars(rq.tools.Constants) if n.isupper()]

# The sanitizer runtime of our compiler does not hold its allocator locks across fork(), so a
# forked child of this many-threaded session can deadlock on its first allocation. Under it,
# processes that the library would fork (the run's shared-state manager) start from a fork
# server instead.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    multiprocessing.set_start_method("forkserver", force=True)

# A test that hangs stops the session with every thread's traceback rather than running into
# the CI's time limit.
HANG_SECONDS = 900


@pytest.fixture(autouse=True)
def _hang_watchdog():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def market_data():
    """The synthetic market-data generator (tools/make_market_data.py) as a module."""
    if str(TOOLS_DIR) not in sys.path:
        sys.path.insert(0, str(TOOLS_DIR))
    import make_market_data

    return make_market_data


@pytest.fixture(scope="session")
def read_generated_day(market_data):
    """Writes a market-data folder (LinearSwap trade feed, Spot reference) into `out` and reads
    `run_date` with its look-back and look-ahead days: (features_map, data_issues)."""

    def read(out, run_date, look_back_days=1, look_ahead_days=1, **generator):
        info = market_data.make_market_data(str(out), start_date="20240103", **generator)
        params = dict(data_dir=info["data_dir"], look_back_days=look_back_days, look_ahead_days=look_ahead_days,
                      static_symbols=info["trade_symbols"], dynamic_symbols={"rule": None, "count": 0},
                      symbol_mode="any", sources=["main"], is_sources_combined=False, mapping="spot",
                      date=run_date, feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                                            {"exchange": "Binance", "market": "Spot", "is_trade": False}])
        return rq.data.read_data_to_features_map(params)

    return read


@pytest.fixture(scope="module")
def generated_day(tmp_path_factory, read_generated_day, generated_day_seed):
    """The expression twins' market day: 3 symbols over 3 days around support.qev_day's RUN_DATE,
    generated with the seed the module gives as its `generated_day_seed` fixture, and read:
    (features_map, data_issues)."""
    return read_generated_day(tmp_path_factory.mktemp("md"), RUN_DATE, symbols=3, days=3, seed=generated_day_seed)


@pytest.fixture(scope="module")
def day_map(generated_day):
    """The features map of `generated_day`; modules building another day define their own."""
    return generated_day[0]


@pytest.fixture(scope="module")
def calc():
    """The built-in calculator; modules testing another calculator define their own."""
    return rq.feature.PYFeatureCalculator()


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
    from support import long_table as synth

    constants = rq.tools.Constants
    saved_dates = constants.DATES
    constants.DATES = list(synth.DATES)
    try:
        output_dir = tmp_path_factory.mktemp("model_run")
        model_name = "model"
        (output_dir / model_name / "dump").mkdir(parents=True)
        df = synth.make_long_table()
        params = synth.model_params("normal_nll")
        evaluations = rq.model.run_model(str(output_dir), model_name, True, df, params)
    finally:
        constants.DATES = saved_dates
    return {"model_evaluations": evaluations, "full_features_df": df, "model_params_dict": params,
            "output_dir": str(output_dir), "model_name": model_name}
