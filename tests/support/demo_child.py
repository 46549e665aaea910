"""The demo's command line in a child without root's overrides, so that the bits of its folders
apply to it as to anyone: what it says of a folder it may not look into."""
import pathlib
import subprocess
import sys

from support.archive_child import AS_ORDINARY_USER, child_env

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def demo_said_without_overrides(out):
    """The demo run with `--out out` (the smallest market): its exit status and its last line on
    stderr."""
    done = subprocess.run([*AS_ORDINARY_USER, sys.executable, str(DEMO), "--out", str(out), "--symbols", "4",
                           "--days", "4", "--jobs", "1"], capture_output=True, text=True, timeout=300, env=child_env())
    return done.returncode, (done.stderr.strip().splitlines() or [""])[-1]
