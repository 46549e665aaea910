import pathlib
import sys

import pytest

TOOLS_DIR = pathlib.Path(__file__).resolve().parents[1] / "tools"


@pytest.fixture(scope="session")
def market_data():
    """The synthetic market-data generator (tools/make_market_data.py) as a module."""
    if str(TOOLS_DIR) not in sys.path:
        sys.path.insert(0, str(TOOLS_DIR))
    import make_market_data

    return make_market_data
