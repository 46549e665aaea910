"""Every `ModelInfo` saver copies one run whole or refuses. A `ModelInfo` whose folder was written
again since its load is refused, whatever part was written; a saver stopped part-way (killed, or
Ctrl-C) leaves its target as it was, whole with the new run, or refused by loads as unfinished
until the next archive; and an archive needs no /proc."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
from types import SimpleNamespace

import pytest

import ravelquist._ext as rq
from support.archive_child import child_env, files_of, move_shim, with_shim  # noqa: F401  (a fixture)
from support.results_folder import make_results
from support.users import need

STALE = "was written again since this ModelInfo loaded it, so a copy would mix two runs: load it again"
UNFINISHED = "is unfinished: an archive into it was stopped"


def loaded(folder):
    info = rq.model.ModelInfo(str(folder), None, None, None)
    info.load_all()
    return info


@pytest.fixture
def runs(tmp_path):
    """Two runs, told apart by every booster, figure and a meta file; the first archived into
    "archive"."""
    first = make_results(tmp_path / "first", horizons=(300,), run="first ")
    second = make_results(tmp_path / "second", horizons=(300,), run="second ")
    (second / "results/meta/task_runs.json").write_text('{"overall": {"total": 2.5}}')
    (second / "scripts/run.py").write_text("print('second')\n")
    target = tmp_path / "archive"
    rq.model.load_and_save_model_info(str(first), output_dir=str(target))
    return first, second, target


@pytest.mark.parametrize("rewrite", ["save_overall", "save_evaluated_symbols", "save_scripts", "save_meta"])
@pytest.mark.parametrize("save", ["save_all", "save_results"])
def test_a_model_info_is_refused_whatever_part_of_its_folder_was_written_again(tmp_path, runs, rewrite, save):
    first, second, target = runs
    folder = tmp_path / "m"
    rq.model.load_and_save_model_info(str(first), output_dir=str(folder))
    info = loaded(folder)
    getattr(loaded(second), rewrite)(str(folder))  # another writer's run, one part of it
    before = files_of(target)
    with pytest.raises(RuntimeError, match=re.escape(STALE)):
        getattr(info, save)(str(target))
    assert files_of(target) == before
    getattr(loaded(folder), save)(str(target))  # loaded again, it copies


# A user's own links inside the model folder, each with a file a rewrite through it replaces.
OWN_LINKS = {
    "results": ("results", "results/meta/task_runs.json"),
    "meta folder": ("results/meta", "results/meta/task_runs.json"),
    "meta file": ("results/meta/task_runs.json", "results/meta/task_runs.json"),
    "boosters": ("results/ret-300/overall/boosters", "results/ret-300/overall/boosters/raw_model.txt"),
    "scripts": ("scripts", "scripts/run.py"),
}


@pytest.mark.parametrize("linked, written", OWN_LINKS.values(), ids=OWN_LINKS.keys())
def test_a_model_folder_of_ones_own_links_copies_as_loaded_and_is_refused_once_written_again(tmp_path, runs,
                                                                                            linked, written):
    first = runs[0]
    folder = tmp_path / "m"
    shutil.copytree(first, folder)
    real = tmp_path / "elsewhere"
    shutil.move(folder / linked, real)
    os.symlink(real, folder / linked)
    loaded(folder).save_all(str(tmp_path / "copy"))  # the state a load keeps is the one a save finds
    info = loaded(folder)
    shutil.copy(folder / written, tmp_path / "again")
    os.replace(tmp_path / "again", folder / written)  # written again, through the link
    with pytest.raises(RuntimeError, match=re.escape(STALE)):
        info.save_all(str(tmp_path / "other"))


SAVE_RESULTS = """
import signal, sys
import ravelquist._ext as rq

signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever this child inherited
info = rq.model.ModelInfo(sys.argv[1], None, None, None)
info.load_all()
try:
    info.save_results(sys.argv[2])
except KeyboardInterrupt:
    sys.exit(130)
"""


def save_results_in_child(source, target, env):
    return subprocess.run([sys.executable, "-c", SAVE_RESULTS, str(source), str(target)], capture_output=True,
                          text=True, timeout=120, env=child_env(env))


def as_loaded(target, later):
    """What a copy of `target` loads, by file; None when loads refuse it as unfinished."""
    try:
        rq.model.load_and_save_model_info(str(target), output_dir=str(later))
    except FileNotFoundError as e:
        assert UNFINISHED in str(e)
        return None
    return files_of(later)


@pytest.fixture(scope="module")
def probed(tmp_path_factory, move_shim):
    """Two runs, the first archived, and what a whole save_results of the second onto a copy of
    that archive does: the number of files it lands in the target, and what loads read before
    and after it."""
    tmp = tmp_path_factory.mktemp("probed")
    first = make_results(tmp / "first", horizons=(300,), run="first ")
    second = make_results(tmp / "second", horizons=(300,), run="second ")
    (second / "results/meta/task_runs.json").write_text('{"overall": {"total": 2.5}}')
    archive, probe, log = tmp / "archive", tmp / "probe", tmp / "moves.log"
    rq.model.load_and_save_model_info(str(first), output_dir=str(archive))
    shutil.copytree(archive, probe, symlinks=True)
    done = save_results_in_child(second, probe, with_shim(move_shim, COUNT_WRITES=1, MOVE_LOG=log))
    assert done.returncode == 0, done.stderr
    return SimpleNamespace(second=second, archive=archive, moves=len(log.read_text().splitlines()),
                           before=as_loaded(archive, tmp / "before"), whole=as_loaded(probe, tmp / "whole"))


@pytest.mark.parametrize("how, at", [("KILL_AT_MOVE", "first"), ("KILL_AT_MOVE", "second"),
                                     ("KILL_AT_MOVE", "middle"), ("KILL_AT_MOVE", "last"), ("INT_AT_MOVE", "middle")])
def test_save_results_stopped_part_way_never_leaves_two_runs_taken_for_one(tmp_path, probed, move_shim, how, at):
    target = tmp_path / "archive"
    shutil.copytree(probed.archive, target, symlinks=True)
    step = {"first": 1, "second": 2, "middle": probed.moves // 2, "last": probed.moves}[at]
    done = save_results_in_child(probed.second, target, with_shim(move_shim, COUNT_WRITES=1, **{how: step}))
    if how == "KILL_AT_MOVE":
        assert done.returncode == -signal.SIGKILL, done.stderr
    now = as_loaded(target, tmp_path / "later")
    assert now is None or now in (probed.before, probed.whole)  # one run, or refused
    if now is None:  # until the next archive makes it whole
        rq.model.load_and_save_model_info(str(probed.second), output_dir=str(target))
        assert as_loaded(target, tmp_path / "again") is not None


NO_PROC = """
import json, os, subprocess, sys
subprocess.run(["mount", "-t", "tmpfs", "none", "/proc"], check=True)
import ravelquist._ext as rq

try:
    rq.model.load_and_save_model_info(sys.argv[1], output_dir=sys.argv[2])
    error = None
except OSError as e:
    error = str(e)
print(json.dumps({"error": error, "under_proc": sorted(os.listdir("/proc"))}))
"""


# Without /proc an archive is made, or refused naming the target's files (where the kernel also
# lacks the call that sets a held file's bits, fchmodat2): never its staging folder, which goes.
@pytest.mark.parametrize("kernel", ["as it is", "without fchmodat2"])
def test_an_archive_needs_no_proc_and_makes_nothing_under_it(tmp_path, runs, move_shim, kernel):
    first, second, target = runs
    need("root")
    if shutil.which("unshare") is None:
        pytest.skip("a mount namespace needs unshare")
    before = files_of(target)
    env = child_env(with_shim(move_shim, NO_FCHMODAT2=1) if kernel == "without fchmodat2" else {})
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", NO_PROC,
                           str(second), str(target)], capture_output=True, text=True, timeout=120, env=env)
    if done.returncode != 0 and ("unshare failed" in done.stderr or "Operation not permitted" in done.stderr):
        pytest.skip(f"namespaces refused here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["under_proc"] == []
    if result["error"] is None:
        assert files_of(target) == {**files_of(first), **files_of(second)}
    else:  # a clear refusal, naming no descriptor's /proc name, nor any hidden name
        assert "/proc" in result["error"] and "/proc/self/fd/" not in result["error"], result["error"]
        assert f"'{target}/" in result["error"] and "/." not in result["error"], result["error"]
        assert files_of(target) == before and sorted(os.listdir(target)) == ["results", "scripts"]


# A loader or saver called before the index is made says what to call first.
@pytest.mark.parametrize("call", ["load_data_issues", "load_feature_plan", "load_init_score", "load_scripts",
                                  "load_meta", "load_overall", "load_results", "save_all"])
def test_a_loader_before_initialize_info_dict_says_what_to_call_first(tmp_path, call):
    info = rq.model.ModelInfo(str(make_results(tmp_path / "m", horizons=(300,))), None, None, None)
    with pytest.raises(AttributeError, match=re.escape("call initialize_info_dict() first (load_all() calls it)")):
        getattr(info, call)(*([str(tmp_path / "copy")] if call.startswith("save") else []))
    assert not (tmp_path / "copy").exists()
