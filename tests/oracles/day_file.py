"""Plain formulation of what a day file's rows become on the day's grid: the rows the grid
cannot hold, per reason, with their count and the first one's timestamp in file order."""
import io
import re

import pandas as pd

def timestamp(cell):
    """A timestamp cell as a whole number within int64 (written as an integer, or as a
    float of a whole value), or None."""
    if not isinstance(cell, str) or not cell.isascii() or "_" in cell:
        return None
    if re.fullmatch(r"\s*[+-]?[0-9]+\s*", cell):
        key = int(cell)
    else:
        try:
            value = float(cell)
        except ValueError:
            return None
        if not value.is_integer():
            return None
        key = int(value)
    return key if -(2**63) <= key < 2**63 else None


def dropped_rows(text, grid, source="main"):
    """The records of the rows of `text` (CSV bytes) that `grid` (the day's int64 interval
    ends) cannot hold: no whole-number timestamp, outside the day (midnight belongs to the
    day before), between two grid times, or repeating a timestamp after its first row."""
    cells = pd.read_csv(io.BytesIO(text), dtype={"ts": str}, keep_default_na=False)["ts"]
    step = int(grid[1] - grid[0])
    midnight, last = int(grid[0]) - step, int(grid[-1])
    reasons = {"untimed": [], "outside": [], "off": [], "repeated": []}
    seen = set()
    for cell in cells:
        key = timestamp(cell)
        if key is None:
            reasons["untimed"].append(f"'{cell if isinstance(cell, str) else ''}'")
        elif not midnight < key <= last:
            reasons["outside"].append(key)
        elif (key - midnight) % step:
            reasons["off"].append(key)
        elif key in seen:
            reasons["repeated"].append(key)
        else:
            seen.add(key)
    texts = {"untimed": "without a whole-number timestamp", "outside": "outside the day",
             "off": f"off the {step // 10**9}-second grid",
             "repeated": "repeating an earlier row's timestamp (the earlier row is kept)"}
    return [f"DroppedRowsWarning: source '{source}': {len(rows)} row{'s' if len(rows) > 1 else ''} {texts[r]}, "
            f"the first at ts {rows[0]}" for r, rows in reasons.items() if rows]
