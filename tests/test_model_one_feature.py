"""The scalers drop axes of length one; the training run gives the scaled parts their raw shape
back, so a model of one feature trains on a one-column table like any other."""
import numpy as np
import pandas as pd

import ravelquist._ext as rq
import synthetic_long_table as synth
from test_model_run import prepare


def test_one_feature_trains_on_a_one_column_table(restore_constants):
    restore_constants.DATES = list(synth.DATES)
    df = synth.make_long_table(n_ts=200, n_features=1)
    params = synth.model_params()
    fit, scale = rq.scaler.setup_scaler(params["X_scaler_sub_params"])
    X = df[["f|x0"]]
    squeezed, _ = scale(fit(X), X, X)
    assert isinstance(squeezed, pd.Series)  # what the scaler hands back
    out = prepare(df, params)
    X_raw_train, X_train, y_train, X_test = out[6], out[9], out[10], out[14]
    assert isinstance(X_train, pd.DataFrame) and list(X_train.columns) == ["f|x0"]
    assert X_train.index.equals(X_raw_train.index)
    expected, _ = scale(out[0], X_raw_train, X_raw_train)  # the limits the run fitted
    np.testing.assert_array_equal(X_train["f|x0"].to_numpy(), np.asarray(expected))
    assert isinstance(y_train, pd.Series) and y_train.name == "ret-300"
    assert out[2].num_feature() == 1 and out[2].predict(X_test).shape == (len(X_test),)
