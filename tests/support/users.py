"""Root and the other users some tests need. Root gives files to other users and starts their
children; those children run as uids free here (no entry in the system's user or group list, none
the running user's own: `free_ids`), and must reach this interpreter and the package under test,
which a clone in a folder closed to others (root's home, a `mktemp -d`) keeps from them. What this
run can have is judged here once a process: a test that needs more marks itself `root` or
`other_users` (tests/conftest.py skips it, saying why), or calls `need` where a case of a table
needs it. `other_users(package=False)` marks a test whose other users' children run this interpreter
alone, importing nothing of the package."""
import functools
import grp
import itertools
import os
import pwd
import shutil
import subprocess
import sys

import pytest

IS_ROOT = os.geteuid() == 0
# uid 0 without the rights that let it pass the bits, so the bits apply as to their owner
AS_ORDINARY_USER = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner,-chown",
                    "--inh-caps=-all", "--"] if IS_ROOT else []
# Where the ids of the tests' other users and of their team's group are sought, past the system's
# own accounts.
FIRST_TEST_ID = 1001


def known_id(number):
    """True where the system's databases hold a user or a group of the id `number`."""
    for lookup in (pwd.getpwuid, grp.getgrgid):
        try:
            lookup(number)
            return True
        except KeyError:
            pass
    return False


def free_ids(count):
    """The first `count` ids from FIRST_TEST_ID up that are no user's or group's the system knows
    and none of this process's own (its user and groups): another user of the tests is never the
    one running them, is named by its uid, and has no group of anyone's as its own."""
    own = {os.getuid(), os.geteuid(), os.getgid(), os.getegid(), *os.getgroups()}
    free = (number for number in itertools.count(FIRST_TEST_ID) if number not in own and not known_id(number))
    return tuple(itertools.islice(free, count))


# The uids other users' children run as (a colleague and a third user, each with a group of its
# own id), and the group the tests' team folders belong to.
COLLEAGUE, THIRD_USER, TEAM = free_ids(3)
OTHER_USERS = (COLLEAGUE, THIRD_USER)
# what a child of another user's imports, where it runs the package: the package under test (its
# folder the argument), not another build the interpreter's own packages may hold
CHILDS_IMPORT = ("import pathlib, sys, ravelquist._ext as ext; found = pathlib.Path(ext.__file__).resolve(); "
                 "sys.exit(None if found.is_relative_to(sys.argv[1]) else f'it imports {found} instead')")


def as_user(uid, groups=()):
    """The command prefix that runs a command as the ordinary user `uid` (its own group, and the
    supplementary `groups` alone, none of root's): root's rights and groups are dropped, as a real
    login of that user has none."""
    joined = ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", *joined, "--"]


def label(uid):
    """A user as the library's messages name them: its name quoted, or its uid where the system
    knows no name."""
    try:
        return f"'{pwd.getpwuid(uid).pw_name}'"
    except KeyError:
        return f"uid {uid}"


@functools.cache
def lacks_root():
    """Why this run cannot act as root and as other users, or None."""
    if not IS_ROOT:
        return f"needs root, to give files to other users and run as them (the tests run as {label(os.geteuid())})"
    if shutil.which("setpriv") is None:
        return "needs setpriv, to run as other users"
    return None


@functools.cache
def lacks_other_users(package=True):
    """Why other users' children cannot run here, or None: each of them starts this interpreter
    and, with `package`, imports the package under test, as their children do."""
    from support.archive_child import PACKAGE_PATH, child_env  # it imports this module

    if lacks_root():
        return lacks_root()
    tries = {uid: subprocess.Popen([*as_user(uid), sys.executable, "-c", CHILDS_IMPORT if package else "pass", PACKAGE_PATH],
                                   cwd="/", env=child_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
             for uid in OTHER_USERS}
    errors = {uid: tried.communicate(timeout=120)[1] for uid, tried in tries.items()}  # each waited for
    for uid, tried in tries.items():
        if tried.returncode != 0:
            said = (errors[uid].strip().splitlines() or [f"exit status {tried.returncode}"])[-1]
            with_package = f" with the package under test in {PACKAGE_PATH}" if package else ""
            return (f"uid {uid} cannot run {sys.executable}{with_package} "
                    f"(a folder on the way is closed to other users?): {said}")
    return None


LACKS = {"root": lacks_root, "other_users": lacks_other_users}


def need(what, **options):
    """Skips the test, saying why, where this run cannot have `what` ("root", "other_users", with
    the `options` its check takes)."""
    lacking = LACKS[what](**options)
    if lacking:
        pytest.skip(lacking)


def give(path, uid, gid=None):
    """Makes `path` (not followed) the user `uid`'s, with that user's own group unless `gid` is
    given; one's own keeps one's own group. Another user's needs root: the test is skipped
    without it."""
    if uid != os.geteuid():
        need("root")
    os.lchown(path, uid, (os.getegid() if uid == os.geteuid() else uid) if gid is None else gid)
