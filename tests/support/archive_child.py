"""Archives, loads and saves run in a child process, so that a preloaded shim can kill it or fail
its renames (`move_shim`, a fixture) and so that it can run without root's override or as
another user; what the child raised comes back as a `Done`. A child also writes one folder over
and over (`start_writer`), for the loads the test makes beside it."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
from types import SimpleNamespace

import pytest

import ravelquist
from support.users import AS_ORDINARY_USER, as_user

SHIM_SOURCE = pathlib.Path(__file__).parent / "kill_at_move.c"
STOPPED = 3  # exit code of a child whose call raised OSError
STAGING = f".archive-staging-{os.geteuid()}.partial"
MARK = ".archive-unfinished"
# where the package under test lies: a build's folder, or the venv's site-packages
PACKAGE_PATH = str(pathlib.Path(ravelquist.__file__).resolve().parent.parent)


def named_users(folder, users, groups):
    """The command prefix that runs a command where the system knows `users` ({uid: name}, each
    with a primary group of its own id and name) and the `groups` ({gid: (name, member uids)}):
    the user and group databases bind-mounted over /etc/passwd and /etc/group in a mount
    namespace of the command's own, the machine's untouched. None where no such namespace can be
    made (unshare refused)."""
    folder = pathlib.Path(folder)
    folder.mkdir(exist_ok=True)
    passwd, group = folder / "passwd", folder / "group"
    passwd.write_text(pathlib.Path("/etc/passwd").read_text()
                      + "".join(f"{name}:x:{uid}:{uid}::/:/bin/sh\n" for uid, name in users.items()))
    group.write_text(pathlib.Path("/etc/group").read_text()
                     + "".join(f"{name}:x:{uid}:\n" for uid, name in users.items())
                     + "".join(f"{name}:x:{gid}:{','.join(users[u] for u in members)}\n"
                               for gid, (name, members) in groups.items()))
    for path in (folder, passwd, group):
        path.chmod(0o755 if path.is_dir() else 0o644)
    prefix = ["unshare", "-m", "--", "sh", "-c",
              f'mount --bind "{passwd}" /etc/passwd && mount --bind "{group}" /etc/group && exec "$@"', "sh"]
    tried = subprocess.run([*prefix, "true"], capture_output=True)
    return prefix if tried.returncode == 0 else None

CHILD = """
import contextlib, json, os, pickle, sys, time
import ravelquist._ext as rq

call = json.loads(sys.argv[1])
if call.get("start_at"):  # children started together wait for one another
    time.sleep(max(0.0, call["start_at"] - time.time()))


def archive(source, target):
    rq.model.load_and_save_model_info(source, pred_horizon=call.get("pred_horizon"), output_dir=target)


def report(record, output_dir):
    # the report's lines of progress would fill the pipe the parent reads at the end
    with contextlib.redirect_stdout(quiet):
        rq.model.summarize_and_save_results(output_dir, call["model_name"], record)


def written_in_turn(write, runs):
    # each run alone in a folder of its own, and the first in the target, before the loads begin
    for run, alone in zip(runs, call["alone"]):
        write(run, alone)
    write(runs[0], call["target"])
    print("ready", flush=True)
    end = time.monotonic() + call["seconds"]
    writes, longest, ends = 0, 0.0, []
    while writes < 2 or time.monotonic() < end:
        start = time.monotonic()
        write(runs[(writes + 1) % len(runs)], call["target"])
        ends.append(time.monotonic())
        longest = max(longest, ends[-1] - start)
        writes += 1
    print(json.dumps({"writes": writes, "longest": longest, "ends": ends}))


def error_of(e):
    return {"type": type(e).__name__, "errno": e.errno, "filename": e.filename, "filename2": e.filename2,
            "text": str(e)}


def one(how, source, target):
    if how == "archive":
        archive(source, target)
    elif how == "copy":  # a folder copy
        rq.tools.save_data(source, "", "copy", target)
    elif how == "save":
        rq.tools.save_data({"written by": "child"}, "", "json", target)
    elif how == "load":
        rq.model.ModelInfo(source, None, None, None).load_all()


def killed_in_turn(source, targets):
    # each copy in a process of its own, forked from this one, killed just before its n-th move
    said = []
    for n, target in enumerate(targets, 1):
        pid = os.fork()
        if pid == 0:
            os.environ["KILL_AT_MOVE"] = str(n)
            try:
                rq.tools.save_data(source, "", "copy", target)
            finally:
                os._exit(0)
        said.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    print(json.dumps(said))


def steps():
    # each step under its own umask; what each raised (None: done), in their order
    said = []
    for how, source, target, umask in call["steps"]:
        os.umask(umask)
        try:
            one(how, source, target)
            said.append(None)
        except OSError as e:
            said.append(error_of(e))
    print(json.dumps(said))


try:
    if call["how"] in ("archive", "copy", "save", "load"):
        one(call["how"], call["source"], call["target"])
    elif call["how"] == "steps":
        steps()
    elif call["how"] == "copies killed in turn":
        killed_in_turn(call["source"], call["targets"])
    elif call["how"] == "archives in turn":
        written_in_turn(archive, call["sources"])
    elif call["how"] == "reports in turn":
        import matplotlib.figure

        def unrendered(fig, target, **options):
            # only the figures' paths count: each is written, not drawn, so that a report re-runs often
            target.write(b"\\x89PNG\\r\\n\\x1a\\n" + fig.get_suptitle().encode())

        matplotlib.figure.Figure.savefig = unrendered
        quiet = open(os.devnull, "w")
        records = []
        for path in call["sources"]:
            with open(path, "rb") as f:
                records.append(pickle.load(f))
        written_in_turn(report, records)
except OSError as e:
    print(json.dumps(error_of(e)))
    sys.exit(3)
"""
# The package this process imported, for children started where it is not installed.
def child_env(env=None):
    """This process's environment with `env` added, the package under test first on the children's
    path."""
    return {**os.environ, "PYTHONPATH": search_path(), **(env or {})}


def files_of(folder):
    """Every file under a folder, by relative path, with its bytes."""
    folder = pathlib.Path(folder)
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def child_command(how, source, target=None, pred_horizon=None, start_at=None, ordinary_user=False, user=None,
                  groups=(), wrap=(), **more):
    """`ordinary_user`: root without its override; `user`: the uid to run as instead, with the
    supplementary `groups`; `wrap`: a prefix before all that (`named_users`')."""
    call = {"how": how, "source": str(source), "target": str(target), "pred_horizon": pred_horizon,
            "start_at": start_at, **more}
    prefix = as_user(user, groups) if user is not None else AS_ORDINARY_USER if ordinary_user else []
    return [*wrap, *prefix, sys.executable, "-c", CHILD, json.dumps(call)]


def outcome(returncode, stdout, stderr):
    error = json.loads(stdout.splitlines()[-1]) if returncode == STOPPED else None
    return SimpleNamespace(returncode=returncode, error=error, stderr=stderr)


def search_path():
    """The child's PYTHONPATH: the package under test first, then what the test's own had."""
    return os.pathsep.join(filter(None, [PACKAGE_PATH, os.environ.get("PYTHONPATH")]))


def in_child(how, source, target=None, env=None, **options):
    """Runs an "archive" of `source` into `target`, a folder "copy" of `source` onto `target`, a
    "load" of `source` or a "save" of a JSON file at `target` in a child, with the environment `env` added; `options` as `child_command` takes
    them. The child imports the package under test wherever it lies, and another user's child
    starts in "/", as the test's own folder may be closed to that user."""
    done = subprocess.run(child_command(how, source, target, **options), capture_output=True, text=True, timeout=300,
                          env=child_env(env), cwd="/" if options.get("user") is not None else None)
    return outcome(done.returncode, done.stdout, done.stderr)


def copies_killed_in_turn(source, targets, shim):
    """Copies the folder `source` onto each of `targets` in turn, the n-th killed just before its
    n-th move into place (the shim's KILL_AT_MOVE), each in a process forked from one child (one
    interpreter's start-up for all): each copy's exit code, -9 where it was killed."""
    command = child_command("copies killed in turn", source, targets=[str(t) for t in targets])
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, env=child_env(with_shim(shim)))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def steps_in_child(steps, env=None, **options):
    """Runs `steps`, each (how, source, target, umask) as `in_child` runs one call, in one child
    (one interpreter's start-up for all), each under its umask, with the environment `env` added;
    `options` as `child_command` takes them. What each step raised, as an `outcome`'s error is, or
    None where it was done."""
    command = child_command("steps", None, steps=[[how, str(source), str(target), umask]
                                                  for how, source, target, umask in steps], **options)
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, env=child_env(env), cwd="/")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def start_writer(how, sources, target, seconds, model_name=None, alone=(), user=None):
    """Starts a child that writes each of `sources` into its folder of `alone` (none when not
    given) and the first into `target`, then, once this returns, the others and the first in turn
    into `target` until `seconds` have passed and each was written again. "archives in turn"
    archives results folders; "reports in turn" writes the pickled records' reports into
    <folder>/`model_name`, each figure a stub written in its place. `user`: the uid it runs as."""
    child = subprocess.Popen(child_command(how, None, target, sources=[str(s) for s in sources], seconds=seconds,
                                           model_name=model_name, alone=[str(a) for a in alone], user=user),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
                             cwd="/" if user is not None else None)
    if child.stdout.readline() != "ready\n":
        _, stderr = child.communicate(timeout=60)
        raise AssertionError(f"the writer did not start: {stderr}")
    return child


def start_paused(how, source, target, shim, move):
    """Starts a child that runs `how` as `in_child` does and stops itself just before its `move`-th
    move into place (the shim's STOP_AT_MOVE); returns it once stopped: SIGCONT lets it go on."""
    child = subprocess.Popen(child_command(how, source, target), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=child_env(with_shim(shim, STOP_AT_MOVE=move)))
    _, status = os.waitpid(child.pid, os.WUNTRACED)
    assert os.WIFSTOPPED(status), child.communicate()
    return child


def writer_done(child, timeout=300):
    """The end of a `start_writer` child: an `outcome`, with `writes`, `longest` (seconds of its
    longest write) and `ends` (when each write ended, on the clock of `time.monotonic`) when it
    wrote to the end."""
    stdout, stderr = child.communicate(timeout=timeout)
    done = outcome(child.returncode, stdout, stderr)
    summary = json.loads(stdout.splitlines()[-1]) if child.returncode == 0 else {}
    done.writes, done.longest, done.ends = summary.get("writes", 0), summary.get("longest"), summary.get("ends", [])
    return done


@pytest.fixture(scope="module")
def move_shim(tmp_path_factory):
    """The kill-at-move shim, built with the system's C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the preloaded shim")
    shim = tmp_path_factory.mktemp("shim") / "kill_at_move.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(shim), str(SHIM_SOURCE), "-ldl"], check=True)
    return shim


def with_shim(shim, **values):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(shim)]))
    return {"LD_PRELOAD": preload, **{k: str(v) for k, v in values.items()}}
