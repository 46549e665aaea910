# Set-up on a fresh machine:
#   make demo   builds the library and runs the main job end to end
#   make test   builds the library and runs all tests
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: venv install test demo bench dev-build clean

$(VENV)/.deps: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" ninja
	$(PY) -m pip install -q "numpy>=2.0,<3" "pandas>=2.2,<2.4" "lightgbm>=4.0,<5" "scipy>=1.11" \
	    "matplotlib>=3.8" "joblib>=1.4" "pyarrow>=14" "zstandard>=0.22" "pytest>=8"
	touch $@

venv: $(VENV)/.deps

# Non-isolated build with a persistent build folder, so a second run rebuilds only what changed.
install: venv
	$(PY) -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=build/pip .

test: install
	$(PY) -m pytest -q tests

demo: install
	$(PY) examples/demo.py

bench: install
	for f in bench/bench_*.py; do $(PY) $$f || exit 1; done

# Development build into build/dev; use with PYTHONPATH=build/dev/pkg.
dev-build: venv
	cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -Dpybind11_DIR=$$($(PY) -c "import pybind11; print(pybind11.get_cmake_dir())") >/dev/null
	cmake --build build/dev

clean:
	rm -rf build $(VENV)
