"""A row's date, as the recency weight looks it up, across the calendar's awkward days:
leap days, century years, before 1970 and near both ends of the timestamp range."""
import pandas as pd
import pytest

import ravelquist._ext as rq


@pytest.fixture
def calculator(restore_constants):
    rq.tools.Constants.DUMP_TIME_INTERVAL = 10
    restore_constants.DATES = ["20240101"]
    return rq.weight.WeightCalculator("linear", 2, 1, None, (0.0, 1.0), True, True, False, False, True)


@pytest.mark.parametrize("day", ["2000-02-29", "2000-03-01", "1900-02-28", "1900-03-01", "2100-03-01", "2024-12-31",
                                 "1969-12-31", "1970-01-01", "1677-09-22", "2262-04-10"])
def test_row_date_text(calculator, day):
    ts = pd.DatetimeIndex([pd.Timestamp(day) + pd.Timedelta(hours=12)])
    with pytest.raises(KeyError, match=pd.Timestamp(day).strftime("%Y%m%d")):
        calculator.calculate_recency_weight(ts)
