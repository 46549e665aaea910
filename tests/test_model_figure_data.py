"""What the model-performance sheet plots, against the plain pandas formulation on small tables."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from support.figures import drawn  # noqa: F401  (a fixture)
from support.model_record import prediction_stats, stats_dict

DECAY = ["y_true_decay-10", "y_true_decay-2", "y_true_decay-0.5"]  # table order; drawn by multiplier
Q_COLS = ["min", "1%", "5%", "10%", "90%", "95%", "99%", "max"]
T0 = 1_704_067_200_000_000_000
STEP = 10_000_000_000


def sample(n_ts, symbols=("AAA", "BBB", "CCC"), seed=0, signal="normal", nan_share=0.0):
    rng = np.random.default_rng(seed)
    index = pd.MultiIndex.from_product([T0 + STEP * np.arange(n_ts), list(symbols)], names=["ts", "symbol"])
    n = len(index)
    y_pred = {"normal": rng.normal(size=n), "repeated": np.round(rng.normal(size=n), 1),
              "constant": np.full(n, 0.25), "few": rng.integers(0, 4, size=n) / 4.0}[signal]
    y_true = y_pred * 0.5 + rng.normal(size=n)
    cols = {"y_true": y_true}
    for k, name in enumerate(DECAY):
        cols[name] = y_true * (k + 1) + rng.normal(scale=0.1, size=n)
    cols["y_pred"] = y_pred
    df = pd.DataFrame(cols, index=index)
    if nan_share:
        for name in ["y_true", DECAY[0], "y_pred"]:
            df.loc[rng.random(n) < nan_share, name] = np.nan
    return df


def stats_of(df):
    pred, true = df["y_pred"].to_numpy(), df["y_true"].to_numpy()
    ok = ~(np.isnan(pred) | np.isnan(true))
    return pd.DataFrame.from_dict({"y_true": stats_dict(df["y_true"]),
                                   "y_pred": prediction_stats(pred[ok], true[ok]) | stats_dict(df["y_pred"])},
                                  orient="index")


def draw(drawn, ins, outs, ins_stats=None, outs_stats=None):
    ins_stats = stats_of(ins) if ins_stats is None else ins_stats
    outs_stats = stats_of(outs) if outs_stats is None else outs_stats
    rq.model.ModelEvaluator("/o", "m").plot_model_performance(ins, outs, ins_stats, outs_stats, "/runs", "m1",
                                                               "ret-30", 3, 0, "overall")
    fig = drawn[-1]
    return {ax.place[:2]: ax for ax in fig.axes}, ins_stats, outs_stats


def assert_same(actual, expected):
    np.testing.assert_allclose(np.asarray(actual, dtype=float), np.asarray(expected, dtype=float), rtol=1e-12,
                               atol=1e-12, equal_nan=True)


CASES = {
    "distinct": dict(n_ts=90),
    "repeated": dict(n_ts=120, signal="repeated"),
    "few values": dict(n_ts=40, signal="few"),
    "missing values": dict(n_ts=80, nan_share=0.1),
    "under 100 rows": dict(n_ts=20, symbols=("AAA", "BBB")),
}


@pytest.fixture(params=list(CASES), ids=list(CASES))
def pair(request):
    kw = CASES[request.param]
    return sample(**kw, seed=1), sample(**dict(kw, n_ts=max(kw["n_ts"] // 2, 5)), seed=2)


def assert_group_means_follow_the_quantile_cut(drawn, pair):
    panels, _, _ = draw(drawn, *pair)
    for column, df in enumerate(pair):
        codes = pd.qcut(df["y_pred"], 100, labels=False, duplicates="drop")
        expected = df["y_true"].groupby(codes).mean()
        (line,) = panels[(4, column)].lines
        assert_same(line.x, expected.index)
        assert_same(line.y, expected.to_numpy())


def test_group_means_follow_the_quantile_cut(drawn, pair):
    assert_group_means_follow_the_quantile_cut(drawn, pair)


@pytest.mark.parametrize("extreme, value", [("idxmax", np.inf), ("idxmin", -np.inf)])
def test_group_means_with_an_infinite_signal_follow_the_quantile_cut(drawn, extreme, value):
    """An infinite extreme makes its edge NaN, as in the array library: the largest signal stays in the last
    group, the smallest in none."""
    pair = sample(n_ts=90, seed=1), sample(n_ts=45, seed=2)
    for df in pair:
        df.loc[getattr(df["y_pred"], extreme)(), "y_pred"] = value
    assert_group_means_follow_the_quantile_cut(drawn, pair)


def test_tails_running_sums_and_decay_means(drawn, pair):
    panels, *stats = draw(drawn, *pair)
    for column, (df, st) in enumerate(zip(pair, stats)):
        tail_lines, decay_lines = panels[(5, column)].lines, panels[(6, column)].lines
        k = 0
        for side, col_of in (("top", lambda q: f"{int(100 * (1 - q))}%"), ("bottom", lambda q: f"{int(100 * q)}%")):
            for q in (0.01, 0.05, 0.1):
                threshold = st.loc["y_pred", col_of(q)]
                mask = df["y_pred"] > threshold if side == "top" else df["y_pred"] < threshold
                cumsum = df["y_true"][mask].cumsum()
                expected = cumsum.groupby(pd.to_datetime(cumsum.index.get_level_values(0))).last()
                line = tail_lines[k]
                assert line.label == f"{['insample', 'outsample'][column]} {side} {int(q * 100)}% " \
                                     f"({float(np.round(threshold, 4))!r})"
                assert_same(line.x.astype("datetime64[ns]").astype("int64"), expected.index.asi8)
                assert_same(line.y, expected.to_numpy())
                decay_means = df[sorted(DECAY, key=lambda c: float(c.split("-")[1]))][mask].mean()
                assert_same(decay_lines[k].x, [0.5, 2.0, 10.0])
                assert_same(decay_lines[k].y, decay_means.to_numpy())
                k += 1


def test_a_constant_signal_has_no_groups_and_empty_tails(drawn):
    df = sample(50, signal="constant")
    panels, _, _ = draw(drawn, df, df)
    assert len(panels[(4, 0)].lines[0].x) == 0
    assert all(len(line.x) == 0 for line in panels[(5, 0)].lines)
    assert all(np.isnan(line.y).all() for line in panels[(6, 0)].lines)


def test_a_signal_without_values_still_gets_its_sheet(drawn):
    df = sample(40, seed=9)
    df["y_pred"] = np.nan
    panels, _, _ = draw(drawn, df, sample(20, seed=10))
    assert len(panels[(4, 0)].lines[0].x) == 0
    assert [line.label.split(" (")[1] for line in panels[(5, 0)].lines] == ["n/a)"] * 6
    assert len(panels[(3, 0)].bars) == 100 and sum(b[1] for b in panels[(3, 0)].bars[50:]) == 0
    assert panels[(1, 1)].notes == [] and len(panels[(1, 1)].lines[1].x) == 50


@pytest.mark.parametrize("n_ts", [33, 50, 125])  # 99, 150 and 375 rows: 0, 1 and 3 values cut at each end
def test_histograms_drop_the_outer_percent(drawn, n_ts):
    df = sample(n_ts, seed=4)
    panels, _, _ = draw(drawn, df, df)
    bars = panels[(3, 0)].bars
    for k, name in enumerate(["y_true", "y_pred"]):
        values = np.sort(df[name].to_numpy())
        cut = int(0.01 * len(values))
        counts, edges = np.histogram(values[cut:len(values) - cut], bins=50)
        mine = bars[50 * k:50 * (k + 1)]
        assert_same([b[1] for b in mine], counts)
        assert_same([b[0] for b in mine], (edges[:-1] + edges[1:]) / 2)


@pytest.mark.parametrize("value", [0.123449, 0.00004, 2.0, -0.00005, 0.00015, 1234.5678949, 123456789.12345, None])
def test_statistics_cells_round_to_four_places(drawn, value):
    df = sample(30, seed=5)
    ins_stats = stats_of(df)
    ins_stats.loc["y_pred", "mse"] = value
    ins_stats.loc["y_pred", "count"] = 1234.9
    panels, _, _ = draw(drawn, df, df, ins_stats=ins_stats)
    (cells,) = panels[(0, 0)].tables
    row = {cells[(0, j)][0]: cells[(1, j)][0] for j in range(14)}
    assert row["size"] == "1234"
    assert row["mse"] == ("n/a" if value is None else repr(float(np.round(value, 4))))
    assert row["mean"] == repr(float(np.round(ins_stats.loc["y_pred", "mean"], 4)))
    assert row["median"] == repr(float(np.round(ins_stats.loc["y_pred", "50%"], 4)))


def test_quantile_panels_plot_the_statistics_and_the_identity_line(drawn):
    ins, outs = sample(60, seed=6), sample(30, seed=7)
    panels, ins_stats, outs_stats = draw(drawn, ins, outs)
    for column, row in enumerate(["y_true", "y_pred"]):
        points, identity = panels[(1, column)].lines
        assert_same(points.x, ins_stats.loc[row, Q_COLS].astype(float))
        assert_same(points.y, outs_stats.loc[row, Q_COLS].astype(float))
        lo = min(ins_stats.loc[row, "min"], outs_stats.loc[row, "min"])
        hi = max(ins_stats.loc[row, "max"], outs_stats.loc[row, "max"])
        assert_same(identity.x, np.linspace(lo, hi, 50))
        assert_same(identity.y, identity.x)
        assert (points.marker, identity.style) == ("o", "--")


def test_a_bad_decay_column_name_is_a_value_error(drawn):
    df = sample(20, seed=8).rename(columns={DECAY[1]: "y_true_decay-x"})
    with pytest.raises(ValueError, match="multiplier"):
        draw(drawn, df, df)
