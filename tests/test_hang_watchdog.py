"""The suite's watchdog: a test that hangs stops its process with the traceback of every thread,
whether the tests run in one process or in parallel workers."""
import os
import pathlib
import subprocess
import sys

import pytest

PYPROJECT = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
HANGING = """
import threading


def test_passes():
    pass


def test_hangs_here():
    threading.Event().wait()
"""


@pytest.mark.parametrize("workers", [[], ["-n", "2"]])
def test_a_hanging_test_is_stopped_with_its_traceback(tmp_path, workers):
    (tmp_path / "test_hanging.py").write_text(HANGING)
    # the project's settings, with a shorter wait
    command = [sys.executable, "-m", "pytest", "-c", str(PYPROJECT), "--rootdir", str(tmp_path), "-p",
               "no:cacheprovider", "-o", "faulthandler_timeout=2", *workers, str(tmp_path / "test_hanging.py")]
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    run = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode != 0
    assert "Timeout" in run.stderr and "in test_hangs_here" in run.stderr, run.stderr
