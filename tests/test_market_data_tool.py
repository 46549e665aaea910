"""The synthetic market-data generator: deterministic for a seed, plausible markets."""
import filecmp
import os

import numpy as np
import pandas as pd
import pytest


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def test_same_seed_same_folder(tmp_path, market_data):
    a, b, c = (str(tmp_path / n) for n in "abc")
    market_data.make_market_data(a, symbols=3, days=1, seed=4, delisted=False, nan_runs=True)
    market_data.make_market_data(b, symbols=3, days=1, seed=4, nan_runs=True, jobs=2)
    market_data.make_market_data(c, symbols=3, days=1, seed=5, nan_runs=True)
    assert files_under(a) == files_under(b) == files_under(c)
    assert all(filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False) for f in files_under(a))
    assert not all(filecmp.cmp(os.path.join(a, f), os.path.join(c, f), shallow=False)
                   for f in files_under(a) if f.endswith(".zst"))


@pytest.fixture(scope="module")
def day(tmp_path_factory, market_data):
    root = str(tmp_path_factory.mktemp("gen"))
    info = market_data.make_market_data(root, symbols=2, days=1, seed=9)
    d = info["dates"][0]

    def read(market, symbol):
        df = pd.read_csv(f"{root}/main/binance/{market.lower()}_vorn/10s/{d}/Binance_{market}_{symbol}_{d}.csv.zst")
        return df.set_index("ts").rename(columns=lambda c: c.split(".", 1)[1][:-4])

    return info, read


def test_layout_and_columns(day):
    info, read = day
    import ravelquist._ext as rq

    for market, symbol in [("LinearSwap", "1000XYZUSDT"), ("Spot", "XYZUSDT")]:
        df = read(market, symbol)
        assert [c + "_10s" for c in df.columns] == rq.tools.Constants.get_raw_features(market)
        assert len(df) == 8640 and df.index.is_monotonic_increasing
    assert os.path.exists(f"{info['data_dir']}/meta_info/overall/Binance_overall.json")


def test_plausible_market(day):
    _, read = day
    ls = read("LinearSwap", "1000XYZUSDT")
    assert (ls["ask_p"] > ls["bid_p"]).all()
    assert ((ls["mclose"] > ls["bid_p"]) & (ls["mclose"] < ls["ask_p"])).all()
    assert (ls["mlow"] <= ls["mclose"]).all() and (ls["mhigh"] >= ls["mclose"]).all()
    for side in ("bid", "ask"):
        assert (ls[f"{side}_l5_q"] <= ls[f"{side}_l15_q"]).all() and (ls[f"{side}_l15_q"] <= ls[f"{side}_l25_q"]).all()
    traded = (ls["bc"] + ls["sc"]) > 0
    assert ls.loc[~traded, "close"].isna().all() and ls.loc[traded, "close"].notna().all()
    seconds = ls.index.to_numpy() // 10**9
    assert (ls["funding_time_sec"] % 28800 == 0).all()
    assert ((ls["funding_time_sec"] - seconds >= 0) & (ls["funding_time_sec"] - seconds < 28800)).all()
    assert np.allclose(ls["index_price"], ls["mclose"], rtol=2e-3)
    spot = read("Spot", "XYZUSDT")
    assert np.allclose(spot["mclose"] * 1000, ls["mclose"], rtol=2e-3)


# The generator's workers make the same day and exchange folders: another worker makes each
# folder right after this one found it missing. It is entered as if it had been there.
def test_a_folder_another_worker_made_meanwhile_is_entered(tmp_path, market_data, monkeypatch):
    mkdir, made = os.mkdir, []

    def made_meanwhile(path, *args, **kwargs):
        mkdir(path, *args, **kwargs)  # the other worker's
        made.append(path)
        return mkdir(path, *args, **kwargs)

    monkeypatch.setattr(os, "mkdir", made_meanwhile)
    market_data.make_market_data(str(tmp_path / "a"), symbols=2, days=1, seed=4)
    monkeypatch.undo()
    market_data.make_market_data(str(tmp_path / "b"), symbols=2, days=1, seed=4)
    assert "20240103" in made
    assert files_under(tmp_path / "a") == files_under(tmp_path / "b")
    assert all(filecmp.cmp(tmp_path / "a" / f, tmp_path / "b" / f, shallow=False) for f in files_under(tmp_path / "a"))


def test_an_empty_out_folder_is_refused_with_the_reason(market_data, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stopped:
        market_data.main(["--out", ""])
    assert stopped.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(
        "argument --out: must name a folder ('.' for the current folder), got '': an empty path would put what is "
        "made in the current folder")
    assert list(tmp_path.iterdir()) == []
