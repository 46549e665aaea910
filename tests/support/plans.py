"""Feature plans that several test modules run."""

OWN, REF = "Binance_LinearSwap", "Binance_Spot"

# Every family with one or two parameter lists, own and reference blocks mixed.
ALL_FAMILIES = {
    "time": [[]],
    "macd": [[6, 4, 9, 3, OWN]],
    "rsi": [[1, 6, OWN], [30, 3, OWN]],
    "price_move_range": [[6, 300, OWN]],
    "price_trend": [[6, 600, OWN]],
    "price_volume_corr": [[1, 60, OWN]],
    "ohlcv": [[6, 600, OWN, REF]],
    "high_low_quantile": [[30, 1800, [0.9], OWN]],
    "volatility": [[6, 300, OWN]],
    "high_low_time": [[6, 600, OWN]],
    "volume": [[6, 600, OWN, REF], [1, 60, OWN]],
    "directional_volume": [[3, 300, OWN, REF]],
    "count_volume": [[6, 350, OWN, REF]],
    "kline_engulfing": [[6, 5, 10, OWN]],
    "price_hl_volume": [[6, 600, OWN, REF]],
    "volume_spike_ohlcv": [[6, 600, OWN], [30, 1800, OWN, REF]],
    "spread": [[6, 300, OWN]],
    "bbo_idq": [[1, 60, OWN]],
    "bbo_count": [[30, 1800, OWN]],
    "bbo_move": [[6, 600, OWN]],
    "ob_volume": [[6, 600, [1, 5], OWN]],
    "ob_center": [[30, 1800, [1, 25], OWN]],
    "basis": [[6, 600, OWN, REF]],
    "index": [[6, 300, OWN]],
    "fixedstart": [[30, OWN]],
    "funding_rate": [[6, 600, OWN]],
    "funding_time": [[OWN]],
}
