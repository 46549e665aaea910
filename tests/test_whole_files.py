"""Every file the library writes is written whole or not at all: under a hidden name beside its
own, renamed onto it once whole. A write that fails part-way (writes past a file-size limit
fail with EFBIG, as on a full disk they fail with ENOSPC) leaves the earlier file as it was and
no hidden file; a write that succeeds gives the bytes and permission bits it always gave."""
import errno
import io
import json
import os
import pathlib
import signal
import stat
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import lightgbm as lgb  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import ravelquist._ext as rq  # noqa: E402
from support.results_folder import make_results  # noqa: E402

TESTS_DIR = pathlib.Path(__file__).resolve().parent
LIMIT = 10_000  # bytes a child may write into one file: each new file is longer
EARLIER = b"the earlier file, whole\n"
BIG = 100_000

# Writes one file as the library's writers do, in a process whose writes past LIMIT bytes fail;
# prints the error the write raised.
CHILD = """
import json, os, resource, signal, sys
sys.path.insert(0, {tests!r})
import matplotlib
matplotlib.use("Agg")
import lightgbm as lgb
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import ravelquist._ext as rq
from support import long_table as synth

kind, target, source = sys.argv[1:4]
save_data = rq.tools.save_data
rng = np.random.default_rng(0)
values = {{"values": rng.normal(size=5000).tolist()}}


class Plan:
    '''A feature plan as the engine writes one: its own JSON to the path it is given.'''

    def save_to_file(self, path):
        with open(path, "w") as f:
            json.dump(values, f)


def booster():
    x = rng.normal(size=(2000, 5))
    return lgb.train({{"objective": "regression", "verbose": -1, "num_threads": 1}},
                     lgb.Dataset(x, x[:, 0] + rng.normal(size=2000)), num_boost_round=20)


def figure():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.scatter(rng.normal(size=3000), rng.normal(size=3000), s=1)
    return fig


def table():
    index = pd.MultiIndex.from_arrays([[1, 2, 3], ["A", "A", "A"]], names=["ts", "symbol"])
    return pd.DataFrame({{"f|x|": [1.0, 2.0, 4.0]}}, index=index)


def job():
    if kind.startswith("copy"):
        return lambda: save_data(source, "", "copy", target)
    if kind == "dataframe":
        frame = pd.DataFrame({{"x": rng.normal(size=5000)}})
        return lambda: save_data(frame, "", "dataframe", target)
    if kind == "figure":
        fig = figure()
        return lambda: save_data(fig, "", "figure", target)
    if kind == "lightgbm":
        model = booster()
        return lambda: save_data(model, "", "lightgbm", target)
    if kind == "qev":
        return lambda: save_data(Plan(), "", "qev", target)
    if kind == "json":
        return lambda: save_data(values, "", "json", target)
    if kind == "feature plan":
        return lambda: rq.feature.validate_and_save_features(target, "m", table(), table(), Plan())
    if kind == "dump":
        rq.tools.Constants.DATES = list(synth.DATES)
        long_table, params = synth.make_long_table(n_ts=300), synth.model_params(None, num_iterations=[2])
        return lambda: rq.model.run_model(target, "m", True, long_table, params)
    if kind == "archive":
        return lambda: rq.model.load_and_save_model_info(source, output_dir=target)
    raise ValueError(kind)


write = job()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    write()
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, getattr(e, "errno", None), str(e)]))
"""


def write_in_child(kind, target, source=""):
    """The error the write of `kind` raised in a child whose file writes stop at LIMIT bytes."""
    done = subprocess.run([sys.executable, "-c", CHILD.format(tests=str(TESTS_DIR), limit=LIMIT), kind,
                           str(target), str(source)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*"))


def earlier_file(path, data=EARLIER):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def one_file(name):
    """A kind written to tmp/out/<name> over an earlier file: (target, source, watched files)."""
    def prepare(tmp_path):
        target = earlier_file(tmp_path / "out" / name)
        return target, "", [target]
    return prepare


def copy_of_a_file(tmp_path):
    source = earlier_file(tmp_path / "model.txt", os.urandom(BIG))
    target = earlier_file(tmp_path / "out" / "model.txt")
    return target, source, [target]


def copy_of_a_folder(tmp_path):
    source = tmp_path / "scripts"
    earlier_file(source / "run.py", b"print('new')\n")
    earlier_file(source / "conf" / "data.bin", os.urandom(BIG))
    target = tmp_path / "out" / "scripts"
    watched = [earlier_file(target / "run.py"), earlier_file(target / "conf" / "data.bin")]
    return target, source, watched[1:]  # run.py, short enough, may be replaced whole


def feature_plan(tmp_path):
    meta = tmp_path / "out" / "m" / "results" / "meta"
    earlier_file(meta / "feature_comparison.json")  # short enough: may be replaced whole
    return tmp_path / "out", "", [earlier_file(meta / "feature_plan.json")]


def dump(tmp_path):
    model = tmp_path / "out" / "m"
    (model / "results" / "meta").mkdir(parents=True)
    return tmp_path / "out", "", [earlier_file(model / "dump" / "full_features.feather")]


def archive(tmp_path):
    """An archive made again, after the source's figure and feature plan grew past the limit. The
    copy is staged whole before anything in the target changes, so every file of the earlier
    archive stays as it was."""
    source = make_results(tmp_path / "model", horizons=(60,), symbols=("A",), counts=(100,), signals=(0,))
    target = tmp_path / "out"
    rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    grown = ["results/ret-60/overall/plots/metric_over_iterations.png", "results/meta/feature_plan.json"]
    for name in grown:
        (source / name).write_bytes((source / name).read_bytes() + b" " * BIG)
    failed = target / grown[1]  # the meta files are copied before the figures
    return target, source, [failed] + [p for p in target.rglob("*") if p.is_file() and p != failed]


FAILING = {
    "copy file": copy_of_a_file,
    "copy folder": copy_of_a_folder,
    "dataframe": one_file("full_features.feather"),
    "figure": one_file("plot.png"),
    "lightgbm": one_file("model.txt"),
    "qev": one_file("feature_plan.json"),
    "json": one_file("stats.json"),
    "feature plan": feature_plan,
    "dump": dump,
    "archive": archive,
}


@pytest.mark.parametrize("kind", FAILING)
def test_a_write_failing_part_way_leaves_the_earlier_file_as_it_was(tmp_path, kind):
    target, source, watched = FAILING[kind](tmp_path)
    folder = tmp_path / "out"
    before = {path: path.read_bytes() for path in watched}
    listed = files_under(folder)
    error = write_in_child(kind, target, source)
    assert error is not None, "the write did not fail"  # it failed part-way, not before writing
    # the error names the file it failed on, never its hidden name: the system's, as a copy's
    # names its target
    failed = str(watched[0])
    assert error[:2] == ["OSError", 27] and error[2].endswith(f"{failed!r}")
    assert error[2].startswith("[Errno 27] File too large: ")
    for path, data in before.items():
        assert path.read_bytes() == data, path
    assert files_under(folder) == listed  # no hidden file left
    if kind == "archive":  # the earlier archive is whole
        rq.model.load_and_save_model_info(str(target), output_dir=str(tmp_path / "later"))


def test_a_failed_copy_names_its_source_and_target(tmp_path):
    target, source, _ = copy_of_a_file(tmp_path)
    assert write_in_child("copy file", target, source)[:2] == ["OSError", 27]  # EFBIG, as the host's copy


class FailingPlan:
    """A feature plan whose writer fails with the error `fail` makes of the path it is given."""

    def __init__(self, fail):
        self.fail = fail
        self.given = None

    def save_to_file(self, path):
        self.given = path
        raise self.fail(path)


@pytest.mark.parametrize("fail, text, renamed", [
    # a full disk: the host's writers name no file
    (lambda path: OSError(errno.ENOSPC, "No space left on device"), "[Errno 28] No space left on device: '{target}'",
     True),
    (lambda path: PermissionError(errno.EACCES, "Permission denied", path), "[Errno 13] Permission denied: '{target}'",
     True),
    (lambda path: RuntimeError(f"cannot write {path} now"), "cannot write {target} now", True),
    # an error about another file, or about none, is the writer's own
    (lambda path: OSError(errno.EIO, "I/O error", "/elsewhere"), "[Errno 5] I/O error: '/elsewhere'", False),
    (lambda path: ValueError("bad value"), "bad value", False),
], ids=["full disk", "hidden name", "hidden name in text", "another file", "no file"])
def test_a_failed_write_names_its_file_never_its_hidden_one(tmp_path, fail, text, renamed):
    target = earlier_file(tmp_path / "out" / "plan.json")
    plan = FailingPlan(fail)
    with pytest.raises(Exception) as failure:
        rq.tools.save_data(plan, "", "qev", str(target))
    own = fail(plan.given)  # the writer's own error, about the hidden file it was given
    error = failure.value
    assert type(error) is type(own) and getattr(error, "errno", None) == getattr(own, "errno", None)
    assert str(error) == text.format(target=target)
    # raised again from the writer's own error, which it keeps as its cause
    assert (type(error.__cause__), str(error.__cause__)) == ((type(own), str(own)) if renamed else (type(None), "None"))
    assert target.read_bytes() == EARLIER and os.listdir(target.parent) == ["plan.json"]


# ---- a write that succeeds gives what it always gave ---------------------------------------------

class Plan:
    def save_to_file(self, path):
        with open(path, "w") as f:
            json.dump({"nodes": [1, 2, 3]}, f)


@pytest.fixture(scope="module")
def written_kinds():
    """Per kind: the object, save_data's kind, its file name, and the object's own writer."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 3))
    booster = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 4, "num_threads": 1},
                        lgb.Dataset(x, x[:, 0]), num_boost_round=3)
    fig, ax = plt.subplots(figsize=(2, 1))
    ax.plot([0, 1], [1, 0])
    frame = pd.DataFrame({"a|x": np.arange(5.0), "s": list("abcde")})
    value = {"b": [1.5, float("nan")], "a": None}

    def json_writer(path):
        with open(path, "w") as f:
            json.dump(value, f, indent=4)

    yield {
        "dataframe": (frame, "full_features.feather", frame.to_feather),
        "figure": (fig, "plot.png", lambda p: fig.savefig(p, dpi=300, bbox_inches="tight", format="png")),
        "lightgbm": (booster, "model.txt", lambda p: booster.save_model(p, num_iteration=-1)),
        "qev": (Plan(), "feature_plan.json", Plan().save_to_file),
        "json": (value, "stats.json", json_writer),
    }
    plt.close(fig)


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("earlier_mode", [None, 0o600, 0o664], ids=["new", "private", "shared"])
@pytest.mark.parametrize("kind", ["dataframe", "figure", "lightgbm", "qev", "json"])
def test_a_whole_write_gives_the_writers_bytes_and_the_bits_an_open_gives(tmp_path, written_kinds, kind,
                                                                         earlier_mode):
    data, name, own_writer = written_kinds[kind]
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / name
    if earlier_mode is not None:
        earlier_file(target, b"x" * BIG)  # longer than the new file
        os.chmod(target, earlier_mode)
    rq.tools.save_data(data, "", kind, str(target))
    own_writer(str(tmp_path / name))
    assert target.read_bytes() == (tmp_path / name).read_bytes()
    assert os.listdir(folder) == [name]
    # a new file's bits as an open makes them, an earlier file's kept as writing it in place keeps them
    expected = 0o666 & ~umask() if earlier_mode is None else earlier_mode
    assert stat.S_IMODE(target.stat().st_mode) == expected


def test_a_whole_write_into_a_file_object_or_a_bytes_path_is_as_before(tmp_path, written_kinds):
    frame = written_kinds["dataframe"][0]
    buffer = io.BytesIO()
    rq.tools.save_data(frame, "", "dataframe", buffer)
    pd.testing.assert_frame_equal(pd.read_feather(io.BytesIO(buffer.getvalue())), frame)
    rq.tools.save_data({"a": 1}, "", "json", os.fsencode(tmp_path / "x.json"))
    assert (tmp_path / "x.json").read_text() == '{\n    "a": 1\n}' and os.listdir(tmp_path) == ["x.json"]


PAST_NS = 1_500_000_000_123_456_789


@pytest.mark.parametrize("what", ["file", "folder"])
def test_a_copy_is_a_new_file_with_its_sources_bits(tmp_path, what):
    """A copy replaces the target by a new file: a hard link to the earlier one keeps the earlier
    bytes. A folder copy keeps its files' times too; a file copy, as the host's, does not."""
    source = earlier_file(tmp_path / "src" / "run.py", b"print('new')\n")
    os.chmod(source, 0o750)
    os.utime(source, ns=(PAST_NS, PAST_NS))
    target = earlier_file(tmp_path / "out" / "run.py", b"the earlier script, longer than the new\n")
    os.chmod(target, 0o600)
    os.link(target, tmp_path / "kept.py")
    rq.tools.save_data(str(source if what == "file" else source.parent), "", "copy",
                       str(target if what == "file" else target.parent))
    assert target.read_bytes() == b"print('new')\n" and os.listdir(target.parent) == ["run.py"]
    assert (tmp_path / "kept.py").read_bytes() == b"the earlier script, longer than the new\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o750
    assert (target.stat().st_mtime_ns == PAST_NS) == (what == "folder")


def test_a_file_copy_into_a_folder_and_onto_its_own_file(tmp_path):
    source = earlier_file(tmp_path / "src" / "run.py", b"print('new')\n")
    folder = tmp_path / "out"
    folder.mkdir()
    rq.tools.save_data(str(source), "", "copy", str(folder))
    assert (folder / "run.py").read_bytes() == b"print('new')\n" and os.listdir(folder) == ["run.py"]
    os.link(source, tmp_path / "linked.py")
    with pytest.raises(FileExistsError, match="the target is the source's own file") as failure:
        rq.tools.save_data(str(source), "", "copy", str(tmp_path / "linked.py"))
    assert (failure.value.filename, failure.value.filename2) == (str(source), str(tmp_path / "linked.py"))
    assert source.read_bytes() == b"print('new')\n"


@pytest.mark.parametrize("what", ["file", "folder"])
def test_a_copy_never_writes_through_what_lies_at_a_hidden_name(tmp_path, what):
    source = earlier_file(tmp_path / "src" / "run.py", b"print('new')\n")
    target, outside = tmp_path / "out" / "run.py", tmp_path / "outside.py"
    target.parent.mkdir()
    (target.parent / ".run.py.partial").symlink_to(outside)
    rq.tools.save_data(str(source if what == "file" else source.parent), "", "copy",
                       str(target if what == "file" else target.parent))
    assert not outside.exists() and sorted(os.listdir(target.parent)) == [".run.py.partial", "run.py"]
    assert target.read_bytes() == b"print('new')\n"


# The library's own hidden names are left out; a user's file of a like name is the user's.
LEFT_OUT = [".run.py.Ab3dEf6hIj9L.partial", "." + "r" * 200 + "~0123456789abcdef.Ab3dEf6hIj9L.partial",
            ".archive-staging-0.partial"]
USERS_OWN = [".my-notes.partial", ".run.py.partial", ".run.py.short.partial", ".a.b.Ab3dEf6hIj9-.partial"]


@pytest.mark.parametrize("how", ["folder copy", "archive"])
def test_a_copy_leaves_out_only_the_librarys_own_hidden_names(tmp_path, how):
    model = make_results(tmp_path / "m", horizons=(300,))
    source = model / "scripts"
    for name in LEFT_OUT + USERS_OWN:
        earlier_file(source / name, b"cut short\n" if name in LEFT_OUT else b"notes\n")
    if how == "folder copy":
        rq.tools.save_data(str(source), "", "copy", str(tmp_path / "out"))
        copied = tmp_path / "out"
    else:
        rq.model.load_and_save_model_info(str(model), output_dir=str(tmp_path / "out"))
        copied = tmp_path / "out" / "scripts"
    names = set(os.listdir(copied))
    assert set(USERS_OWN) <= names and not names & set(LEFT_OUT), names
    assert all((copied / name).read_bytes() == b"notes\n" for name in USERS_OWN)




# ---- names up to the file system's limit, and a killed write's leftover ---------------------------

NAME_MAX = 255  # bytes in a file name the file systems here take


def longest(name):
    return "x" * (NAME_MAX - len(name)) + name


@pytest.mark.parametrize("kind", ["dataframe", "figure", "lightgbm", "qev", "json", "copy file", "copy folder"])
def test_every_writer_writes_a_name_as_long_as_the_file_system_takes(tmp_path, written_kinds, kind):
    folder = tmp_path / "out"
    if kind.startswith("copy"):
        source = earlier_file(tmp_path / "src" / longest("run.py"), b"print('new')\n")
        folder.mkdir()
        target = folder / source.name
        rq.tools.save_data(str(source if kind == "copy file" else source.parent), "", "copy",
                           str(target if kind == "copy file" else folder))
        assert target.read_bytes() == source.read_bytes()
    else:
        data, name, own_writer = written_kinds[kind]
        target = earlier_file(folder / longest(name))
        rq.tools.save_data(data, "", kind, str(target))
        own_writer(str(tmp_path / name))
        assert target.read_bytes() == (tmp_path / name).read_bytes()
    assert os.listdir(folder) == [target.name]


def test_an_archive_copies_a_script_whose_name_is_as_long_as_the_file_system_takes(tmp_path):
    source = make_results(tmp_path / "model", horizons=(60,), symbols=("A",), counts=(100,), signals=(0,))
    script = earlier_file(source / "scripts" / longest("run.py"), b"print('long')\n")
    target = tmp_path / "out"
    for _ in range(2):  # a new archive, then one onto it
        rq.model.load_and_save_model_info(str(source), output_dir=str(target))
        assert (target / "scripts" / script.name).read_bytes() == b"print('long')\n"
        assert sorted(os.listdir(target)) == ["results", "scripts"]


KILLED_WRITE = """
import os, signal, sys
import ravelquist._ext as rq


class Plan:
    def save_to_file(self, path):
        with open(path, "w") as f:
            f.write("cut short")
        os.kill(os.getpid(), signal.SIGKILL)


rq.tools.save_data(Plan(), "", "qev", sys.argv[1])
"""


@pytest.mark.parametrize("name", ["plan.json", longest("plan.json")], ids=["short", "longest"])
def test_a_killed_writes_leftover_is_passed_over_by_the_next_write_of_its_name(tmp_path, name):
    target = earlier_file(tmp_path / "out" / name)
    done = subprocess.run([sys.executable, "-c", KILLED_WRITE, str(target)], capture_output=True, timeout=300)
    assert done.returncode == -signal.SIGKILL, done.stderr
    leftover = set(os.listdir(target.parent)) - {name}
    assert len(leftover) == 1 and target.read_bytes() == EARLIER
    hidden = leftover.pop()
    assert hidden.startswith(".") and hidden.endswith(".partial") and len(hidden) <= NAME_MAX
    # No writer can tell a dead writer's hidden file from a live one's: it stays, seen by nothing.
    rq.tools.save_data({"a": 1}, "", "json", str(target))
    assert json.loads(target.read_text()) == {"a": 1}
    assert sorted(os.listdir(target.parent)) == sorted([name, hidden])


def test_an_archive_gives_every_file_its_sources_bits(tmp_path):
    source = make_results(tmp_path / "model", horizons=(60,), symbols=("A",), counts=(100,), signals=(0,))
    modes = {}
    for k, path in enumerate(sorted(p for p in source.rglob("*") if p.is_file())):
        modes[path.relative_to(source).as_posix()] = (0o600, 0o640, 0o644)[k % 3]
        os.chmod(path, modes[path.relative_to(source).as_posix()])
    target = tmp_path / "out"
    for _ in range(2):  # a new archive, then one onto it
        rq.model.load_and_save_model_info(str(source), output_dir=str(target))
        copied = {p.relative_to(target).as_posix(): stat.S_IMODE(p.stat().st_mode)
                  for p in target.rglob("*") if p.is_file()}
        assert copied == modes
