"""The CMake that the Makefile's builds use, as tools/choose_cmake.py chooses it: a version manager's
shim first on PATH that answers later than the build backend waits still leads to a CMake the
backend takes; where none will do, the message names what was looked for and how to choose one."""
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tomllib

import pytest
from packaging.specifiers import SpecifierSet
from scikit_build_core.cmake import CMake
from scikit_build_core.program_search import BASE_TIMEOUT

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = ROOT / "tools" / "choose_cmake.py"
CMAKE = shutil.which("cmake")
REQUIRED = SpecifierSet(tomllib.loads((ROOT / "pyproject.toml").read_text())
                        ["tool"]["scikit-build"]["cmake"]["version"])

pytestmark = [
    pytest.mark.skipif(CMAKE is None, reason="no cmake on PATH"),
    pytest.mark.skipif(importlib.util.find_spec("cmake") is not None,
                       reason="the venv's cmake package comes before PATH"),
]


def choose(tool=TOOL, **env):
    environment = {k: v for k, v in os.environ.items() if k != "CMAKE_EXECUTABLE"}
    return subprocess.run([sys.executable, str(tool)], env=dict(environment, **env), capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def program():
    """The CMake chosen on the tests' own PATH: the program itself, which needs no PATH to start."""
    done = choose()
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def script(path, text):
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


def test_a_shim_slower_than_the_backend_waits_leads_to_the_cmake_behind_it(tmp_path, program):
    script(tmp_path / "cmake", f"{shutil.which('sleep')} {BASE_TIMEOUT + 1}\nexec '{program}' \"$@\"\n")
    done = choose(PATH=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "Waiting for " + str(tmp_path / "cmake") in done.stderr
    assert done.stdout.strip() == program
    assert CMake.default_search(version=REQUIRED, env={"CMAKE_EXECUTABLE": program}).version in REQUIRED


def test_none_will_do(tmp_path, program):
    """A copy of the tool under a project that asks for a CMake no one has."""
    (tmp_path / "tools").mkdir()
    shutil.copy(TOOL, tmp_path / "tools")
    (tmp_path / "pyproject.toml").write_text('[tool.scikit-build]\ncmake.version = ">=99"\n')
    path = tmp_path / "bin"
    path.mkdir()
    (path / "cmake").symlink_to(program)
    script(path / "cmake3", "echo 'cmake3: command not found' >&2\nexit 127\n")
    done = choose(tmp_path / "tools" / "choose_cmake.py", PATH=str(path))
    version = CMake.default_search(env={"CMAKE_EXECUTABLE": program}).version
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("No CMake of version >=99 (pyproject.toml's cmake.version) found.\n"
                                  "Looked for the venv's cmake package, then cmake and cmake3 on PATH:\n"
                                  f"  cmake on PATH, {path / 'cmake'}: version {version}\n"
                                  f"  cmake3 on PATH, {path / 'cmake3'}: exit status 127: cmake3: command not found\n")
    assert '-m pip install "cmake>=99"' in done.stderr
    assert "make demo CMAKE_EXECUTABLE=/path/to/cmake" in done.stderr


def test_the_cmake_named_is_the_only_one_tried(tmp_path):
    done = choose(CMAKE_EXECUTABLE=str(tmp_path / "cmake"))
    assert (done.returncode, done.stdout) == (1, "")
    assert f"CMAKE_EXECUTABLE names {tmp_path / 'cmake'}: does not run (No such file or directory)." in done.stderr
