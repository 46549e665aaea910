"""save_data by kind, each writing a real file, and the run-record saving."""
import io
import json
import os
import pathlib
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import lightgbm as lgb  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402

import ravelquist._ext as rq  # noqa: E402
from support.limited_child import under_limits  # noqa: E402

save_data = rq.tools.save_data


def json_text(obj):
    buf = io.StringIO()
    json.dump(obj, buf, indent=4)
    return buf.getvalue()


JSON_VALUES = [
    {"b": 1, "a": [1.5, float("nan"), float("inf"), -float("inf")], "c": {"z": None, "y": True}},
    {"name": "caf\u00e9 \u20ac \U0001F600", "x": 0.1 + 0.2, "big": 1e300, "tiny": 5e-324, "neg": -0.0},
    [],
    {},
    "text",
    [1, [2, [3, {}]], {"k": []}],
]


@pytest.mark.parametrize("value", JSON_VALUES)
def test_json_bytes_match_host_writer(tmp_path, value):
    path = tmp_path / "out.json"
    path.write_text("x" * 10000)  # a longer file is replaced whole
    save_data(value, "", "json", str(path))
    assert path.read_bytes() == json_text(value).encode("ascii")


@pytest.mark.parametrize("earlier", [None, '{"finished": true}'])
@pytest.mark.parametrize("bad", [{"a": 1, "b": object()}, {"a": 1, np.int64(600000): 2}, {"a": 1, b"AAA": 2}],
                         ids=["value", "int64 key", "bytes key"])
def test_json_failing_part_way_leaves_the_earlier_file_as_it_was(tmp_path, bad, earlier):
    path = tmp_path / "stats.json"
    if earlier is not None:
        path.write_text(earlier)
    with pytest.raises(TypeError):
        save_data(bad, None, "json", str(path))
    assert os.listdir(tmp_path) == ([] if earlier is None else ["stats.json"])
    if earlier is not None:
        assert path.read_text() == earlier


def test_json_missing_folder(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        save_data({"a": 1}, "meta", "json", str(tmp_path / "missing" / "x.json"))
    assert capsys.readouterr().out == "save meta\n"


def test_dataframe_feather(tmp_path):
    df = pd.DataFrame({"a|x": np.arange(5.0), "ret-60": [1.0, np.nan, 3.0, 4.0, 5.0], "s": list("abcde")})
    path = tmp_path / "full_features.feather"
    save_data(df, "full features", "dataframe", str(path))
    pd.testing.assert_frame_equal(pd.read_feather(path), df)


def test_figure_png(tmp_path):
    fig, ax = plt.subplots(figsize=(2, 1))
    ax.plot([0, 1], [1, 0])
    path = tmp_path / "plot.png"
    save_data(fig, "plot", "figure", str(path))
    assert plt.fignum_exists(fig.number)  # left open for the caller
    plt.close(fig)
    with Image.open(path) as img:
        assert img.format == "PNG"
        assert img.info["dpi"][0] == pytest.approx(300, abs=1)
        assert img.size[0] < 2 * 300  # tight bounding box never grows past the figure


@pytest.mark.parametrize("name, as_path, default, written, signature", [
    ("plot.png", str, "png", "plot.png", b"\x89PNG"),
    ("plot.PDF", str, "png", "plot.PDF", b"%PDF"),
    ("plot.svg", pathlib.Path, "png", "plot.svg", b"<?xml"),
    # no extension: the plotting library's default format, its extension added
    ("plot", str, "png", "plot.png", b"\x89PNG"),
    ("plot.", str, "png", "plot.png", b"\x89PNG"),
    # a path given as bytes is read as the text path it names
    ("plot.PDF", os.fsencode, "png", "plot.PDF", b"%PDF"),
    ("plot", os.fsencode, "svg", "plot.svg", b"<?xml"),
    # an extension decides, whatever the default
    ("plot.png", os.fsencode, "figure", "plot.png", b"\x89PNG"),
    ("plot.png", str, "figure", "plot.png", b"\x89PNG"),
])
def test_figure_format_follows_the_path_and_only_the_figure_is_left(tmp_path, name, as_path, default, written,
                                                                    signature):
    fig, ax = plt.subplots(figsize=(2, 1))
    ax.plot([0, 1], [1, 0])
    with matplotlib.rc_context({"savefig.format": default}):
        save_data(fig, "", "figure", as_path(tmp_path / name))
    plt.close(fig)
    assert os.listdir(tmp_path) == [written]
    assert (tmp_path / written).read_bytes().startswith(signature)


def test_figure_into_a_file_object_and_a_failed_figure_leaves_nothing(tmp_path):
    fig, ax = plt.subplots(figsize=(2, 1))
    buffer = io.BytesIO()
    save_data(fig, "", "figure", buffer)
    assert buffer.getvalue().startswith(b"\x89PNG")
    with pytest.raises(ValueError, match="not supported"):
        save_data(fig, "", "figure", str(tmp_path / "plot.nosuchformat"))
    plt.close(fig)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name, default, shown, form", [
    ("plot.xyz", "png", "xyz", "text"),
    ("plot.XYZ", "png", "xyz", "text"),
    ("plot.tar.gz", "png", "gz", "text"),
    ("plot.png ", "png", "png ", "text"),
    ("plot.partial", "png", "partial", "text"),  # the caller's own extension, not the hidden file's
    ("plot", "xyz", "xyz", "text"),  # the default format, whose extension is added
    # the library's own method name is no format either
    ("plot.figure", "png", "figure", "text"),
    ("plot.FIGURE", "png", "figure", "text"),
    ("plot", "figure", "figure", "text"),
    ("plot", "FIGURE", "figure", "text"),
    # a path given as bytes is read as its text; a file object has the default format alone
    ("plot.xyz", "png", "xyz", "bytes"),
    ("plot.figure", "png", "figure", "bytes"),
    ("plot", "figure", "figure", "bytes"),
    (None, "figure", "figure", "file object"),
    (None, "FIGURE", "figure", "file object"),
])
def test_figure_in_a_format_the_plotting_library_lacks_names_the_callers_format(tmp_path, name, default, shown,
                                                                                 form):
    fig, ax = plt.subplots(figsize=(2, 1))
    buffer = io.BytesIO()
    if name is not None:
        earlier = tmp_path / name
        earlier.write_bytes(b"the earlier file")
    target = {"text": str, "bytes": os.fsencode, "file object": lambda path: buffer}[form](tmp_path / str(name))
    with matplotlib.rc_context({"savefig.format": default}), pytest.raises(ValueError) as failure:
        save_data(fig, "", "figure", target)
    plt.close(fig)
    assert str(failure.value).startswith(f"Format {shown!r} is not supported (supported formats: ")
    assert buffer.getvalue() == b""
    if name is not None:
        assert os.listdir(tmp_path) == [name] and earlier.read_bytes() == b"the earlier file"
    else:
        assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("leftover", ["link", "file"])
def test_figure_never_writes_through_what_lies_at_a_hidden_name(tmp_path, leftover):
    folder, outside = tmp_path / "plots", tmp_path / "outside.png"
    folder.mkdir()
    hidden = folder / ".plot.png.partial"
    if leftover == "link":
        hidden.symlink_to(outside)  # a link whose target does not exist yet
    else:
        hidden.write_bytes(b"cut short")
    fig, ax = plt.subplots(figsize=(2, 1))
    save_data(fig, "", "figure", str(folder / "plot.png"))
    plt.close(fig)
    assert not outside.exists()
    assert sorted(os.listdir(folder)) == [".plot.png.partial", "plot.png"]
    assert (folder / "plot.png").read_bytes().startswith(b"\x89PNG")


@pytest.fixture(scope="module")
def booster():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 3))
    y = x[:, 0] + rng.normal(scale=0.1, size=200)
    return lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 4}, lgb.Dataset(x, y),
                     num_boost_round=5)


@pytest.mark.parametrize("ni, trees", [(None, 5), (-1, 5), (0, 5), (2, 2)])
def test_lightgbm_booster(tmp_path, booster, ni, trees):
    path = tmp_path / "model.txt"
    if ni is None:
        save_data(booster, "booster", "lightgbm", str(path))
    else:
        save_data(booster, "booster", "lightgbm", str(path), ni)
    reloaded = lgb.Booster(model_file=str(path))
    assert reloaded.num_trees() == trees
    x = np.random.default_rng(1).normal(size=(10, 3))
    np.testing.assert_allclose(reloaded.predict(x), booster.predict(x, num_iteration=trees))


class FakePlan:
    def __init__(self):
        self.calls = []

    def save_to_file(self, path):
        self.calls.append(path)
        with open(path, "w") as f:
            f.write("plan")


def test_qev_plan(tmp_path):
    plan = FakePlan()
    path = str(tmp_path / "plan.bin")
    save_data(plan, "qev plan", "qev", path, ni=7)
    # written through the hidden file's own descriptor, renamed onto its name once whole
    assert len(plan.calls) == 1 and plan.calls[0].startswith("/proc/self/fd/")
    assert open(path).read() == "plan" and os.listdir(tmp_path) == ["plan.bin"]


def test_copy_file_replace_and_into_folder(tmp_path):
    src = tmp_path / "a.txt"
    src.write_text("new")
    os.chmod(src, 0o640)
    dst = tmp_path / "b.txt"
    dst.write_text("old and longer")
    save_data(str(src), "", "copy", str(dst))
    assert dst.read_text() == "new" and (dst.stat().st_mode & 0o777) == 0o640
    folder = tmp_path / "folder"
    folder.mkdir()
    save_data(str(src), "", "copy", str(folder))
    assert (folder / "a.txt").read_text() == "new"


def test_copy_folder_creates_and_merges(tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "x.txt").write_text("x2")
    (src / "y.txt").write_text("y")
    dst = tmp_path / "deep" / "dst"
    save_data(str(src), "scripts", "copy", str(dst))
    assert (dst / "sub" / "x.txt").read_text() == "x2"
    (dst / "keep.txt").write_text("keep")
    (src / "y.txt").write_text("y2")
    save_data(src, "scripts", "copy", dst)
    assert (dst / "keep.txt").read_text() == "keep" and (dst / "y.txt").read_text() == "y2"


def test_copy_missing_source(tmp_path):
    with pytest.raises(FileNotFoundError):
        save_data(str(tmp_path / "nothing"), "", "copy", str(tmp_path / "t"))
    assert not (tmp_path / "t").exists()


@pytest.mark.parametrize("dtype", ["json", "copy", "bogus", None])
def test_none_data_does_nothing(tmp_path, capsys, dtype):
    assert save_data(None, "content", dtype, str(tmp_path / "x")) is None
    assert capsys.readouterr().out == "" and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("content, dtype, printed", [(3, "csv", "save 3\n"), ("", "JSON", "")])
def test_unknown_dtype_prints_then_raises(capsys, content, dtype, printed):
    with pytest.raises(ValueError, match="^only support copy, dataframe, figure, lightgbm, qev and json$"):
        save_data({"a": 1}, content, dtype, "x")
    assert capsys.readouterr().out == printed


def test_save_data_issues_and_task_runs(tmp_path, capsys):
    meta = tmp_path / "model" / "results" / "meta"
    meta.mkdir(parents=True)
    issues = {"20240101": {"BTC": ["DataInsufficientWarning: short"]}}
    runs = {"20240101": {"pid": 1, "duration": float("nan")}}
    rq.tools.save_data_issues_and_task_runs(tmp_path, pathlib.Path("model"), issues, runs)
    assert capsys.readouterr().out == "save data issues\nsave task runs\n"
    assert (meta / "data_issues.json").read_text() == json_text(issues)
    assert (meta / "task_runs.json").read_text() == json_text(runs)


@pytest.mark.parametrize("issues", [{}, None])
def test_save_without_issues_writes_task_runs_only(tmp_path, capsys, issues):
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    rq.tools.save_data_issues_and_task_runs(str(tmp_path), "m", issues, {"a": 1})
    assert capsys.readouterr().out == "save task runs\n"
    assert sorted(p.name for p in (tmp_path / "m" / "results" / "meta").iterdir()) == ["task_runs.json"]


def test_save_issues_goes_through_namespace(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(rq.tools, "save_data", lambda *args: calls.append(args))
    rq.tools.save_data_issues_and_task_runs("out", "m", {"x": 1}, None)
    assert calls == [({"x": 1}, "data issues", "json", "out/m/results/meta/data_issues.json"),
                     (None, "task runs", "json", "out/m/results/meta/task_runs.json")]


def test_missing_meta_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        rq.tools.save_data_issues_and_task_runs(str(tmp_path), "m", {"x": 1}, {})


def files_below(folder):
    folder = pathlib.Path(folder)
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


# A folder copy short of descriptors, failing part-way at each limit, leaves the target as it was,
# or nothing (its parents neither) where there was nothing; its error names the source and the
# target, and no hidden name.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime needs descriptors of its own to check memory")
@pytest.mark.parametrize("onto", ["nothing", "an earlier folder"])
def test_a_folder_copy_cut_short_leaves_the_target_as_it_was(tmp_path, onto):
    source = tmp_path / "source"
    deeper = source
    for depth in range(12):
        deeper = deeper / f"n{depth}"
        for k in range(3):
            (deeper / f"w{k}").mkdir(parents=True)
            (deeper / f"w{k}" / "f.txt").write_text(f"{depth} {k}")
    targets = {limit: tmp_path / f"new-{limit}" / "deeper" / "copy" for limit in range(6, 26, 3)}
    for target in targets.values():
        if onto == "an earlier folder":
            (target / "n0").mkdir(parents=True)
            (target / "n0" / "earlier.txt").write_text("earlier")
    before = {limit: files_below(target) if target.exists() else None for limit, target in targets.items()}
    failures = under_limits('rq.tools.save_data(source, "", "copy", target)', source, targets)
    assert any(failures), "no copy ran out of descriptors"
    for (limit, target), error in zip(targets.items(), failures):
        if error is None:
            assert files_below(target) == {**(before[limit] or {}), **files_below(source)}, limit
        elif before[limit] is None:
            assert not target.parents[1].exists(), (limit, error)
        else:
            assert files_below(target) == before[limit] and sorted(os.listdir(target)) == ["n0"], (limit, error)
        if error is not None:
            assert error["errno"] == 24 and ".partial" not in error["text"] and "/." not in error["text"], error
            assert f"'{source}" in error["text"] and f"-> '{target}" in error["text"], error


# A folder copy into a folder that exists is staged inside it, on its own file system: it needs no
# right to write the folder above it, as copying into it never did.
def test_a_folder_copy_merges_into_a_folder_whose_parent_is_read_only(tmp_path):
    from support.archive_child import AS_ORDINARY_USER, child_env
    source, locked = tmp_path / "src", tmp_path / "locked"
    (source / "sub").mkdir(parents=True)
    (source / "sub" / "f.txt").write_text("new")
    (locked / "target").mkdir(parents=True)
    (locked / "target" / "earlier.txt").write_text("earlier")
    locked.chmod(0o555)
    try:
        done = subprocess.run([*AS_ORDINARY_USER, sys.executable, "-c",
                               "import sys, ravelquist._ext as rq; rq.tools.save_data(sys.argv[1], '', 'copy', sys.argv[2])",
                               str(source), str(locked / "target")],
                              capture_output=True, text=True, timeout=120, env=child_env())
    finally:
        locked.chmod(0o755)
    assert done.returncode == 0, done.stderr
    assert files_below(locked / "target") == {"earlier.txt": b"earlier", "sub/f.txt": b"new"}
    assert sorted(os.listdir(locked)) == ["target"]
