"""Scalers and scaler factory: limits, clip and tanh transforms, statistics dictionary."""
import re

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from support.errors import PAIR_TAKES


def params(name="clip", vlimits=None, qlimits=(0.1, 0.9), shared=False, inner=1.0, outer=1.0):
    return {"name": name, "vlimits": vlimits, "qlimits": qlimits, "is_limits_shared": shared,
            "inner_scale": inner, "outer_scale": outer}


def make_table(n=40, cols=("A", "B", "C"), symbols=("S2", "S1", "S3"), seed=0, nan_frac=0.15, order="C"):
    rng = np.random.default_rng(seed)
    ts = np.repeat(np.arange(n // len(symbols) + 1), len(symbols))[:n] * 10**10
    sym = [symbols[i % len(symbols)] for i in range(n)]
    values = rng.normal(size=(n, len(cols)))
    values[rng.random(values.shape) < nan_frac] = np.nan
    index = pd.MultiIndex.from_arrays([ts, sym], names=["ts", "symbol"])
    return pd.DataFrame(np.asarray(values, order=order), index=index, columns=list(cols))


def expand(stats, symbols):
    return {k: ({s: v["overall"] for s in symbols} if "overall" in v else v) for k, v in stats.items()}


def oracle_limits(df, q_lo, q_hi, shared):
    """The pandas formulation: quantiles with interpolation lower / higher."""
    if shared:
        lo = df.quantile(q_lo, interpolation="lower").to_frame("overall").T
        hi = df.quantile(q_hi, interpolation="higher").to_frame("overall").T
    else:
        g = df.groupby(level=1)
        lo = g.quantile(q_lo, interpolation="lower")
        hi = g.quantile(q_hi, interpolation="higher")
    return lo, hi


@pytest.mark.parametrize("name", [None, False, "", 0])
def test_falsy_name_gives_identity_copies(name):
    fit, scale = rq.scaler.setup_scaler(params(name=name))
    df = make_table(n=6)
    assert fit(df) == {}
    train, test = scale({}, df, df.iloc[:1])
    assert isinstance(train, pd.DataFrame) and train is not df
    pd.testing.assert_frame_equal(train, df)
    assert isinstance(test, pd.DataFrame) and test.shape == (1, 3)
    s_train, _ = scale({}, df["A"], df["A"])
    pd.testing.assert_series_equal(s_train, df["A"])


@pytest.mark.parametrize("name", ["Clip", "TANH", "minmax", 1])
def test_unknown_name(name):
    with pytest.raises(ValueError, match="^only support clip and tanh$"):
        rq.scaler.setup_scaler(params(name=name))


def test_missing_key_fails_in_read_order():
    p = params()
    del p["qlimits"], p["outer_scale"]
    with pytest.raises(KeyError, match="qlimits"):
        rq.scaler.setup_scaler(p)


@pytest.mark.parametrize("vlimits, shared, expected", [
    ((-3, 3), True, {"lower": {"overall": {"A": -3, "B": -3}}, "upper": {"overall": {"A": 3, "B": 3}}}),
    ((-3, 3), False, {"lower": {"S1": {"A": -3, "B": -3}, "S2": {"A": -3, "B": -3}},
                      "upper": {"S1": {"A": 3, "B": 3}, "S2": {"A": 3, "B": 3}}}),
    # (0, 0) is a truthy pair: fixed limits of zero
    ((0, 0), True, {"lower": {"overall": {"A": 0, "B": 0}}, "upper": {"overall": {"A": 0, "B": 0}}}),
])
def test_fixed_limits_statistics(vlimits, shared, expected):
    df = make_table(n=6, cols=("A", "B"), symbols=("S2", "S1"))
    stats = rq.scaler.setup_scaler(params(vlimits=vlimits, shared=shared))[0](df)
    assert stats == expected
    assert list(stats) == ["lower", "upper"] and list(stats["lower"]) == list(expected["lower"])


@pytest.mark.parametrize("values,q,expected", [
    ([1, 2, 3, 4, 5], (0.1, 0.9), (1, 5)),
    ([1, 2, 3, 4], (0.5, 0.5), (2, 3)),
    ([4, 1, np.nan, 3, 2], (0.5, 0.5), (2, 3)),
    ([np.nan, np.nan], (0.1, 0.9), (np.nan, np.nan)),
])
def test_quantile_limits_examples(values, q, expected):
    index = pd.MultiIndex.from_arrays([np.arange(len(values)), ["X"] * len(values)], names=["ts", "symbol"])
    series = pd.Series(values, index=index, name="ret-60", dtype=float)
    fit, _ = rq.scaler.setup_scaler(params(qlimits=q, shared=True))
    stats = fit(series)
    np.testing.assert_equal([stats["lower"]["overall"]["ret-60"], stats["upper"]["overall"]["ret-60"]], expected)


@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("q", [(0.1, 0.9), (0.0, 1.0), (0.33, 0.67), (0.5, 0.5)])
def test_fitted_limits_match_pandas(shared, q):
    df = make_table(n=53, seed=3)
    df.loc[df.index.get_level_values(1) == "S3", "C"] = np.nan  # a column without values for one symbol
    stats = rq.scaler.setup_scaler(params(qlimits=q, shared=shared))[0](df)
    lo, hi = oracle_limits(df, q[0], q[1], shared)
    got_lo = pd.DataFrame.from_dict(stats["lower"], orient="index")
    got_hi = pd.DataFrame.from_dict(stats["upper"], orient="index")
    pd.testing.assert_frame_equal(got_lo, lo, check_names=False, check_index_type=False)
    pd.testing.assert_frame_equal(got_hi, hi, check_names=False, check_index_type=False)


@pytest.mark.parametrize("order", ["C", "F"])
def test_clip_transform_matches_pandas_clip(order):
    df = make_table(n=600, seed=1, order=order)  # rows stored by row or by column
    fit, scale = rq.scaler.setup_scaler(params(qlimits=(0.2, 0.8)))
    stats = fit(df)
    stats["lower"]["S1"]["B"] = np.nan  # a NaN limit does not clip on its side
    before = df.copy()
    train, test = scale(stats, df, df.iloc[::-1])
    lo = pd.DataFrame.from_dict(stats["lower"], orient="index").loc[df.index.get_level_values(1)]
    hi = pd.DataFrame.from_dict(stats["upper"], orient="index").loc[df.index.get_level_values(1)]
    lo.index = hi.index = df.index
    expected = df.clip(lower=lo, upper=hi)
    pd.testing.assert_frame_equal(train, expected)
    pd.testing.assert_frame_equal(test, expected.iloc[::-1])
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("order", ["C", "F"])
def test_tanh_transform_matches_numpy(order):
    df = make_table(n=700, seed=2, order=order)
    df.iloc[0, 0] = 0.0
    stats = {"lower": {s: {"A": -1.0, "B": 0.5, "C": np.nan} for s in ["S1", "S2", "S3"]},
             "upper": {s: {"A": 2.0, "B": 0.5, "C": 1.0} for s in ["S1", "S2", "S3"]}}
    stats["upper"]["S2"]["A"] = 4.0
    _, scale = rq.scaler.setup_scaler(params(name="tanh", inner=1.5, outer=-2.0))
    out, _ = scale(stats, df, df)
    sym = df.index.get_level_values(1)
    lo = pd.DataFrame.from_dict(stats["lower"], orient="index").loc[sym].to_numpy()
    hi = pd.DataFrame.from_dict(stats["upper"], orient="index").loc[sym].to_numpy()
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.tanh(1.5 * (df.to_numpy() / (hi - lo))) * -2.0
    np.testing.assert_allclose(out.to_numpy(), expected, rtol=1e-14, atol=0)
    # zero width: +-outer for non-zero values, NaN for zero; NaN limit gives NaN
    b = out["B"].to_numpy()
    assert np.all(np.isnan(b[df["B"].isna().to_numpy()]))
    assert np.all(np.isnan(out["C"]))


@pytest.mark.parametrize("name", ["clip", "tanh"])
def test_transforms_drop_every_axis_of_length_one(name):
    df = make_table(n=9, seed=4)
    fit, scale = rq.scaler.setup_scaler(params(name=name, vlimits=(-1, 1), shared=False))
    whole, _ = scale(fit(df), df, df)
    assert isinstance(whole, pd.DataFrame) and whole.shape == df.shape
    # one column: a series named by it; one row: a series over the columns; one cell: the number
    for data in [df[["A"]], df.iloc[:1], df.iloc[:1, :1], df.iloc[:2]]:
        out, _ = scale(fit(df[data.columns]), data, data)
        expected = whole[list(data.columns)].iloc[:len(data)].squeeze()
        assert type(out) is type(expected)
        if isinstance(expected, pd.DataFrame):
            pd.testing.assert_frame_equal(out, expected)
        elif isinstance(expected, pd.Series):
            pd.testing.assert_series_equal(out, expected)
        else:
            assert out == expected
    label = df["B"].rename("ret-60")
    label_stats = fit(label)
    assert list(label_stats["lower"]["S1"]) == ["ret-60"]
    out, _ = scale(label_stats, label, label)
    assert isinstance(out, pd.Series) and out.name == "ret-60" and out.index.equals(label.index)
    one, _ = scale(label_stats, label.iloc[:1], label.iloc[:1])
    assert np.ndim(one) == 0 and one == out.iloc[0]


def test_identity_transform_keeps_kind_and_shape():
    df = make_table(n=9, seed=4)
    fit, scale = rq.scaler.setup_scaler(params(name=None))
    for data in [df.iloc[:1], df.iloc[:1, :1], df["A"].iloc[:1]]:
        out, _ = scale(fit(data), data, data)
        assert type(out) is type(data) and out.shape == data.shape


def test_label_series_round_trip_with_expanded_shared_stats():
    df = make_table(n=20, seed=5)
    label = df["A"].fillna(0.0).rename("ret-60")
    fit, scale = rq.scaler.setup_scaler(params(qlimits=(0.25, 0.75), shared=True))
    stats = fit(label)
    assert list(stats["lower"]) == ["overall"]
    with pytest.raises(KeyError):
        scale(stats, label, label)
    train, _ = scale(expand(stats, ["S1", "S2", "S3"]), label, label)
    lo, hi = stats["lower"]["overall"]["ret-60"], stats["upper"]["overall"]["ret-60"]
    pd.testing.assert_series_equal(train, label.clip(lo, hi))


def test_unknown_symbol_in_transform():
    df = make_table(n=6, symbols=("S1", "S2"))
    fit, scale = rq.scaler.setup_scaler(params(vlimits=(-1, 1)))
    stats = fit(df.iloc[::2])  # only S1
    with pytest.raises(KeyError, match="S2"):
        scale(stats, df, df)


@pytest.mark.parametrize("shared, message", [
    (False, "symbol 'S2' has no scaler limits: the model never saw it in sample, and these were fitted per symbol; "
            "a model predicts symbols it never saw when trained with is_limits_shared true"),
    (True, "symbol 'S1' has no scaler limits: these were fitted with is_limits_shared and sit under 'overall' alone"),
])
def test_a_symbol_without_limits_is_said_so_with_the_shared_setting(shared, message):
    df = make_table(n=6, symbols=("S1", "S2"))
    fit, scale = rq.scaler.setup_scaler(params(vlimits=(-1, 1), shared=shared))
    stats = fit(df.iloc[::2])  # only S1
    with pytest.raises(KeyError, match=re.escape(message)):
        scale(stats, df, df)


@pytest.mark.parametrize("p, data, error", [
    (params(vlimits=(1,)), make_table(n=6), TypeError),
    (params(qlimits=(-0.1, 0.5)), make_table(n=6), ValueError),
    (params(qlimits=(0.1, np.nan)), make_table(n=6), ValueError),
    (params(), pd.DataFrame({"A": [1.0, 2.0]}), IndexError),  # no symbol level
])
def test_limit_errors(p, data, error):
    with pytest.raises(error):
        rq.scaler.setup_scaler(p)[0](data)


def test_prepare_lower_and_upper_static_and_class_family():
    df = make_table(n=5, cols=("A", "B"), symbols=("S1", "S2"))
    stats = {"lower": {"S1": {"A": 1, "B": 2}, "S2": {"A": 3}}, "upper": {"S1": {"A": 5, "B": 6}, "S2": {"A": 7, "B": 8}}}
    lo, hi = rq.scaler.LowerUpperScaler.prepare_lower_and_upper(stats, df)
    same = rq.scaler.ClipScaler(None, (0, 1), True).prepare_lower_and_upper(stats, df)
    np.testing.assert_array_equal(lo, same[0])
    np.testing.assert_array_equal(lo, [[1, 2], [3, np.nan], [1, 2], [3, np.nan], [1, 2]])
    np.testing.assert_array_equal(hi[:2], [[5, 6], [7, 8]])
    assert issubclass(rq.scaler.TanhScaler, rq.scaler.Scaler)
    t = rq.scaler.TanhScaler((-1, 1), (0, 1), False, 2, 3)
    assert (t.vlimits, t.qlimits, t.is_limits_shared, t.inner_scale, t.outer_scale) == ((-1, 1), (0, 1), False, 2, 3)


@pytest.mark.parametrize("cls", ["ClipScaler", "TanhScaler"])
def test_transform_uses_an_overridden_prepare_lower_and_upper(cls):
    base = getattr(rq.scaler, cls)
    calls = []

    class Traced(base):
        @staticmethod
        def prepare_lower_and_upper(scaler_stats_dict, data):
            calls.append(data.shape)
            return rq.scaler.LowerUpperScaler.prepare_lower_and_upper(scaler_stats_dict, data)

    args = (None, (0.2, 0.8), False) + ((1.5, 2.0) if cls == "TanhScaler" else ())
    df = make_table(n=30, seed=8)
    stats = base(*args).calculate_scaler_stats_dict(df)
    direct, _ = base(*args).calculate_scaled_data(stats, df, df)
    traced, _ = Traced(*args).calculate_scaled_data(stats, df, df)
    assert calls == [(30, 3), (30, 3)]
    pd.testing.assert_frame_equal(traced, direct)
    label = df["A"].rename("ret-60")
    out, _ = Traced(*args).calculate_scaled_data(Traced(*args).calculate_scaler_stats_dict(label), label, label)
    assert calls[-1] == (30, 1) and isinstance(out, pd.Series)


@pytest.mark.parametrize("where", ["instance", "ClipScaler", "LowerUpperScaler"])
def test_transform_uses_prepare_lower_and_upper_replaced_in_place(where, monkeypatch):
    calls = []
    own = rq.scaler.LowerUpperScaler.prepare_lower_and_upper

    def traced(scaler_stats_dict, data):
        calls.append(data.shape)
        return own(scaler_stats_dict, data)

    df = make_table(n=30, seed=8)
    scaler = rq.scaler.ClipScaler(None, (0.2, 0.8), False)
    stats = scaler.calculate_scaler_stats_dict(df)
    direct, _ = scaler.calculate_scaled_data(stats, df, df)
    if where == "instance":
        scaler.prepare_lower_and_upper = traced
    else:
        monkeypatch.setattr(getattr(rq.scaler, where), "prepare_lower_and_upper", staticmethod(traced))
    got, _ = scaler.calculate_scaled_data(stats, df, df)
    assert calls == [(30, 3), (30, 3)]
    pd.testing.assert_frame_equal(got, direct)


# ---- limits are matched to columns by name ----------------------------------------------

def traced_scaler(cls, *args):
    """A scaler whose transform goes through an overridden prepare_lower_and_upper."""
    class Traced(getattr(rq.scaler, cls)):
        @staticmethod
        def prepare_lower_and_upper(scaler_stats_dict, data):
            return rq.scaler.LowerUpperScaler.prepare_lower_and_upper(scaler_stats_dict, data)
    return Traced(*args)


SCALERS = {
    "clip": lambda: rq.scaler.ClipScaler(None, (0.2, 0.8), False),
    "tanh": lambda: rq.scaler.TanhScaler(None, (0.2, 0.8), False, 1.5, 2.0),
    "clip, overridden limits": lambda: traced_scaler("ClipScaler", None, (0.2, 0.8), False),
    "tanh, overridden limits": lambda: traced_scaler("TanhScaler", None, (0.2, 0.8), False, 1.5, 2.0),
}


def pandas_transform(scaler, stats, data):
    sym = data.index.get_level_values(1)
    lo = pd.DataFrame.from_dict(stats["lower"], orient="index").loc[sym, data.columns].set_axis(data.index)
    hi = pd.DataFrame.from_dict(stats["upper"], orient="index").loc[sym, data.columns].set_axis(data.index)
    if isinstance(scaler, rq.scaler.TanhScaler):
        return np.tanh(1.5 * (data / (hi - lo))) * 2.0
    return data.clip(lower=lo, upper=hi)


@pytest.mark.parametrize("make", SCALERS.values(), ids=SCALERS.keys())
@pytest.mark.parametrize("order", [["C", "A", "B"], ["B", "C", "A"], ["A", "B", "C"]])
def test_limits_follow_the_column_names_not_positions(make, order):
    df = make_table(n=60, seed=9)
    df["B"] *= 100  # limits far apart, so that a column clipped by another's limits shows
    scaler = make()
    stats = scaler.calculate_scaler_stats_dict(df)
    data = df[order]
    got, _ = scaler.calculate_scaled_data(stats, data, data)
    assert list(got.columns) == order
    pd.testing.assert_frame_equal(got, pandas_transform(scaler, stats, data), rtol=1e-13, atol=0)


def test_limit_rows_in_their_own_key_order():
    df = make_table(n=12, cols=("A", "B"), symbols=("S1", "S2"))
    stats = {"lower": {"S1": {"B": -0.5, "A": -2.0}, "S2": {"A": -1.0, "B": -3.0}},
             "upper": {"S1": {"A": 2.0, "B": 0.5}, "S2": {"B": 3.0, "A": 1.0}}}
    got, _ = rq.scaler.ClipScaler(None, (0, 1), False).calculate_scaled_data(stats, df, df)
    pd.testing.assert_frame_equal(got, pandas_transform(rq.scaler.ClipScaler(None, (0, 1), False), stats, df))
    lo, hi = rq.scaler.LowerUpperScaler.prepare_lower_and_upper(stats, df[["B", "A"]])
    np.testing.assert_array_equal(lo[:2], [[-0.5, -2.0], [-3.0, -1.0]])
    np.testing.assert_array_equal(hi[:2], [[0.5, 2.0], [3.0, 1.0]])


@pytest.mark.parametrize("make", SCALERS.values(), ids=SCALERS.keys())
@pytest.mark.parametrize("change, error, message", [
    (lambda df: df.rename(columns={"A": "D"}), KeyError, "no limits for column 'D'"),
    (lambda df: df.drop(columns="B"), ValueError, "limits of column 'B', which the data does not have"),
    (lambda df: df["A"].rename("ret-60"), KeyError, "no limits for column 'ret-60'"),
])
def test_columns_and_limits_that_do_not_match(make, change, error, message):
    df = make_table(n=12, seed=10)
    scaler = make()
    stats = scaler.calculate_scaler_stats_dict(df)
    with pytest.raises(error, match=message):
        scaler.calculate_scaled_data(stats, change(df), change(df))


def test_renamed_label_series_is_refused():
    label = make_table(n=12, seed=11)["A"].rename("ret-60")
    scaler = rq.scaler.ClipScaler(None, (0.1, 0.9), False)
    stats = scaler.calculate_scaler_stats_dict(label)
    with pytest.raises(KeyError, match="no limits for column 'ret-120'"):
        scaler.calculate_scaled_data(stats, label.rename("ret-120"), label)


@pytest.mark.parametrize("vlimits", [None, (-1, 1)])
def test_columns_of_the_same_name_are_refused(vlimits):
    df = make_table(n=12, seed=12).set_axis(["A", "B", "A"], axis=1)
    scaler = rq.scaler.ClipScaler(vlimits, (0.1, 0.9), False)
    with pytest.raises(ValueError, match="columns of the same name"):
        scaler.calculate_scaler_stats_dict(df)
    stats = scaler.calculate_scaler_stats_dict(df.iloc[:, :2])
    with pytest.raises(ValueError, match="columns of the same name"):
        scaler.calculate_scaled_data(stats, df, df)


@pytest.mark.parametrize("make", SCALERS.values(), ids=SCALERS.keys())
@pytest.mark.parametrize("bad", [
    {"lower": [["S1", -1.0]], "upper": {}},
    {"lower": {"S1": [-1.0], "S2": [-1.0]}, "upper": {"S1": {"A": 1.0}, "S2": {"A": 1.0}}},
])
def test_statistics_that_are_not_dicts_are_refused(make, bad):
    df = make_table(n=4, cols=("A",), symbols=("S1", "S2"))
    with pytest.raises(TypeError, match="must be a dict"):
        make().calculate_scaled_data(bad, df, df)


@pytest.mark.parametrize("make", SCALERS.values(), ids=SCALERS.keys())
@pytest.mark.parametrize("rows, cols", [(0, 3), (5, 0), (0, 0)])
def test_empty_tables(make, rows, cols):
    df = make_table(n=max(rows, 6), cols=("A", "B", "C")[:cols]).iloc[:rows]
    scaler = make()
    stats = scaler.calculate_scaler_stats_dict(df)
    got, _ = scaler.calculate_scaled_data(stats, df, df)
    assert got.shape == (rows, cols) and got.index.equals(df.index)


@pytest.mark.parametrize("name", ["clip", "tanh"])
def test_values_not_laid_out_in_whole_doubles(name):
    # a float field of a record array: 12 bytes from one value to the next
    rec = np.zeros(30, dtype=[("a", "f8"), ("b", "i4")])
    rec["a"] = np.random.default_rng(13).normal(size=30)
    index = pd.MultiIndex.from_arrays([np.arange(30), ["S1", "S2", "S3"] * 10], names=["ts", "symbol"])
    strided = pd.Series(rec["a"], index=index, name="ret-60", copy=False)
    assert strided.to_numpy(copy=False).strides == (12,)
    plain = strided.copy()
    fit, scale = rq.scaler.setup_scaler(params(name=name, qlimits=(0.2, 0.8)))
    stats = fit(strided)
    assert stats == fit(plain)
    pd.testing.assert_series_equal(scale(stats, strided, strided)[0], scale(stats, plain, plain)[0])


def test_limits_of_the_wrong_type_are_a_type_error():
    df = make_table(n=6, cols=("A", "B"), symbols=("S2", "S1"))
    message = f"vlimits must be a pair of limits ({PAIR_TAKES}), not str 'ab'"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        fit, scale = rq.scaler.setup_scaler(params(vlimits="ab", shared=False))
        scale(fit(df), df, df)
