"""Feature plans that several test modules run."""

OWN, REF = "Binance_LinearSwap", "Binance_Spot"


def every_family(own=OWN, ref=REF):
    """Every family with one or two parameter lists, own and reference blocks mixed, on the
    markets given."""
    return {
        "time": [[]],
        "macd": [[6, 4, 9, 3, own]],
        "rsi": [[1, 6, own], [30, 3, own]],
        "price_move_range": [[6, 300, own]],
        "price_trend": [[6, 600, own]],
        "price_volume_corr": [[1, 60, own]],
        "ohlcv": [[6, 600, own, ref]],
        "high_low_quantile": [[30, 1800, [0.9], own]],
        "volatility": [[6, 300, own]],
        "high_low_time": [[6, 600, own]],
        "volume": [[6, 600, own, ref], [1, 60, own]],
        "directional_volume": [[3, 300, own, ref]],
        "count_volume": [[6, 350, own, ref]],
        "kline_engulfing": [[6, 5, 10, own]],
        "price_hl_volume": [[6, 600, own, ref]],
        "volume_spike_ohlcv": [[6, 600, own], [30, 1800, own, ref]],
        "spread": [[6, 300, own]],
        "bbo_idq": [[1, 60, own]],
        "bbo_count": [[30, 1800, own]],
        "bbo_move": [[6, 600, own]],
        "ob_volume": [[6, 600, [1, 5], own]],
        "ob_center": [[30, 1800, [1, 25], own]],
        "basis": [[6, 600, own, ref]],
        "index": [[6, 300, own]],
        "fixedstart": [[30, own]],
        "funding_rate": [[6, 600, own]],
        "funding_time": [[own]],
    }


ALL_FAMILIES = every_family()


def time_and_price_families(own=OWN, ref=REF):
    """The head of `every_family`: the time family and the price group, up to high_low_time."""
    families = list(every_family(own, ref).items())
    last = [f for f, _ in families].index("high_low_time")
    return dict(families[:last + 1])
