"""The whole road on markets with a planted signal: the dataset (trade-flow families, labels,
sampler) in worker processes, training and out-of-sample scores find a signal that the past
predicts, find none where none was planted, and cannot profit from one that only the future
holds."""
import functools
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

OWN = "Binance_LinearSwap"
SYMBOLS, DAYS = 4, 6  # run dates: the four middle days; the last two are held out
LABEL = "ret-60"
HORIZON_ROWS, WINDOW_ROWS = 60 // 10, 300 // 10  # the plant's minute and five minutes, in 10 s rows
# The plant reads a symbol's trade imbalance, which the volume family computes (over a row, a
# minute and five minutes); the directional-volume family splits the notional between rising
# and falling intervals instead.
PLAN = {"volume": [[1, 10, OWN], [1, 60, OWN], [1, 300, OWN]],
        "directional_volume": [[1, 300, OWN], [6, 300, OWN]]}
SEED = 5


def init_worker(constants):
    rq.tools.set_constants(constants)


def dataset_params(info):
    data = dict(data_dir=info["data_dir"], look_back_days=1, look_ahead_days=1, static_symbols=info["trade_symbols"],
                dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any", sources=["main"],
                is_sources_combined=False, mapping="spot",
                feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}])
    feature = {"features": PLAN, "selector": {"method": None, "patterns": []}, "is_validating": False}
    label = dict(pred_horizons=[60], decay_multipliers=[], return_type="time", is_inner_move=False, merge_step=1,
                 is_internal_weighted=False, direction="forward", horizon_limits=[0.5, 2], n_multi=1,
                 multi_limits=[1, 1], half_life=None, duration_handling_method=None, duration_vlimits=None,
                 duration_qlimits=None, is_duration_qlimits_shared=False, target_time_selection_method=None,
                 candidate_significance=1.0, candidate_compression_side=None, deduplication_method=None,
                 is_funding_adjusting=False, is_horizon_adjusting=False, is_discrete=False,
                 neutralization_method=None)
    sampler = {"recency_method": "linear", "recency_limit": 2, "is_move_shared": False, "trigger_mode": "any",
               "min_time": 120, "min_move": 10}
    return data, feature, label, sampler


def model_params(split_date):
    """A plain regression on clipped scalers; the first signal is the prediction itself, not
    neutralized, so that its correlation compares with the planted one. One initial score for
    all symbols: per-symbol ones would add each symbol's in-sample mean return, a guess at a
    drift the market does not have, whose error has only as many draws as there are symbols."""
    scaler = {"name": "clip", "vlimits": None, "qlimits": (0.01, 0.99), "is_limits_shared": False,
              "inner_scale": 1.0, "outer_scale": 1.0}
    return {
        "sample_split_date": split_date, "stats_percentiles": [0.5], "num_boost_round": 60,
        "log_evaluation_period": 0, "num_iterations": [0], "signal_idxs": [0], "neutralization_method": None,
        "X_scaler_sub_params": dict(scaler), "y_scaler_sub_params": dict(scaler),
        "loss_sub_params": {"name": None, "init_method": "analytical", "is_init_score_shared": True, "dof": 5,
                            "fee": 0.05, "sensitivity": 2.0},
        "weight_sub_params": {"recency_method": None, "recency_limit": 1, "max_min_ratio": 1, "vlimits": None,
                              "qlimits": (0.0, 1.0), "is_qlimits_shared": True, "is_clipped": True,
                              "is_sign_balanced": False, "is_scale_adjusting": False, "is_pos_neg_shared": True},
        "training_sub_params": {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "verbose": -1,
                                "num_threads": 2, "num_leaves": 15, "learning_rate": 0.05, "min_data_in_leaf": 50,
                                "feature_fraction": 0.8, "seed": 7},
    }


def build_dataset(info, dates):
    constants = {"DATES": list(dates)}
    rq.tools.set_constants(constants)
    full, *_ = rq.parallel.prepare_full_features_df(functools.partial(init_worker, constants),
                                                    rq.parallel.prepare_daily_full_features_df,
                                                    *dataset_params(info), 2)
    return full


def train(full, out_dir, dates):
    """Trains on the first half of the run dates and scores the second."""
    (out_dir / "model" / "dump").mkdir(parents=True)
    return rq.model.run_model(str(out_dir), "model", False, full, model_params(dates[len(dates) // 2]))


def read_days(info, market, symbol):
    """A symbol's day files of one market, every day, under the raw columns' bare names."""
    days = [pd.read_csv(f"{info['data_dir']}/main/binance/{market.lower()}_vorn/10s/{d}/"
                        f"Binance_{market}_{symbol}_{d}.csv.zst", index_col=0) for d in info["dates"]]
    return pd.concat(days).rename(columns=lambda c: c.split(".", 1)[1].removesuffix("_10s"))


def planted_oracle(info, kind):
    """The planted part of every row's 60 s forward return, up to each symbol's multiplier,
    from the trade day files: "past", the mean of the 5-minute imbalances (bq - sq) / (bq + sq)
    of the minute up to the row; "future", the sum of the next minute's row imbalances."""
    parts = []
    for symbol in info["trade_symbols"]:
        table = read_days(info, "LinearSwap", symbol)
        bq, sq = table["bq"], table["sq"]
        if kind == "past":
            buy, sell = bq.rolling(WINDOW_ROWS).sum(), sq.rolling(WINDOW_ROWS).sum()
            part = ((buy - sell) / (buy + sell)).rolling(HORIZON_ROWS).mean()
        else:
            row = ((bq - sq) / (bq + sq)).fillna(0.0)
            part = row.rolling(HORIZON_ROWS).sum().shift(-HORIZON_ROWS)
        parts.append(pd.Series(part.to_numpy(), index=pd.MultiIndex.from_product([table.index, [symbol]])))
    return pd.concat(parts)


@dataclass
class Road:
    info: dict
    corr: float  # out-of-sample correlation of the prediction with the 60 s label
    y_true: pd.Series  # the out-of-sample labels
    n_eff: float  # the out-of-sample rows, counted as independent ones (see effective_rows)

    @property
    def best(self):
        return self.info["plant"]["best_corr"]

    @property
    def se(self):
        """Standard error of a correlation near zero."""
        return 1 / np.sqrt(self.n_eff)


def effective_rows(y_pred, y_true):
    """The number of independent rows that would give a correlation near zero the spread it has
    here. Labels of one symbol less than a horizon apart share that part of their path, so
    their noises correlate by the shared fraction; with predictions p (centred), a correlation
    with labels independent of them has variance sum_ij p_i p_j shared_ij / (n sum_i p_i^2).
    Rows cluster where prices move and predictions change slowly, so this is below the row
    count."""
    ts = y_true.index.get_level_values("ts").to_numpy()
    symbol = y_true.index.get_level_values("symbol").to_numpy()
    order = np.lexsort((ts, symbol))
    ts, symbol = ts[order], symbol[order]
    p = y_pred.to_numpy()[order] - y_pred.mean()
    horizon = HORIZON_ROWS * 10 * 10**9
    shared = p @ p
    for lag in range(1, HORIZON_ROWS):  # a symbol's rows are at least one 10 s row apart
        fraction = np.clip(1 - (ts[lag:] - ts[:-lag]) / horizon, 0, None) * (symbol[lag:] == symbol[:-lag])
        shared += 2 * (p[lag:] * p[:-lag] * fraction).sum()
    return len(p) * (p @ p) / shared


@pytest.fixture(scope="module")
def road(tmp_path_factory, market_data):
    """The road on a market of the given plant (None: a plain random walk), same seed and
    size for each, run once per module."""
    runs = {}

    def run(plant):
        if plant not in runs:
            root = tmp_path_factory.mktemp(f"road_{plant}")
            info = market_data.make_market_data(str(root / "md"), symbols=SYMBOLS, days=DAYS, seed=SEED,
                                                feeds=["LinearSwap"], plant=plant, jobs=2)
            dates = info["dates"][1:-1]
            saved = list(rq.tools.Constants.DATES)
            try:
                evaluations = train(build_dataset(info, dates), root, dates)
            finally:
                rq.tools.Constants.DATES = saved
            outsample = evaluations["details"][LABEL]["outsample"]
            y_true, y_pred = outsample["y_true"], outsample["y_pred"]["ni0"]["s0"]
            assert y_pred.index.equals(y_true.index)
            runs[plant] = Road(info, outsample["y_pred_stats"]["ni0"]["s0"]["overall"]["corr"], y_true,
                               effective_rows(y_pred, y_true))
        return runs[plant]

    return run


# --- the generator's plant ---------------------------------------------------------------------
@pytest.mark.parametrize("plant,reached", [("past", range(HORIZON_ROWS, HORIZON_ROWS + WINDOW_ROWS)),
                                           ("future", range(0, 1))])
def test_a_rows_flow_moves_only_the_steps_its_plant_names(market_data, plant, reached):
    # "past": the steps of the five minutes that start a minute after the row; "future": its own
    rng = np.random.default_rng(1)
    bq, sq = rng.gamma(2.0, 1.5, 2000), rng.gamma(2.0, 1.5, 2000)
    row = 1000
    before = market_data.plant_drift(bq, sq, 10, plant)
    bq[row] += 5.0
    moved = np.flatnonzero(market_data.plant_drift(bq, sq, 10, plant) != before) - row
    assert list(moved) == list(reached)


def test_the_plant_moves_prices_only(tmp_path, market_data):
    plain = market_data.make_market_data(str(tmp_path / "plain"), symbols=2, days=1, seed=3)
    planted = market_data.make_market_data(str(tmp_path / "planted"), symbols=2, days=1, seed=3, plant="past")
    assert "plant" not in plain and planted["plant"]["kind"] == "past"
    symbol = market_data.MULTIPLIER_SYMBOL
    a, b = read_days(plain, "LinearSwap", symbol), read_days(planted, "LinearSwap", symbol)
    for flow in ("bc", "sc", "bq", "sq", "bid_q", "ask_q"):
        pd.testing.assert_series_equal(a[flow], b[flow])
    assert (a["mclose"] != b["mclose"]).mean() > 0.9
    # the reference market follows the planted path
    spot = read_days(planted, "Spot", market_data.MULTIPLIER_REF)
    np.testing.assert_allclose(spot["mclose"] * market_data.MULTIPLIER, b["mclose"], rtol=2e-3)


def test_an_unknown_plant_is_refused(tmp_path, market_data):
    with pytest.raises(ValueError, match="plant"):
        market_data.make_market_data(str(tmp_path), symbols=1, days=1, plant="sideways")


# --- the road ----------------------------------------------------------------------------------
# Thresholds, from the planted best and the noise of the fit rather than from any run:
# - a correlation near zero has standard error 1/sqrt(n_eff) (effective_rows: 10000 to 11500 of
#   the two held-out days' 12000 rows, about 0.01). A correct road on a signal it cannot see
#   stays within NEAR_ZERO standard errors (a false alarm about once in 10^4 draws), while a
#   road that reads one interval ahead on the future plant sees one of the minute's six rows,
#   a correlation of up to best / sqrt(6) = 0.08, eight standard errors;
# - on the past plant the model sees the 5-minute imbalance as of the row, which correlates
#   about 0.95 with the planted mean of the minute's six windows; a fit on two days keeps most
#   of it, about 0.18 of a best of 0.2, eight standard errors above the bar of half the best.
NEAR_ZERO = 4


def planted_corr(road, kind):
    """The correlation of the planted part, from the files, with the road's held-out labels,
    and its standard error."""
    oracle = planted_oracle(road.info, kind).reindex(road.y_true.index)
    corr = np.corrcoef(oracle, road.y_true)[0, 1]
    return corr, (1 - corr**2) / np.sqrt(effective_rows(oracle, road.y_true))


def test_the_road_finds_a_signal_planted_in_the_past(road):
    r = road("past")
    assert r.corr >= r.best / 2, (r.corr, r.best)


def test_the_labels_carry_the_planted_best(road):
    # the generator's best, over every row, holds at the rows the road samples and labels
    r = road("past")
    corr, se = planted_corr(r, "past")
    assert abs(corr - r.best) < NEAR_ZERO * se, (corr, r.best, se)


def test_without_a_plant_the_road_finds_nothing(road):
    r = road(None)
    assert abs(r.corr) < NEAR_ZERO * r.se, (r.corr, r.se)


def test_a_plant_that_reads_the_future_gives_an_aligned_road_nothing(road):
    r = road("future")
    # the labels carry the next minute's flow as strongly as the past plant's...
    assert planted_corr(r, "future")[0] >= r.best / 2
    # ...yet a road whose features end at the row cannot use it
    assert abs(r.corr) < NEAR_ZERO * r.se, (r.corr, r.se)
