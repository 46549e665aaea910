"""The library builds without a warning with the README's compiler, at the optimization of a
release build: a newcomer reads a warning as a bug. Files whose warnings came of the optimizer's
view of their code are compiled here as the release build compiles them, warnings as errors."""
import pathlib
import re
import shutil
import subprocess

import pytest

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
# The release build's flags (CMakeLists.txt: Release, the warnings and the core's strict ones).
FLAGS = ["-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-Wall", "-Wextra", "-Wshadow", "-Wconversion", "-Werror"]


def gcc_major():
    compiler = shutil.which("g++")
    if compiler is None:
        return None
    found = re.search(r"(\d+)\.\d+\.\d+", subprocess.run([compiler, "--version"], capture_output=True,
                                                         text=True).stdout)
    return int(found.group(1)) if found else None


@pytest.mark.skipif(gcc_major() != 12, reason="the README's compiler is GCC 12")
@pytest.mark.parametrize("source", ["core/model/loaded_state.cpp"])
def test_a_file_compiles_without_a_warning(source, tmp_path):
    done = subprocess.run(["g++", *FLAGS, f"-I{SRC}", "-c", str(SRC / source), "-o", str(tmp_path / "out.o")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
