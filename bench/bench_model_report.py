"""A whole report: 2 label columns x 3 iteration counts x 1 signal x (overall + 20 symbols).

Prints the total time, the time per figure, and the share of the time spent outside
matplotlib (table building, the sheet data, the meta and booster files), measured by timing
every matplotlib call the report makes from outside matplotlib.
"""

import os
import pathlib
import sys
import tempfile
import time

import matplotlib
import matplotlib.axes
import matplotlib.figure
import matplotlib.gridspec
import matplotlib.legend
import matplotlib.lines
import matplotlib.table
from matplotlib.backends.backend_agg import FigureCanvasAgg

import ravelquist._ext as rq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from support.model_record import make_record  # noqa: E402  (the tests' record of a training run)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from timing import Clock  # noqa: E402

SYMBOLS = [f"S{k:02d}" for k in range(20)]
LABELS = ("ret-30", "ret-60")
COUNTS = (20, 50, 0)
TIMESTAMPS, INSAMPLE_TIMESTAMPS = 2_000, 1_500
ROUNDS = 60

# The matplotlib entry points the report calls, by class.
ENTRY_POINTS = {
    matplotlib.figure.Figure: ["__init__", "subplots", "add_subplot", "suptitle", "savefig", "clear"],
    matplotlib.axes.Axes: ["twinx", "plot", "scatter", "hist", "bar", "set_xticks", "set_xticklabels", "set_yticks",
                           "set_xlabel", "set_ylabel", "set_title", "legend", "grid", "axvline", "annotate", "table",
                           "axis", "add_artist"],
    matplotlib.table.Table: ["auto_set_font_size", "set_fontsize", "__getitem__"],
    matplotlib.table.Cell: ["set_facecolor", "set_text_props"],
    matplotlib.lines.Line2D: ["get_label"],
    matplotlib.gridspec.GridSpec: ["__init__", "__getitem__"],
    FigureCanvasAgg: ["__init__"],
}


def install_matplotlib_clock(clock):
    """Times the outermost matplotlib call, whatever it calls in turn, under "matplotlib"."""
    for cls, names in ENTRY_POINTS.items():
        for name in names:
            setattr(cls, name, clock.wrap("matplotlib", getattr(cls, name)))


class FigureTimes:
    """Wall time and count of each figure writer's calls."""

    WRITERS = ["plot_metric_over_iterations", "plot_feature_importance", "plot_model_performance"]

    def __init__(self):
        self.seconds = dict.fromkeys(self.WRITERS, 0.0)
        self.calls = dict.fromkeys(self.WRITERS, 0)

    def install(self):
        for name in self.WRITERS:
            setattr(rq.model.ModelEvaluator, name, self.wrap(name, getattr(rq.model.ModelEvaluator, name)))

    def wrap(self, name, fn):
        def timed(*args):
            t0 = time.perf_counter()
            try:
                return fn(*args)
            finally:
                self.seconds[name] += time.perf_counter() - t0
                self.calls[name] += 1
        return timed


def main():
    t0 = time.perf_counter()
    record = make_record(ret_cols=LABELS, symbols=SYMBOLS, counts=COUNTS, n_ts=TIMESTAMPS, split=INSAMPLE_TIMESTAMPS,
                         rounds=ROUNDS)
    rows = len(record["details"][LABELS[0]]["insample"]["y_true"]) + len(
        record["details"][LABELS[0]]["outsample"]["y_true"])
    print(f"record: {len(LABELS)} labels, {rows} rows each, {len(SYMBOLS)} symbols, "
          f"counts {list(COUNTS)}, built in {time.perf_counter() - t0:.1f} s")
    clock = Clock()
    install_matplotlib_clock(clock)
    writers = FigureTimes()
    writers.install()
    with tempfile.TemporaryDirectory() as out:
        os.makedirs(f"{out}/m/results/meta")
        devnull = open(os.devnull, "w")
        stdout, sys.stdout = sys.stdout, devnull  # the "save ..." lines
        try:
            t0 = time.perf_counter()
            rq.model.summarize_and_save_results(out, "m", record)
            total = time.perf_counter() - t0
        finally:
            sys.stdout = stdout
            devnull.close()
        figures = sorted(pathlib.Path(out).rglob("*.png"))
        sheets = [f for f in figures if f.name.startswith("model_performance")]
    others = len(figures) - len(sheets)
    print(f"figures: {len(figures)} ({len(sheets)} model-performance sheets, {others} metric and importance)")
    print(f"total: {total:.1f} s, {total / len(figures):.2f} s per figure on average")
    for name in FigureTimes.WRITERS:
        print(f"  {name}: {writers.calls[name]} figures, {writers.seconds[name] / max(writers.calls[name], 1):.2f} s each")
    inside = clock.seconds["matplotlib"]
    print(f"inside matplotlib: {inside:.1f} s; outside: {total - inside:.1f} s "
          f"= {100 * (total - inside) / total:.1f}% of the total (target <= 15%)")


if __name__ == "__main__":
    main()
