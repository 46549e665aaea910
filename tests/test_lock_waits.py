"""Waits for a folder's lock: archives that cross finish, a wait says what it waits for and stops
on Ctrl-C, a lock of a user who may not write a folder holds up no load of it, yet a copy made
beside it still holds one run, a folder one may enter but not list loads, and an archive into one's
own link to a folder not made yet makes it."""
import contextlib
import io
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import ravelquist._ext as rq
from support.acl import set_acl
from support.archive_child import as_user, child_env, files_of, in_child, move_shim, with_shim  # noqa: F401
from support.errors import process_holder, written_by
from support.results_folder import make_results
from support.users import COLLEAGUE, TEAM, THIRD_USER, label

ARCHIVES_IN_TURN = """
import sys, time
import ravelquist._ext as rq
time.sleep(max(0.0, float(sys.argv[3]) - time.time()))
for _ in range(int(sys.argv[4])):
    rq.model.load_and_save_model_info(sys.argv[1], output_dir=sys.argv[2])
"""

HOLD = """
import fcntl, os, sys, time
for folder in [sys.argv[1], *sys.argv[3:]]:
    fcntl.flock(os.open(folder, os.O_RDONLY | os.O_DIRECTORY), fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""

# The mark a load reading beside a lock that is no writer's takes: a read lock on the folder's byte 1.
MARK = """
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_RDLCK, os.SEEK_SET, 1, 1, 0))
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""

# A shared lock, as a load or a user's own script takes one.
SHARED = """
import fcntl, os, sys, time
fcntl.flock(os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY), fcntl.LOCK_SH)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""

LOAD = """
import signal, sys, time
import ravelquist._ext as rq
# Ctrl-C as a terminal gives it, whatever the suite inherited (a background job starts with it ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    if len(sys.argv) > 2:  # an archive of that folder into this one
        rq.model.load_and_save_model_info(sys.argv[2], output_dir=sys.argv[1])
    else:
        rq.model.ModelInfo(sys.argv[1], None, None, None).load_all()
except KeyboardInterrupt:
    print("interrupted at", time.monotonic(), flush=True)  # the system's clock, the parent's too
    raise
print("loaded", flush=True)
"""


def child(script, *args, prefix=(), env=None, **options):
    return subprocess.Popen([*prefix, sys.executable, "-c", script, *map(str, args)], env=child_env(env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


def wait_line(process, seconds=60):
    """The wait's own line on the process's stderr, any other line (a warning) passed over."""
    deadline = time.monotonic() + seconds
    while select.select([process.stderr], [], [], max(0.0, deadline - time.monotonic()))[0]:
        line = process.stderr.readline()
        if not line or line.startswith("ravelquist: waiting for"):
            return line
    raise AssertionError("the wait never said what it waits for")


def holder(folder, seconds, prefix=(), also=(), script=HOLD):
    """A child holding the exclusive lock of `folder`, and of the folders `also`, for `seconds` (or
    what `script` takes)."""
    held = child(script, folder, seconds, *also, prefix=prefix, cwd="/")
    assert held.stdout.readline() == "held\n", held.stderr.read()
    return held


@pytest.mark.parametrize("folders", [2, 3], ids=["A into B beside B into A", "a cycle of three"])
def test_crossing_archives_finish_in_seconds(tmp_path, folders):
    runs = [make_results(tmp_path / f"m{k}", horizons=(300,), run=f"run {k} ") for k in range(folders)]
    start = time.time() + 3.0  # after every child's import
    children = [child(ARCHIVES_IN_TURN, runs[k], runs[(k + 1) % folders], start, 8) for k in range(folders)]
    for c in children:
        out, err = c.communicate(timeout=120)
        assert c.returncode == 0, err
    assert time.time() - start < 55  # a cycle would hold one archive for the writer's 60 s bound
    for run in runs:  # each folder holds one run whole: a load of it is not refused
        rq.model.ModelInfo(str(run), None, None, None).load_all()


# A load waits for a writer's lock; an archive into the folder waits for the lock of a user who may
# only read it, which it names by what it does: it holds the lock. User 0: the one running the tests.
@pytest.mark.parametrize("waiting, user, does", [
    ("load", 0, "is writing"),
    pytest.param("archive", COLLEAGUE, "holds its lock",
                 marks=pytest.mark.other_users(package=False)),
])
def test_a_wait_says_what_it_waits_for_and_stops_on_ctrl_c(tmp_path, waiting, user, does):
    shared = pathlib.Path(tempfile.mkdtemp(prefix="locked-"))  # pytest's own folder is closed to others
    os.chmod(shared, 0o755)
    folder = make_results(shared / "m", horizons=(300,))
    held = holder(folder, 60, prefix=as_user(user) if user else ())
    try:
        load = child(LOAD, folder, *([make_results(tmp_path / "w", horizons=(300,))] if waiting == "archive" else []))
        said = wait_line(load)  # once the wait is longer than two seconds
        assert load.poll() is None  # still waiting for the writer
        sent = time.monotonic()
        load.send_signal(signal.SIGINT)
        out, err = load.communicate(timeout=30)
    finally:
        held.kill()
        shutil.rmtree(shared)
    assert "KeyboardInterrupt" in err and "loaded" not in out and "waiting for" not in err  # said once
    assert out.startswith("interrupted at ") and float(out.split()[2]) - sent < 1.0
    whose = label(user or os.geteuid())
    assert said == (f"ravelquist: waiting for '{folder}', which process {held.pid} of user {whose} {does} "
                    "(Ctrl-C stops the wait)\n")


# A job serialized on its results folder, as `flock <folder> <job>` runs it: the lock's holder runs
# the job, which shares its open of the folder, and prints what its copy or archive into the folder
# meets.
SERIALIZED_JOB = """
import fcntl, os, subprocess, sys
folder, source, how = sys.argv[1:]
fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
JOB = '''
import sys
import ravelquist._ext as rq
folder, source, how = sys.argv[1:]
try:
    if how == "copy":
        rq.tools.save_data(source, "", "copy", folder)
    else:
        rq.model.load_and_save_model_info(source, output_dir=folder)
    print("written")
except BlockingIOError as e:
    print(e)
'''
sys.exit(subprocess.run([sys.executable, "-c", JOB, folder, source, how], pass_fds=[fd]).returncode)
"""


@pytest.mark.parametrize("how", ["copy", "archive"])
def test_a_write_into_a_folder_a_job_holds_locked_names_the_holder_and_what_to_do(tmp_path, how):
    source = make_results(tmp_path / "source", horizons=(300,), run="new ")
    folder = make_results(tmp_path / "m", horizons=(300,))
    before = files_of(folder)
    job = child(SERIALIZED_JOB, folder, source, how)
    out, err = job.communicate(timeout=120)
    assert job.returncode == 0, err
    assert out == f"[Errno 11] {written_by(process_holder(job.pid))}: '{folder}'\n"
    assert files_of(folder) == before


# One process holding a folder's lock twice (two opens of the folder, each with a shared lock; a lock
# of the process's own and one of an open, on the byte a load reading beside a lock that is no
# writer's marks) is named once by the wait of an archive into the folder.
HELD_TWICE = """
import fcntl, os, struct, sys, time
folder, how = sys.argv[1:]
opens = [os.open(folder, os.O_RDONLY | os.O_DIRECTORY) for _ in range(2)]
if how == "shared":
    for fd in opens:
        fcntl.flock(fd, fcntl.LOCK_SH)
else:
    byte = struct.pack("hhqqi", fcntl.F_RDLCK, os.SEEK_SET, 1, 1, 0)
    fcntl.fcntl(opens[0], fcntl.F_SETLK, byte)
    fcntl.fcntl(opens[1], fcntl.F_OFD_SETLK, byte)
print("held", flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("how, waits_for", [
    ("shared", "holds its lock"),
    ("marked", "marks with a read lock on its byte 1, as a load reading beside a lock that is no writer's does"),
])
def test_a_wait_names_each_holder_once(tmp_path, how, waits_for):
    folder = make_results(tmp_path / "m", horizons=(300,))
    source = make_results(tmp_path / "w", horizons=(300,))
    held = child(HELD_TWICE, folder, how)
    try:
        assert held.stdout.readline() == "held\n", held.stderr.read()
        writer = child(LOAD, folder, source)
        said = wait_line(writer)  # once the wait is longer than two seconds
        held.kill()
        out, err = writer.communicate(timeout=60)
    finally:
        held.kill()
        held.wait()
    assert writer.returncode == 0 and out == "loaded\n", err
    assert said == (f"ravelquist: waiting for '{folder}', which {process_holder(held.pid)} {waits_for} "
                    "(Ctrl-C stops the wait)\n")


@pytest.mark.other_users(package=False)
def test_a_lock_of_a_user_who_may_not_write_holds_up_no_load():
    shared = pathlib.Path(tempfile.mkdtemp(prefix="locked-"))  # pytest's own folder is closed to others
    os.chmod(shared, 0o755)
    folder = make_results(shared / "m", horizons=(300,))
    held = holder(folder, 60, prefix=as_user(COLLEAGUE))
    try:
        began = time.monotonic()
        rq.model.ModelInfo(str(folder), None, None, None).load_all()
        assert time.monotonic() - began < 1.0
    finally:
        held.kill()
        shutil.rmtree(shared)


# A user who may only read the folder holds a lock the owner's archive into it waits for: the mark
# of a load reading beside a lock that is no writer's, or a shared lock of its "results" or of the
# folder. The archive names what it waits for and holds up no load meanwhile: a load goes in and out
# while it waits. At the end of its wait (its minute run fast) it names the holder.
@pytest.mark.other_users(package=False)
@pytest.mark.parametrize("script, locked, waits_for, refusal", [
    (MARK, "", "marks with a read lock on its byte 1, as a load reading beside a lock that is no writer's does",
     "a process holds a read lock on byte 1 of this folder, as a load reading beside a lock that is no writer's "
     "does, and did not let it go within 60 s"),
    (SHARED, "results", "holds its lock", "a process holds this folder's lock and did not let it go within 60 s"),
    (SHARED, "", "holds its lock", "a process holds this folder's lock and did not let it go within 60 s"),
], ids=["a mark on byte 1", "a shared lock of results", "a shared lock of the folder"])
def test_a_lock_of_a_user_who_may_only_read_holds_up_no_load_while_a_writer_waits_and_is_named(
        tmp_path, move_shim, script, locked, waits_for, refusal):
    shared = pathlib.Path(tempfile.mkdtemp(prefix="locked-"))  # pytest's own folder is closed to others
    os.chmod(shared, 0o755)
    folder = make_results(shared / "m", horizons=(300,))
    source = make_results(tmp_path / "w", horizons=(300,))
    held = holder(folder / locked, 120, prefix=as_user(COLLEAGUE), script=script)  # beyond the writer's bound
    try:
        writer = child(LOAD, folder, source)
        said = wait_line(writer)  # once the wait is longer than two seconds
        rq.model.ModelInfo(str(folder), None, None, None).load_all()
        assert writer.poll() is None  # loaded while the archive still waited
        writer.send_signal(signal.SIGINT)
        _, err = writer.communicate(timeout=30)
        assert "KeyboardInterrupt" in err
        done = in_child("archive", source, folder, env=with_shim(move_shim, FAST_CLOCK=200))
    finally:
        held.kill()
        shutil.rmtree(shared)
    holds = f"process {held.pid} of user {label(COLLEAGUE)}"
    assert said == f"ravelquist: waiting for '{folder}', which {holds} {waits_for} (Ctrl-C stops the wait)\n"
    assert done.error and done.error["type"] == "BlockingIOError", done.stderr
    assert done.error["text"] == f"[Errno 11] {refusal}: {holds}: '{folder}'"


WRITE_WHEN_TOLD = """
import signal, sys
import ravelquist._ext as rq
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
info = rq.model.ModelInfo(sys.argv[1], None, None, None)
info.load_all()
print("ready", flush=True)
signal.sigwait([signal.SIGUSR1])
info.save_all(sys.argv[2])
"""

COPY_OF_LOADED = """
import sys
import ravelquist._ext as rq
info = rq.model.ModelInfo(sys.argv[1], None, None, None)
info.load_all()
info.save_all(sys.argv[2])
"""

SCRIPT_FOLDERS = 300  # each made with a millisecond's delay by the copy: a slow network file system


def run_with_scripts(folder, run):
    made = make_results(folder, horizons=(300,), symbols=("A",), counts=(100,), run=run)
    for k in range(SCRIPT_FOLDERS):
        (made / "scripts" / "conf" / f"d{k}").mkdir()
    (made / "scripts" / "run.py").write_text(f"print('{run}')\n")
    (made / "results" / "meta" / "y_scaler_stats.json").write_text(f'{{"ret-300": "{run}"}}')  # read at the load
    return made


# A user who may only read the folder holds its lock (of its "results", or of both, as that user's
# mistaken archive into it takes them). A copy goes on beside it, slowed; the owner's writer starts
# as the copy makes its first folder and waits for the holder, which ends as the copy makes its
# folder number `at`: the copy still holds one run, whichever.
@pytest.mark.other_users(package=False)
@pytest.mark.parametrize("held, copy, at", [
    ("results", "load_and_save_model_info", 40),
    ("folder and results", "save_all of a loaded ModelInfo", 150),
    ("folder and results", "load_and_save_model_info", 250),
])
def test_a_copy_beside_a_lock_of_a_user_who_may_not_write_holds_one_run(move_shim, held, copy, at):
    shared = pathlib.Path(tempfile.mkdtemp(prefix="locked-"))
    try:
        os.chmod(shared, 0o755)
        runs = [run_with_scripts(shared / name, f"run {name} ") for name in ("m", "w")]
        expected = []
        for run in runs:
            rq.model.load_and_save_model_info(str(run), output_dir=str(shared / f"expected-{run.name}"))
            expected.append(files_of(shared / f"expected-{run.name}"))
        locked = [runs[0] / "results"] if held == "results" else [runs[0], runs[0] / "results"]
        held = holder(*locked[:1], 60, prefix=as_user(COLLEAGUE), also=locked[1:])
        writer = child(WRITE_WHEN_TOLD, runs[1], runs[0])
        try:
            assert writer.stdout.readline() == "ready\n", writer.stderr.read()
            told = f"{writer.pid}:1:{signal.SIGUSR1.value},{held.pid}:{at}:{signal.SIGKILL.value}"
            shim = with_shim(move_shim, MKDIR_DELAY_MS=1, SIGNAL_AT_MKDIR=told)
            if copy == "load_and_save_model_info":
                done = in_child("archive", runs[0], shared / "copy", env=shim)
                assert done.returncode == 0, done.stderr
            else:
                done = child(COPY_OF_LOADED, runs[0], shared / "copy", env=shim)
                assert done.wait(60) == 0, done.stderr.read()
            _, err = writer.communicate(timeout=60)
            assert writer.returncode == 0, err
        finally:
            held.kill()
            writer.kill()
        assert held.wait() != 0  # let go part-way, not at its own end
        copied = files_of(shared / "copy")
        assert copied in expected, sorted(k for k in copied if all(copied[k] != e.get(k) for e in expected))
        label = pathlib.Path("results", "ret-300")
        assert files_of(runs[0] / label) == files_of(runs[1] / label)  # the write went in
    finally:
        shutil.rmtree(shared)


class Said(io.StringIO):
    """The standard error of this process, which tells when a wait has said what it waits for."""

    def __init__(self):
        super().__init__()
        self.spoken = threading.Event()

    def write(self, text):
        self.spoken.set()
        return super().write(text)


# A lock of a user whom the folder's ACL lets write holds up a load, as any writer's does: by a
# named user's entry, or by a named group's that the holder is in. Where the mask takes the write
# away, the lock is no writer's and the load goes on beside it.
@pytest.mark.other_users(package=False)
@pytest.mark.parametrize("acl, groups, waits", [
    ({"users": {THIRD_USER: 0o7}}, (), True),
    ({"groups": {TEAM: 0o7}}, (TEAM,), True),
    ({"users": {THIRD_USER: 0o7}, "mask": 0o5}, (), False),
], ids=["named user", "named group", "masked"])
def test_a_lock_of_a_user_the_acl_lets_write_holds_up_a_load(monkeypatch, acl, groups, waits):
    shared = pathlib.Path(tempfile.mkdtemp(prefix="locked-"))
    os.chmod(shared, 0o755)
    folder = make_results(shared / "m", horizons=(300,))
    set_acl(folder, **acl)
    said, failed = Said(), []
    monkeypatch.setattr(sys, "stderr", said)
    held = holder(folder, 60, prefix=as_user(THIRD_USER, groups))

    def load():
        try:
            rq.model.ModelInfo(str(folder), None, None, None).load_all()
        except Exception as e:  # noqa: BLE001  (shown by the test's thread)
            failed.append(e)

    loading = threading.Thread(target=load)
    try:
        loading.start()
        if waits:
            assert said.spoken.wait(60), "the load never waited"
            assert said.getvalue() == (f"ravelquist: waiting for '{folder}', which process {held.pid} of user "
                                       f"{label(THIRD_USER)} is writing (Ctrl-C stops the wait)\n")
            held.kill()
        loading.join(60)
        assert not loading.is_alive() and not failed, failed
        assert waits or (held.poll() is None and said.getvalue() == "")  # ended while the lock was held
    finally:
        held.kill()
        loading.join()
        shutil.rmtree(shared)


@pytest.mark.root
def test_a_folder_one_may_enter_but_not_list_loads_and_archives(tmp_path):
    folder = make_results(tmp_path / "m", horizons=(300,))
    for path in [folder, *folder.rglob("*")]:
        os.chown(path, COLLEAGUE, COLLEAGUE, follow_symlinks=False)
    os.chmod(folder, 0o711)
    load = in_child("load", folder, ordinary_user=True)
    assert load.returncode == 0, load.stderr
    done = in_child("archive", folder, tmp_path / "copy", ordinary_user=True)
    assert done.returncode == 0, done.stderr
    assert files_of(tmp_path / "copy") == files_of(folder)


def test_an_archive_into_ones_own_link_to_a_folder_not_made_yet_makes_it(tmp_path):
    source = make_results(tmp_path / "m", horizons=(300,))
    (tmp_path / "latest").symlink_to(tmp_path / "runs" / "run42")
    rq.model.load_and_save_model_info(str(source), output_dir=str(tmp_path / "latest"))
    assert (tmp_path / "latest").is_symlink() and files_of(tmp_path / "runs" / "run42") == files_of(source)


def test_a_stale_model_info_is_refused_and_a_fresh_one_copies(tmp_path):
    folder = make_results(tmp_path / "m", horizons=(300,), run="first ")
    info = rq.model.ModelInfo(str(folder), None, None, None)
    info.load_all()
    time.sleep(0.01)  # a later modification time, on file systems that keep coarse ones too
    make_results(folder, horizons=(300,), run="second ")  # the folder written again
    for save in (info.save_all, info.save_results):
        with pytest.raises(RuntimeError, match="was written again since this ModelInfo loaded it.*load it again"):
            save(str(tmp_path / "copy"))
    assert not (tmp_path / "copy").exists()
    rq.model.load_and_save_model_info(str(folder), output_dir=str(tmp_path / "copy"))
    assert files_of(tmp_path / "copy") == files_of(folder)


@pytest.mark.usefixtures("long_table_dates")
def test_a_load_goes_on_while_a_dumping_training_runs(tmp_path):
    from support import long_table as synth
    (tmp_path / "m" / "dump").mkdir(parents=True)
    params = synth.model_params(None, num_iterations=[2000])
    params["num_boost_round"] = 2000  # a few seconds of training
    table = synth.make_long_table(n_ts=3000)
    trained = threading.Thread(target=rq.model.run_model, args=(str(tmp_path), "m", True, table, params))
    with contextlib.redirect_stdout(io.StringIO()):
        trained.start()
        try:
            time.sleep(0.3)
            began = time.monotonic()
            with pytest.raises(FileNotFoundError, match="no report in this folder"):
                rq.model.ModelInfo(str(tmp_path / "m"), None, None, None).load_all()
            assert trained.is_alive() and time.monotonic() - began < 1.5  # the load did not wait for the training
        finally:
            trained.join()
    assert (tmp_path / "m" / "dump" / "full_features.feather").exists()


SAVE_RESULTS_IN_TURN = """
import sys
import ravelquist._ext as rq
info = rq.model.ModelInfo(sys.argv[1], None, None, None)
info.load_all()
refused = 0
for _ in range(int(sys.argv[3])):
    try:
        info.save_results(sys.argv[2])
    except BlockingIOError as e:
        assert "a writer holds this folder's lock: " in str(e), e
        refused += 1
print(refused)
"""


def test_two_save_results_at_once_never_mix_and_never_fail_bare(tmp_path):
    runs = [make_results(tmp_path / f"m{k}", horizons=(300,), run=f"run {k} ") for k in range(2)]
    (runs[1] / "results" / "meta" / "task_runs.json").write_text('{"overall": {"total": 2.5}}')
    target = tmp_path / "copy"
    rq.model.load_and_save_model_info(str(runs[0]), output_dir=str(target))
    meta = [files_of(run / "results" / "meta") for run in runs]
    children = [child(SAVE_RESULTS_IN_TURN, run, target, 15) for run in runs]
    loads = 0
    while any(c.poll() is None for c in children):
        info = rq.model.ModelInfo(str(target), None, None, None)
        info.load_all()
        assert files_of(target / "results" / "meta") in meta  # one run's meta files, never a mixture
        loads += 1
    for c in children:
        out, err = c.communicate()
        assert c.returncode == 0, err
    assert loads > 0 and files_of(target / "results" / "meta") in meta


# A job takes the folder's lock and forks a worker that keeps it, then ends: the worker holds the
# lock now, though the system lists it under the job that took it.
TAKEN_THEN_HANDED_ON = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
worker = os.fork()
if worker == 0:
    time.sleep(float(sys.argv[2]))
    os._exit(0)
print(worker, flush=True)
"""


def test_a_lock_handed_on_by_a_process_that_ended_names_the_process_that_holds_it(tmp_path):
    """A writer's refusal and a load's wait name the worker, not the job that took the lock."""
    folder = make_results(tmp_path / "m", horizons=(300,))
    source = make_results(tmp_path / "w", horizons=(300,))
    taker = child(TAKEN_THEN_HANDED_ON, folder, 120)
    worker = int(taker.stdout.readline())
    try:
        taker.wait(timeout=60)
        with pytest.raises(BlockingIOError) as refused:
            rq.tools.save_data(str(source), "", "copy", str(folder))
        load = child(LOAD, folder)
        said = wait_line(load)  # once the wait is longer than two seconds
    finally:
        os.kill(worker, signal.SIGKILL)
    load.communicate(timeout=60)
    assert (str(refused.value), said) == (
        f"[Errno 11] {written_by(process_holder(worker))}: '{folder}'",
        f"ravelquist: waiting for '{folder}', which {process_holder(worker)} is writing (Ctrl-C stops the wait)\n")
