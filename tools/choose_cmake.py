"""The CMake that the Makefile's builds use: the package build (`make install`, which `make demo`
and `make test` start with) and the development builds (`make dev-build`, `make asan-build`).

CMAKE_EXECUTABLE names one; otherwise the candidates are the venv's cmake package, then each
`cmake`, then each `cmake3` on PATH, in PATH's order. Each candidate runs a script that writes
down its version and the path of the program that ran it, with no time limit; the path of the
first of the version pyproject.toml asks for (cmake.version) is printed on stdout.

A version manager's shim first on PATH may take many seconds to start the real CMake on a busy
machine, while the build backend gives a CMake a few seconds to answer and then goes on as if it
were missing. Handed the program that answered, rather than the shim, it gets its answer at once.
Where no candidate will do, what was looked for, why each was passed over and how to choose one
go to stderr, with exit status 1.

Usage: python tools/choose_cmake.py
"""
import os
import subprocess
import sys
import tempfile
import tomllib

from packaging.specifiers import SpecifierSet
from packaging.version import InvalidVersion, Version

PYPROJECT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pyproject.toml")
# Run by each candidate: its version, and the program itself whatever shim or wrapper started it.
SCRIPT = 'file(WRITE "${ANSWER}" "${CMAKE_VERSION}\\n${CMAKE_COMMAND}\\n")\n'
# The build backend's own limit: a candidate still silent after it is waited for, saying so.
PATIENCE_SECONDS = 5


def required():
    with open(PYPROJECT, "rb") as f:
        return SpecifierSet(tomllib.load(f)["tool"]["scikit-build"]["cmake"]["version"])


def candidates():
    """(how it was found, path), in the order they are tried."""
    named = os.environ.get("CMAKE_EXECUTABLE", "")
    if named:
        yield "CMAKE_EXECUTABLE", named
        return
    try:
        from cmake import CMAKE_BIN_DIR
    except ImportError:
        pass
    else:
        yield "the venv's cmake package", os.path.join(CMAKE_BIN_DIR, "cmake")
    for name in ("cmake", "cmake3"):
        for folder in os.get_exec_path():
            path = os.path.join(folder or os.curdir, name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                yield f"{name} on PATH", path


def ask(path, folder):
    """((version, program), None) as the candidate answers, or (None, why it gave no answer)."""
    answer = os.path.join(folder, "answer")
    if os.path.exists(answer):
        os.remove(answer)
    command = [path, f"-DANSWER={answer}", "-P", os.path.join(folder, "identify.cmake")]
    try:
        process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, errors="replace")
    except OSError as e:
        return None, f"does not run ({e.strerror})"
    try:
        output, _ = process.communicate(timeout=PATIENCE_SECONDS)
    except subprocess.TimeoutExpired:
        print(f"Waiting for {path} to answer: a version manager's shim can be slow to start CMake.",
              file=sys.stderr, flush=True)
        output, _ = process.communicate()
    if process.returncode != 0:
        last = output.strip().splitlines()[-1:]
        return None, f"exit status {process.returncode}" + (f": {last[0]}" if last else "")
    try:
        with open(answer) as f:
            version_text, program = f.read().splitlines()[:2]
    except (OSError, ValueError):
        return None, "does not answer as CMake does"
    try:
        version = Version(version_text.split("-")[0])
    except InvalidVersion:
        return None, f"gives an unreadable version, {version_text!r}"
    if not os.access(program, os.X_OK):
        return None, f"version {version}, run by {program}, which cannot be run"
    return (version, program), None


def refusal(wanted, passed, named):
    lines = [f"No CMake of version {wanted} (pyproject.toml's cmake.version) found."]
    if named:
        (how, path, reason), = passed
        return "\n".join(lines + [
            f"CMAKE_EXECUTABLE names {path}: {reason}.",
            "Name another by its path, for any target, as in",
            "  make demo CMAKE_EXECUTABLE=/path/to/cmake",
            "or leave CMAKE_EXECUTABLE unset to take the first of that version in the venv's cmake package",
            "or on PATH (cmake, then cmake3)."])
    lines.append("Looked for the venv's cmake package, then cmake and cmake3 on PATH"
                 + (":" if passed else "; none of them is there."))
    lines += [f"  {how}, {path}: {reason}" for how, path, reason in passed]
    return "\n".join(lines + [
        "Install CMake of that version where PATH finds it, or into the venv with",
        f'  {sys.executable} -m pip install "cmake{wanted}"',
        "or choose one by its path, for any target, as in",
        "  make demo CMAKE_EXECUTABLE=/path/to/cmake"])


def main():
    wanted = required()
    passed, asked = [], set()
    with tempfile.TemporaryDirectory(prefix="choose-cmake-") as folder:
        with open(os.path.join(folder, "identify.cmake"), "w") as f:
            f.write(SCRIPT)
        for how, path in candidates():
            if os.path.realpath(path) in asked:  # the same program on PATH twice (/bin beside /usr/bin)
                continue
            asked.add(os.path.realpath(path))
            found, reason = ask(path, folder)
            if found is not None and found[0] in wanted:
                version, program = found
                print(f"CMake {version}: {program}", file=sys.stderr)
                print(program)
                return 0
            passed.append((how, path, reason or f"version {found[0]}"))
    print(refusal(wanted, passed, bool(os.environ.get("CMAKE_EXECUTABLE"))), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
