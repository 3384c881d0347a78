# Every target does its own set-up on a fresh machine: find Python 3.12,
# make a virtual environment, install the stand-in package, this package, the
# engine and what the target needs (the test dependencies only for tests).
#
#   make demo    the module's main job
#   make test    all tests
#
# VENV and BUILD may be overridden to keep several checkouts' builds apart.

VENV ?= .venv
BUILD ?= build
PYTEST_ARGS ?=

PYTHON312 := $(shell \
  if python3.12 -c 'import sys' >/dev/null 2>&1; then echo python3.12; \
  elif command -v pyenv >/dev/null 2>&1 && ls -d "$$(pyenv root)"/versions/3.12*/bin/python3.12 >/dev/null 2>&1; then \
    ls -d "$$(pyenv root)"/versions/3.12*/bin/python3.12 | sort -V | tail -1; \
  else ls -d "$$HOME"/.pyenv/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -1; fi)

PY := $(VENV)/bin/python
TESTMOD_DIR := $(abspath $(BUILD)/testmod)

.PHONY: venv install testmod engine test demo bench test-asan test-tsan valgrind fuzz fuzz-asan clean
FUZZ_EXAMPLES ?= 20000

# Two stamps: the base (build tools and what the trelix command needs), on
# which `make demo` stops, and the test and benchmark tools on top of it.
$(VENV)/.base: requirements-build.txt requirements-demo.txt
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (python3.12 on PATH or pyenv)"; exit 1; }
	@test -x $(PY) || $(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-build.txt -r requirements-demo.txt
	touch $@

$(VENV)/.ready: $(VENV)/.base requirements-dev.txt
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.ready

# Each package is installed again only when one of its files changed; the
# persistent build folders under $(BUILD) rebuild only what changed.
# (Not the files that an in-place install puts into python/, see README.)
SOURCES = $(shell find $(1) -type f -not -path '*/__pycache__/*' -not -path '*.egg-info/*' \
    -not -name '*.so' -not -path 'python/*/include/*' -not -path 'python/*/cmake/*' \
    -not -path 'python/*/pkgconfig/*' -not -path 'engine/build/*' 2>/dev/null)
STAND_IN_FILES := $(call SOURCES,stand_in/src stand_in/pyproject.toml)
BIND_FILES := $(call SOURCES,src bind traj_data cmake python) CMakeLists.txt pyproject.toml
ENGINE_FILES := $(call SOURCES,engine)

$(VENV)/.stand_in: $(VENV)/.base $(STAND_IN_FILES)
	@echo "installing the stand-in py_orbitalquarry"
	@$(PY) -m pip install -q --no-deps ./stand_in
	@touch $@

$(VENV)/.bind: $(VENV)/.base $(BIND_FILES)
	@echo "building and installing py_orbitalquarry_exts ($(BUILD)/wheel)"
	@$(PY) -m pip install -q --no-deps --no-build-isolation \
	    -Cbuild-dir=$(BUILD)/wheel $(SKBUILD_ARGS) .
	@touch $@

# The engine, built against the installed bind like any engine.
$(VENV)/.engine: $(VENV)/.bind $(VENV)/.stand_in $(ENGINE_FILES)
	@echo "building and installing trelix-engine ($(BUILD)/trelix-engine)"
	@$(PY) -m pip install -q --no-deps --no-build-isolation \
	    -Cbuild-dir=$(abspath $(BUILD))/trelix-engine $(ENGINE_ARGS) ./engine
	@touch $@

install: venv $(VENV)/.stand_in $(VENV)/.bind

testmod: install
	$(VENV)/bin/cmake -S tests/testmod -B $(BUILD)/testmod -G Ninja \
	    -DPython_EXECUTABLE=$(abspath $(PY)) $(TESTMOD_ARGS) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD)/testmod

# The engine (trelix-engine, engine/) built and installed into $(VENV).
engine: $(VENV)/.engine

# The engine's stubs against the running module, then the suite.
test: testmod engine
	MYPY_CACHE_DIR=$(BUILD)/mypy-cache $(PY) -m mypy.stubtest trelix_engine \
	    --mypy-config-file engine/pyproject.toml
	TRELIX_TESTMOD_DIR=$(TESTMOD_DIR) \
	    TRELIX_BIND_BUILD_DIR=$(abspath $(BUILD)/wheel) $(PY) tests/run_suite.py -q $(PYTEST_ARGS)

# The trelix command on the default shot (DEMO_ARGS: its options).
demo: $(VENV)/.engine
	@$(VENV)/bin/trelix $(DEMO_ARGS)

# Whole suite under AddressSanitizer + UBSan + LeakSanitizer (build/asan).
test-asan:
	tests/sanitize/run.sh $(PYTEST_ARGS)

# The example engine's threads under ThreadSanitizer (a small workload).
test-tsan: venv
	tests/sanitize/tsan.sh

# Memcheck of the reader and core tests (build/valgrind); slow, not in CI.
valgrind:
	tests/sanitize/valgrind.sh $(PYTEST_ARGS)

# Random hostile input, FUZZ_EXAMPLES cases per property.
fuzz: testmod
	TRELIX_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) TRELIX_TESTMOD_DIR=$(TESTMOD_DIR) \
	    $(PY) -m pytest -q tests/test_hostile.py $(PYTEST_ARGS)

# The same under the sanitizers (use FUZZ_EXAMPLES=2000 for about 5 minutes).
fuzz-asan:
	TRELIX_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) tests/sanitize/run.sh tests/test_hostile.py

# Benchmarks: one table of side-by-side ratios, written to bench/results.md.
bench: install engine
	$(PY) -m pip install -q -r requirements-bench.txt
	$(PY) bench/run.py --build $(BUILD)/bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(VENV)
