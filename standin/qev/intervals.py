"""Merged intervals of raw rows: the layout of boundary rows and the merged and running
values of a raw column, in plain pandas."""
import numpy as np
import pandas as pd

NS_PER_SECOND = 1e9
NS_PER_SECOND_INT = 10**9


class Grid:
    """Where the merged intervals of `merge_step` raw rows fall in a run's rows.

    A row's interval number is its end time in raw-row units; the row whose number is a
    multiple of `merge_step` closes (is the boundary row of) its merged interval."""

    def __init__(self, index, merge_step, base_interval_secs):
        self.index = index
        self.merge_step = merge_step
        number = np.asarray(index, dtype=np.int64) / NS_PER_SECOND / base_interval_secs
        # Merged interval of each row (boundary row included) and the last completed one.
        self.interval = ((number - 1) / merge_step).astype(np.int64)
        self.completed = (number / merge_step).astype(np.int64) - 1
        # Elapsed fraction of the open interval: 0 at a boundary row.
        self.fraction = pd.Series((number % merge_step) / merge_step, index=index)
        self.start = merge_step - int(((number[0] - 1) % merge_step) + 1)

    @property
    def boundaries(self):
        """Positional slice of the boundary rows."""
        return slice(self.start, None, self.merge_step)

    def spread(self, boundary_values):
        """A series that holds each boundary value on its row and the `merge_step` - 1 rows after."""
        out = pd.Series(np.nan, index=self.index)
        out.iloc[self.boundaries] = np.asarray(boundary_values, dtype=float)
        return out.ffill(limit=self.merge_step - 1) if self.merge_step > 1 else out


def merged_and_current(raw, agg, grid):
    """(merged, current) of a raw column: the aggregate of the last completed interval at every
    row, and the running aggregate of the interval in progress (the completed interval's
    aggregate at a boundary row)."""
    if grid.merge_step == 1:
        return raw, raw
    groups = raw.groupby(grid.interval)
    if agg == "sum":
        aggregated = groups.sum(min_count=1)
    else:
        aggregated = getattr(groups, agg)(min_count=1)
    merged = pd.Series(aggregated.reindex(grid.completed).to_numpy(), index=raw.index)
    if agg == "first":
        seen = raw.notna().astype(int).groupby(grid.interval).cumsum()
        current = groups.transform("first").mask(seen == 0)
    elif agg in ("max", "min"):
        running = groups.cummax() if agg == "max" else groups.cummin()
        current = running.groupby(grid.interval).ffill()
    elif agg == "last":
        current = groups.ffill()
    else:
        current = groups.cumsum()
    current = current.astype(float)
    current.iloc[grid.boundaries] = merged.iloc[grid.boundaries].to_numpy()
    return merged, current
