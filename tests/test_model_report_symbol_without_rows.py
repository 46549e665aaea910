"""A symbol with statistics but no rows in a sample still gets its sheet: the report hands its
figure writer the symbol's rows as a table without rows (whose panels stay blank) where the
symbol slice would raise the selection's KeyError."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from test_model_report import RecordingEvaluator, make_record, results_root


def test_symbol_without_outsample_rows_gets_an_empty_table_and_its_statistics(tmp_path):
    record = make_record(ret_cols=("ret-30",), counts=(3,), n_ts=60, split=40)
    sample = record["details"]["ret-30"]["outsample"]
    keep = sample["y_true"].index.get_level_values("symbol") == "AAA"
    for key in ("y_true", "y_true_decay"):
        sample[key] = sample[key][keep]
    sample["y_pred"]["ni3"]["s0"] = sample["y_pred"]["ni3"]["s0"][keep]
    with pytest.raises(KeyError):
        rq.model.slice_symbol_data(sample["y_true"], "BBB")
    results_root(tmp_path)
    ev = RecordingEvaluator(str(tmp_path), "m1")
    ev.save_plots(record)
    ins, outs, ins_stats, outs_stats, *_, sym = ev.calls[-1][1]
    assert sym == "BBB"
    assert isinstance(outs, pd.DataFrame) and outs.shape == (0, 4)
    assert list(outs.columns) == list(ins.columns) and len(ins) > 0
    assert outs_stats.loc["y_true", "count"] == sample["y_true_stats"]["BBB"]["count"]
    assert np.isfinite(ins_stats.loc["y_pred", "mean"])
