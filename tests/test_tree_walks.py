"""The walks of an archive, a load and a copy: they hold descriptors by the tree's depth, not by
its number of files, so that a model of thousands of symbols archives under a low limit of open
files; a removal never passes through a link that another user exchanged for a folder; a working
folder too deep for the system to name is no obstacle; a link exchanged with a folder while the
walk reads it leads where its one look saw it, or the folder is entered; and where /proc is
missing, folders still get their bits and times, and a name in /proc is refused saying so."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import ravelquist._ext as rq
from support.archive_child import (STAGING, child_env, files_of, in_child, move_shim,  # noqa: F401  (a fixture)
                                   with_shim)
from support.results_folder import make_results
from support.users import need

SYMBOLS = 1000  # several descriptors a symbol would be far more than the limit
OPEN_FILES = 256  # a soft limit below the common default


def run_child(script, *args):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], capture_output=True,
                          text=True, timeout=300, env=child_env())
    assert done.returncode == 0, done.stderr
    return done.stdout


UNDER_LIMIT = """
import resource, sys
import ravelquist._ext as rq

source, target, copy, limit = sys.argv[1:5]
resource.setrlimit(resource.RLIMIT_NOFILE, (int(limit), resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
rq.model.load_and_save_model_info(source, output_dir=target)
rq.model.load_and_save_model_info(source, output_dir=target)  # onto the earlier archive
rq.model.ModelInfo(target, None, None, None).load_all()
rq.tools.save_data(source + "/results", "", "copy", copy)
"""


def test_an_archive_onto_an_earlier_one_a_load_and_a_copy_of_thousands_of_symbols_fit_a_low_limit(tmp_path):
    source = make_results(tmp_path / "model", horizons=(60,), symbols=tuple(f"S{k}" for k in range(SYMBOLS)),
                          counts=(), signals=())
    target, copy = tmp_path / "arch", tmp_path / "copy"
    run_child(UNDER_LIMIT, source, target, copy, OPEN_FILES)
    assert files_of(target / "results") == files_of(source / "results")
    assert files_of(copy) == files_of(source / "results")
    assert not (target / STAGING).exists()


def test_a_staging_folder_exchanged_with_a_link_while_it_is_removed_removes_nothing_through_it(tmp_path, move_shim):
    # a colleague who may rename entries of the team folder exchanges the staging folder with a link
    # to a private folder of the archive's user just as its removal begins
    source = make_results(tmp_path / "model", symbols=("A",))
    team = tmp_path / "team"
    team.mkdir()
    team.chmod(0o2775)
    target = team / "arch"
    rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    private = tmp_path / "private"
    secrets = {f"{folder}/{k}": f"secret {folder} {k}\n".encode()
               for folder in ("replaced", "results") for k in range(40)}
    for name, data in secrets.items():
        (private / name).parent.mkdir(parents=True, exist_ok=True, mode=0o700)
        (private / name).write_bytes(data)
    private.chmod(0o700)
    done = in_child("archive", source, target, env=with_shim(move_shim, SWAP_AT_REMOVAL=private))
    assert (target / STAGING).is_symlink(), "the removal was not reached: the exchange never happened"
    assert files_of(private) == secrets
    assert done.returncode == 0, done.stderr
    assert files_of(target / "results") == files_of(source / "results")


DEEP = """
import json, os, sys
sys.path.insert(0, sys.argv[4])
import ravelquist._ext as rq
from support.results_folder import make_results

base, depth, part = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.chdir(base)
for _ in range(depth):  # a part at a time: the host's calls refuse the whole path
    os.mkdir(part)
    os.chdir(part)
make_results("model", symbols=("A",))
rq.model.load_and_save_model_info("model", output_dir="arch")
rq.model.load_and_save_model_info("model", output_dir="arch")  # onto the earlier archive
rq.model.ModelInfo("arch", None, None, None).load_all()
rq.tools.save_data({"deep": True}, "", "json", "arch/out.json")
with open("arch/out.json") as f:
    print(json.load(f))
"""


def test_an_archive_works_under_a_working_folder_too_deep_for_the_system_to_name(tmp_path):
    part, depth = "d" * 200, 24  # about 4,800 characters: past the 4,096 a path may have
    out = run_child(DEEP, tmp_path, depth, part, pathlib.Path(__file__).parent)
    assert out.splitlines()[-1] == "{'deep': True}"


def test_a_link_exchanged_for_a_folder_while_the_walk_reads_it_gives_one_write(tmp_path, move_shim):
    (tmp_path / "real").mkdir()
    (tmp_path / "flip.folder").mkdir()
    (tmp_path / "flip").symlink_to("real")
    target = tmp_path / "flip" / "out.json"
    done = in_child("save", None, target, env=with_shim(move_shim, EXCHANGE_AT_READLINK=tmp_path / "flip"))
    assert done.returncode == 0, done.error or done.stderr
    assert not (tmp_path / "flip").is_symlink(), "the exchange never happened"
    # the link as its one look saw it, or the folder in its place: one file, never a failure
    assert [(tmp_path / "flip" / "out.json").exists(), (tmp_path / "real" / "out.json").exists()].count(True) == 1


NO_PROC = """
import json, subprocess, sys
subprocess.run(["mount", "-t", "tmpfs", "none", "/proc"], check=True)
import ravelquist._ext as rq

rq.tools.save_data(sys.argv[1], "", "copy", sys.argv[2])
try:
    rq.tools.save_data({"a": 1}, "", "json", "/proc/self/fd/1/out.json")
    print(json.dumps(None))
except OSError as e:
    print(json.dumps(str(e)))
"""


def test_without_proc_a_copy_keeps_its_folders_bits_and_times_and_a_name_in_proc_is_refused(tmp_path):
    # a tmpfs over /proc in a mount namespace of the child's own, as in a chroot without /proc
    need("root")
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode != 0:
        pytest.skip("mount namespaces are refused here")
    inner = tmp_path / "source" / "inner"
    inner.mkdir(parents=True)
    (inner / "file.txt").write_bytes(b"data\n")
    inner.chmod(0o550)
    os.utime(inner, (1_600_000_000, 1_500_000_000))
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", NO_PROC,
                           str(tmp_path / "source"), str(tmp_path / "copy")],
                          capture_output=True, text=True, timeout=120, env=child_env())
    assert done.returncode == 0, done.stderr
    copied = (tmp_path / "copy" / "inner").stat()
    assert (oct(copied.st_mode & 0o7777), copied.st_mtime) == ("0o550", 1_500_000_000)
    assert "/proc is missing" in json.loads(done.stdout.splitlines()[-1])
