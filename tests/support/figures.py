"""Figures handed to the report writer, summarised as drawn: the `drawn` fixture; and figures
rendered small, for tests of where files go rather than what they show: `drawn_small`, and the
`small_figures` fixture; or not rendered at all, `drawn_unrendered`."""
import contextlib
from types import SimpleNamespace

import matplotlib
import matplotlib.figure
import numpy as np
import pytest
from matplotlib.legend import Legend

import ravelquist._ext as rq

SMALL_DPI = 10


@contextlib.contextmanager
def drawn_small():
    """Figures rendered at a small resolution: the report draws them as ever, quickly."""
    savefig = matplotlib.figure.Figure.savefig

    def small(fig, *args, **kwargs):
        return savefig(fig, *args, **dict(kwargs, dpi=SMALL_DPI))

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(matplotlib.figure.Figure, "savefig", small)
        yield


@contextlib.contextmanager
def drawn_unrendered():
    """Figures drawn but never rendered: each is written as a stub file at its path, where only the
    file set counts. A text only rendering refuses passes here: use `drawn_small` to check texts."""
    def stub(fig, file, *args, **kwargs):
        if hasattr(file, "write"):  # the library writes through a file object
            file.write(b"\x89PNG\r\n\x1a\n")
            return
        with open(file, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(matplotlib.figure.Figure, "savefig", stub)
        yield


@pytest.fixture
def small_figures():
    with drawn_small():
        yield


LEGEND_LOCS = {1: "upper right", 2: "upper left", 3: "lower left", 4: "lower right"}


def legend_summary(legend):
    return LEGEND_LOCS[legend._loc], [t.get_text() for t in legend.get_texts()]


def axes_summary(ax):
    legends = [a for a in ax.artists if isinstance(a, Legend)]
    if ax.get_legend() is not None and ax.get_legend() not in legends:
        legends.append(ax.get_legend())
    spec = ax.get_subplotspec()
    return SimpleNamespace(
        place=(spec.rowspan.start, spec.colspan.start, spec.colspan.stop) if spec is not None else None,
        title=ax.get_title(), xlabel=ax.get_xlabel(), ylabel=ax.get_ylabel(),
        ylabel_colour=matplotlib.colors.to_hex(ax.yaxis.label.get_color()),
        lines=[SimpleNamespace(label=l.get_label(), colour=matplotlib.colors.to_hex(l.get_color()),
                               x=np.asarray(l.get_xdata(orig=True)), y=np.asarray(l.get_ydata(orig=True)),
                               style=l.get_linestyle(), marker=l.get_marker()) for l in ax.lines],
        bars=[(p.get_x() + p.get_width() / 2, p.get_height(), p.get_width(),
               matplotlib.colors.to_hex(p.get_facecolor())) for p in ax.patches],
        offsets=[np.asarray(c.get_offsets()) for c in ax.collections],
        legends=[legend_summary(lg) for lg in legends],
        notes=[(t.get_text(), tuple(t.xy), tuple(t.xyann)) for t in ax.texts],
        tables=[{key: (cell.get_text().get_text(), matplotlib.colors.to_hex(cell.get_facecolor()),
                       cell.get_text().get_color(), cell.get_text().get_fontweight())
                 for key, cell in table.get_celld().items()} for table in ax.tables],
        ticks=(list(ax.get_xticks()), list(ax.get_yticks())),
        tick_labels=[t.get_text() for t in ax.get_xticklabels()],
        visible=ax.axison, ax_id=id(ax), shares_x=[id(o) for o in ax.get_shared_x_axes().get_siblings(ax)])


@pytest.fixture
def drawn(monkeypatch):
    """Figures handed to the writer, summarised, with their content names and paths; nothing is saved."""
    seen = []

    def fake_save_data(data, content, dtype, save_path, ni=-1):
        assert dtype == "figure"
        seen.append(SimpleNamespace(content=content, path=save_path, size=tuple(data.get_size_inches()),
                                    title=data.get_suptitle(), title_font=data._suptitle.get_fontsize(),
                                    axes=[axes_summary(ax) for ax in data.axes]))

    monkeypatch.setattr(rq.tools, "save_data", fake_save_data)
    return seen
