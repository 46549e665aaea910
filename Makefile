# Set-up on a fresh machine:
#   make demo   builds the library and runs the main job end to end
#   make test   builds the library and runs all tests
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
# The formatter's output changes between releases: everyone uses this one.
CLANG_FORMAT_PIN := clang-format==23.1.5
CLANG_FORMAT := $(VENV)/bin/clang-format

.PHONY: venv install test demo bench dev-build asan-build asan fuzz format-check clean

$(VENV)/.deps: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" ninja
	$(PY) -m pip install -q "numpy>=2.0,<3" "pandas>=2.2,<2.4" "lightgbm>=4.0,<5" "scipy>=1.11" \
	    "matplotlib>=3.8" "joblib>=1.4" "pyarrow>=14" "zstandard>=0.22" "pytest>=9" "pytest-xdist>=3.6,<4" \
	    "dask[distributed]>=2024.1" \
	    "$(CLANG_FORMAT_PIN)"
	touch $@

venv: $(VENV)/.deps

# A venv made before the formatter joined the list gets it on first use.
$(CLANG_FORMAT): | $(VENV)/.deps
	$(PY) -m pip install -q "$(CLANG_FORMAT_PIN)"

# The CMake every build uses, by its path: the one CMAKE_EXECUTABLE names (`make demo
# CMAKE_EXECUTABLE=/usr/bin/cmake`), else the first of pyproject.toml's cmake.version in the venv's
# cmake package or on PATH. Each is waited for however slowly it answers, and the program that
# answers is named, not a version manager's shim that started it: the build backend gives a CMake
# 5 s to answer, then reports it missing.
CHOOSE_CMAKE = $(PY) tools/choose_cmake.py

# Non-isolated build with a persistent build folder, so a second run rebuilds only what changed.
# Verbose, so that the compiler's progress shows: a first build takes minutes.
install: venv
	@echo "Building the ravelquist library (C++, into build/pip) and installing it into $(VENV):"
	@echo "a first build takes several minutes; each [n/N] line is one of its N build steps."
	cmake=$$($(CHOOSE_CMAKE)) && \
	CMAKE_EXECUTABLE="$$cmake" $(PY) -m pip install -v --no-build-isolation --no-deps -Cbuild-dir=build/pip .

# The suite in parallel workers, one per core this process may use (tests/conftest.py counts
# the affinity, which taskset narrows), then the tests marked whole_machine alone; both parts
# run even when the first fails. $(call run-tests,<environment>,<pytest options>).
TEST_WORKERS ?= auto
define run-tests
	$(1) $(PY) -m pytest -q $(2) -n $(TEST_WORKERS) --dist loadgroup -m "not whole_machine" tests; \
	status=$$?; $(1) $(PY) -m pytest -q $(2) -m whole_machine tests || status=1; exit $$status
endef

test: install
	$(call run-tests,,)

demo: install
	@echo "Running the demo, examples/demo.py: market data, the dataset run, training and the report."
	$(PY) examples/demo.py

bench: install
	$(PY) -m pip install -q polars  # benchmark-only comparison
	for f in bench/bench_*.py; do $(PY) $$f || exit 1; done

# $(call cmake-build,<folder>,<extra cmake arguments>): an incremental Ninja build whose
# <folder>/pkg is a ready-to-import package tree.
define cmake-build
	cmake=$$($(CHOOSE_CMAKE)) && \
	"$$cmake" -S . -B $(1) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -Dpybind11_DIR=$$($(PY) -c "import pybind11; print(pybind11.get_cmake_dir())") $(2) >/dev/null && \
	"$$cmake" --build $(1)
endef

# Development build into build/dev; use with PYTHONPATH=build/dev/pkg.
dev-build: venv
	$(call cmake-build,build/dev,-DCMAKE_BUILD_TYPE=Release)

# AddressSanitizer + UndefinedBehaviorSanitizer build into build/asan. Python and its
# packages are not instrumented, so the runtime is preloaded (libstdc++ too, or the
# runtime cannot find the real __cxa_throw). Leaks are not checked (the interpreter keeps
# its objects at exit); an allocation above MAX_ALLOC_MB fails loudly with a report. Each
# process keeps QUARANTINE_MB of freed memory poisoned to catch a use after free: the default,
# 256, doubles a process's size, and the suite's workers and the runs' own workers together
# then outgrow a 24 GiB machine.
MAX_ALLOC_MB ?= 4096
QUARANTINE_MB ?= 32
ASAN_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so.6)" \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=$(MAX_ALLOC_MB):quarantine_size_mb=$(QUARANTINE_MB) \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH=build/asan/pkg

asan-build: venv
	$(call cmake-build,build/asan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_SANITIZE=ON -DRQ_WERROR=ON)

asan: asan-build
	$(call run-tests,$(ASAN_ENV),-p no:cacheprovider)

# Fuzzing against the sanitizer build for FUZZ_SECONDS; FUZZ_CASE=kind:number replays one case.
FUZZ_SECONDS ?= 120
FUZZ_SEED ?= 1
fuzz: MAX_ALLOC_MB = 1024
fuzz: asan-build
	$(ASAN_ENV) $(PY) fuzz/run.py --seed $(FUZZ_SEED) $(if $(FUZZ_CASE),--case $(FUZZ_CASE),--seconds $(FUZZ_SECONDS))

format-check: $(CLANG_FORMAT)
	find src \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

clean:
	rm -rf build $(VENV)
