"""A check and its use are one walk: a write is judged on the folder it holds and then writes
through, never on a path walked again. In a team folder (2775, not sticky), a colleague (the C
planter run through setpriv, or `ln` as that user) may rename anything root made
there; whatever the colleague swaps or links meanwhile, root's private folder receives nothing.
Root writes in this process, as CI runs the tests; the colleague's side is C or coreutils, so
the cases run wherever root runs them.

Also: a refusal names the caller's path, never a descriptor's /proc name, and a plan's save,
whose writer takes only a path, fails clearly where /proc is not the kernel's, leaving the
earlier file as it was."""
import collections
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pandas as pd
import pytest

import ravelquist._ext as rq
from support.archive_child import PACKAGE_PATH
from support.users import TEAM, label
from test_planted_links import PLANTER, folder, snapshot

ROOT = pathlib.Path(__file__).resolve().parents[1]
SUPPORT = pathlib.Path(__file__).parent / "support"
RACE_SECONDS = 1.5



class Plan:
    """An expression plan as the engine writes one: to the path it is given."""

    def save_to_file(self, path):
        with open(path, "w") as f:
            f.write("the plan\n")


def table():
    index = pd.MultiIndex.from_arrays([[1, 2, 3], ["A", "A", "A"]], names=["ts", "symbol"])
    return pd.DataFrame({"f|x|": [1.0, 2.0, 4.0]}, index=index)


@pytest.fixture
def base():
    """A fresh folder every user may reach: root's `vault` (0700) with a results folder `run`, and
    the team folder `team` (2775, root's, the colleague's group)."""
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="walks-", dir="/tmp")))
    try:
        top.chmod(0o755)
        vault = folder(top / "vault", 0o700)
        (vault / "run" / "results" / "meta").mkdir(parents=True)
        (vault / "dir").mkdir()
        yield top, vault, folder(top / "team", 0o2775, 0, TEAM)
    finally:
        shutil.rmtree(top)


@pytest.fixture
def planter(base):
    binary = base[0] / "race_planter"
    compiler = shutil.which("cc") or shutil.which("gcc")
    subprocess.run([compiler, "-O2", "-o", str(binary), str(SUPPORT / "race_planter.c")], check=True)
    return binary


def colleagues_link(link, leads_to):
    os.symlink(leads_to, link)
    os.lchown(link, PLANTER, PLANTER)


def as_member(uid):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", f"--groups={TEAM}", "--"]


def swapping(planter, folder_path, link):
    """The colleague swapping `folder_path` with `link` (its own) over and over."""
    return subprocess.Popen([*as_member(PLANTER), str(planter), str(RACE_SECONDS + 30), "exchange", str(folder_path),
                             str(link)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")


def write_for_a_while(write, failures=(ValueError, OSError)):
    """Calls `write` for RACE_SECONDS: how often it wrote, and how each failure was typed."""
    outcomes = collections.Counter()
    end = time.monotonic() + RACE_SECONDS
    while time.monotonic() < end:
        try:
            write()
            outcomes["written"] += 1
        except failures as e:  # refused or changed meanwhile: the vault is what counts
            outcomes[type(e).__name__] += 1
    return outcomes


def stop(racer):
    racer.terminate()
    done, errors = racer.communicate(timeout=30)
    assert racer.returncode == 0 and "exchanged 0 " not in done, (done, errors)


MODEL_WRITES = {
    "run records": lambda out: rq.tools.save_data_issues_and_task_runs(out, "m", {"x": 1}, {"a": 1}),
    "feature comparison": lambda out: rq.feature.validate_and_save_features(out, "m", table(), table(), Plan()),
}


def team_model(team, vault):
    """Root's model folder `m` in the team folder, with its `results`, and beside it the
    colleague's link to root's private results folder."""
    model = folder(team / "m", 0o2775, 0, TEAM)
    (model / "results" / "meta").mkdir(parents=True)
    colleagues_link(model / "results.alt", vault / "run" / "results")
    return model


@pytest.mark.root
def test_a_model_folder_swapped_in_a_loop_for_a_colleagues_link_gives_root_private_folder_nothing(base, planter,
                                                                                                  capsys):
    """The model's `results` swapped in a loop with the colleague's link to root's private results
    folder, beside the run records: each write lands in the folder it checked."""
    top, vault, team = base
    model = team_model(team, vault)
    before = snapshot(vault)
    racer = swapping(planter, model / "results", model / "results.alt")
    try:
        outcomes = write_for_a_while(lambda: MODEL_WRITES["run records"](str(team)))
    finally:
        stop(racer)
    assert snapshot(vault) == before, outcomes
    assert outcomes["written"] > 0, outcomes


@pytest.mark.root
@pytest.mark.parametrize("kind", MODEL_WRITES)
def test_a_model_folder_swapped_between_its_check_and_its_write_gives_root_private_folder_nothing(
        base, monkeypatch, kind, capsys):
    """The same swap, made once between the call's check of its paths and its first write (as the
    call hands the write to the namespace's writer): the write is refused, nothing is written."""
    top, vault, team = base
    model = team_model(team, vault)
    save_data = rq.tools.save_data

    def swapped_first(*args):
        if not (model / "results.gone").exists():
            os.rename(model / "results", model / "results.gone")
            os.rename(model / "results.alt", model / "results")
        return save_data(*args)

    monkeypatch.setattr(rq.tools, "save_data", swapped_first)
    before = snapshot(vault)
    with pytest.raises((ValueError, PermissionError)):
        MODEL_WRITES[kind](str(team))
    assert snapshot(vault) == before


@pytest.mark.root
def test_a_demo_folder_swapped_for_a_colleagues_link_once_made_gives_root_private_folder_nothing(base,
                                                                                                 monkeypatch):
    """--out a team folder: right after the demo makes `output`, the colleague puts a link to
    root's folder in its place. The folder made is the folder marked, or the demo stops."""
    sys.path.insert(0, str(ROOT / "examples"))
    import demo

    top, vault, team = base
    colleagues_link(team / "output.alt", vault / "dir")
    make_folder = os.mkdir

    def swapped_once_made(path, *args, **kwargs):
        make_folder(path, *args, **kwargs)
        if os.path.basename(path) == "output" and not (team / "output.gone").exists():
            os.rename(team / "output", team / "output.gone")
            os.rename(team / "output.alt", team / "output")

    monkeypatch.setattr(os, "mkdir", swapped_once_made)
    before = snapshot(vault)
    with pytest.raises(OSError):
        demo.prepare_folders(str(team))
    assert snapshot(vault) == before


@pytest.mark.root
def test_the_generators_meta_info_at_a_colleagues_link_is_refused(base):
    sys.path.insert(0, str(ROOT / "tools"))
    import make_market_data

    top, vault, team = base
    colleagues_link(team / "meta_info", vault / "dir")
    before = snapshot(vault)
    with pytest.raises(PermissionError) as refused:
        make_market_data.make_market_data(str(team), symbols=2, days=1)
    assert refused.value.filename == str(team / "meta_info")
    assert f"is a link owned by {label(PLANTER)} in '{team}'" in str(refused.value)
    assert snapshot(vault) == before


def test_a_refusal_names_the_callers_folder_never_a_descriptors_proc_name(tmp_path):
    """The model folder given by its descriptor's /proc name, its results a link out of it: the
    refusal names where the walk found both."""
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    (elsewhere / "meta").mkdir(parents=True)
    (out / "m").mkdir(parents=True)
    (out / "m" / "results").symlink_to(elsewhere)
    held = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with pytest.raises(ValueError, match="leads outside") as refused:
            rq.tools.save_data_issues_and_task_runs(f"/proc/self/fd/{held}", "m", {"x": 1}, {"a": 1})
    finally:
        os.close(held)
    assert "/proc/self/fd" not in str(refused.value)
    assert f"'{out / 'm'}'" in str(refused.value)
    assert not (elsewhere / "meta" / "data_issues.json").exists()


# A child in a mount namespace of its own saves a plan over an earlier file with a tmpfs over
# /proc, then with a plain self/fd folder in that tmpfs.
WITHOUT_PROC = textwrap.dedent("""
    import json, os, subprocess, sys
    subprocess.run(["mount", "-t", "tmpfs", "none", "/proc"], check=True)
    import ravelquist._ext as rq

    class Plan:
        def save_to_file(self, path):
            with open(path, "w") as f:
                f.write("the new plan\\n")

    for plain_folder in (False, True):
        if plain_folder:
            os.makedirs("/proc/self/fd")
        try:
            rq.tools.save_data(Plan(), "", "qev", sys.argv[1])
            print(json.dumps(None))
        except OSError as e:
            print(json.dumps([type(e).__name__, e.filename, str(e)]))
""")


@pytest.mark.root
@pytest.mark.skipif(shutil.which("unshare") is None, reason="a mount namespace needs unshare")
def test_a_plans_save_without_proc_fails_clearly_and_keeps_the_earlier_file(tmp_path):
    path = tmp_path / "plan.bin"
    path.write_bytes(b"the earlier plan\n")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"namespaces refused here: {probe.stderr.decode().strip()}")
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", WITHOUT_PROC, str(path)],
                          capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONPATH": PACKAGE_PATH})
    assert done.returncode == 0, done.stderr
    for line in done.stdout.splitlines()[-2:]:  # nothing at /proc, then a plain self/fd folder
        error = json.loads(line)
        assert error is not None and error[1] == str(path), error
        assert "/proc is missing" in error[2] and "/proc/self/fd" not in error[2], error
    assert path.read_bytes() == b"the earlier plan\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plan.bin"]
