"""The windows over merged intervals, defined row by row: boundary rows close an interval,
a window is the last `rolling_step` boundary rows, and a row inside the open interval
enters with its elapsed fraction. The core's statistics, the engine's weighted-quantile
kernel and the stand-in engine are all checked against this one definition."""
import bisect
import math

import numpy as np
import pandas as pd

D = 10
NS = 10**9
NAN = np.nan
NAN_LIMIT = 0.1


def min_periods(rolling_step, limit=NAN_LIMIT):
    return math.ceil(rolling_step * (1 - limit))


def weighted_quantile(values, weights, q):
    """Sorted value i stands at cumulative weight C_i; q maps linearly from C_0 to the total.
    Missing values are left out; the weights are summed in order, one at a time."""
    kept = sorted(((v, w) for v, w in zip(values, weights) if not np.isnan(v)), key=lambda vw: vw[0])
    if not kept:
        return NAN
    if q == 0:
        return kept[0][0]
    if q == 1:
        return kept[-1][0]
    total = 0.0
    for _, w in kept:
        total += w
    target = total * q + (1 - q) * kept[0][1]
    cumulative = 0.0
    for i, (v, w) in enumerate(kept):
        before, cumulative = cumulative, cumulative + w
        if cumulative > target:
            if i == 0:
                return v
            low = kept[i - 1][0]
            return low + (v - low) * ((target - before) / (cumulative - before))
    return kept[-1][0]


class Windows:
    """The windows of a table of `n` rows whose first boundary row is `start`."""

    def __init__(self, n, start, merge_step, rolling_step, min_count, labels=None):
        self.n, self.m, self.r, self.mp = n, merge_step, rolling_step, min_count
        self.boundaries = list(range(start, n, merge_step))
        self.labels = labels

    @classmethod
    def of_intervals(cls, n, first_interval, merge_step, rolling_step, limit=NAN_LIMIT):
        """Rows numbered by consecutive interval numbers from `first_interval`; a row whose
        number is a multiple of the merge step closes a merged interval."""
        labels = (first_interval + np.arange(n)) * D * NS
        return cls(n, -first_interval % merge_step, merge_step, rolling_step, min_periods(rolling_step, limit), labels)

    @classmethod
    def of_index(cls, index, merge_step, rolling_step, limit=NAN_LIMIT):
        """The rows of a table whose index holds consecutive interval end times in nanoseconds."""
        labels = np.asarray(index, dtype=np.int64)
        first = int(labels[0]) // (D * NS) if len(labels) else 0
        return cls(len(labels), -first % merge_step, merge_step, rolling_step, min_periods(rolling_step, limit),
                   labels)

    def last_boundary(self, p):
        """The number of the last boundary at or before row p, None before the first."""
        k = bisect.bisect_right(self.boundaries, p) - 1
        return k if k >= 0 else None

    def window(self, k):
        return self.boundaries[max(0, k - self.r + 1):k + 1]

    def oldest(self, k):
        """The boundary row the open interval after boundary k pushes out of the window."""
        return self.boundaries[k - self.r + 1] if k - self.r + 1 >= 0 else None

    def interval_rows(self, k):
        """Boundary k and the rows of the interval it opens."""
        return range(self.boundaries[k], min(self.boundaries[k] + self.m, self.n))

    def fraction(self, p):
        return ((p - self.boundaries[0]) % self.m) / self.m

    def open_quantile(self, x, cx, q, p, k):
        """The quantile of row p inside the interval opened by boundary k: the window's values,
        the oldest weighted by the share still ahead and the running value by the share done."""
        values = [x[b] for b in self.window(k)]
        return self._open_quantile(values, cx[p], self.fraction(p), q) if self._enough(values) else NAN

    def _enough(self, values):
        return sum(not np.isnan(v) for v in values) >= self.mp

    def _open_quantile(self, values, current, f, q):
        if np.isnan(current):
            return NAN
        weights = [1 - f] + [1.0] * (len(values) - 1) + [f]
        return weighted_quantile(values + [current], weights, q)

    def open_quantiles(self, x, cx, q):
        """`open_quantile` of every column at every row inside an open interval, NaN elsewhere."""
        x, cx = np.asarray(x, dtype=float), np.asarray(cx, dtype=float)
        out = np.full(x.shape, NAN)
        for k in range(len(self.boundaries)):
            rows = self.interval_rows(k)[1:]
            if not rows:
                continue
            window = self.window(k)
            for c in range(x.shape[1]):
                values = list(x[window, c])
                if self._enough(values):
                    for p in rows:
                        out[p, c] = self._open_quantile(values, cx[p, c], self.fraction(p), q)
        return out

    # -- the completed intervals only
    def plain(self, x, kind, q=None):
        return np.array([self._plain_at(x, kind, p, q) for p in range(len(x))])

    def _plain_at(self, x, kind, p, q):
        k = self.last_boundary(p)
        if k is None:
            return NAN
        if kind == "ewm":
            return self._ewm(x, k)
        rows = self.window(k)
        present = [x[b] for b in rows if not np.isnan(x[b])]
        if len(present) < self.mp:
            return NAN
        if kind == "mean":
            return np.mean(present)
        if kind in ("max", "min"):
            return max(present) if kind == "max" else min(present)
        if kind == "quantile":
            return np.quantile(present, q)
        extreme = max(present) if kind == "maxtime" else min(present)
        return float(self.labels[next(b for b in rows if x[b] == extreme)])

    def _ewm(self, x, k):
        alpha, y, gap = 1 / (1 + self.r), NAN, 0
        for b in self.boundaries[:k + 1]:
            if np.isnan(x[b]):
                gap += 1
                continue
            if np.isnan(y):
                y = x[b]
            else:
                decay = (1 - alpha) ** (gap + 1)
                y = (decay * y + alpha * x[b]) / (decay + alpha)
            gap = 0
        return y

    # -- blended with the interval in progress
    def blended(self, x, cx, kind, q=None):
        plain = self.plain(x, kind, q)
        extreme = self.blended(x, cx, kind[:3]) if kind in ("maxtime", "mintime") else None
        out = []
        for p in range(len(x)):
            k = self.last_boundary(p)
            if k is None or self.boundaries[k] == p:
                out.append(plain[p])
                continue
            out.append(self._blended_at(x, cx, kind, q, p, k, plain[p], extreme))
        return np.array(out)

    def _blended_at(self, x, cx, kind, q, p, k, plain, extreme):
        f, c, b = self.fraction(p), cx[p], self.boundaries[k]
        if kind == "ewm":
            w = f / (1 + self.r)
            return plain * (1 - w) + c * w
        if kind == "mean":
            oldest = self.oldest(k)
            return (plain * self.r + (c - (NAN if oldest is None else x[oldest])) * f) / self.r
        if kind in ("max", "min"):
            running = [cx[r] for r in range(b + 1, p + 1) if not np.isnan(cx[r])]
            if not running or np.isnan(plain):
                return NAN
            pick = max if kind == "max" else min
            return pick(plain, pick(running))
        if kind == "quantile":
            return self.open_quantile(x, cx, q, p, k)
        # Extreme time: the latest row of the open interval at which the blended extreme moved.
        if np.isnan(extreme[p]):
            return NAN
        filled = pd.Series(extreme).ffill().to_numpy()
        for r in range(p, b, -1):
            if not filled[r] - filled[r - 1] == 0:
                return float(self.labels[r])
        return plain

    def statistic(self, x, cx, kind, interpolate, q=None):
        return self.blended(x, cx, kind, q) if interpolate else self.plain(x, kind, q)
