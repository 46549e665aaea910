import pathlib
import sys

import pytest

import ravelquist._ext as rq

TOOLS_DIR = pathlib.Path(__file__).resolve().parents[1] / "tools"

# The run configuration as the library sets it up, before any test changes it.
DEFAULT_CONSTANT_NAMES = [n for n in vars(rq.tools.Constants) if n.isupper()]


@pytest.fixture(scope="session")
def market_data():
    """The synthetic market-data generator (tools/make_market_data.py) as a module."""
    if str(TOOLS_DIR) not in sys.path:
        sys.path.insert(0, str(TOOLS_DIR))
    import make_market_data

    return make_market_data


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
