# Every target does its own set-up on a fresh machine: find the Python
# interpreter (3.12 by default), make a virtual environment, install the
# stand-in package, this package, the engine and what the target needs (the
# test dependencies only for tests).
#
#   make demo    the module's main job
#   make test    all tests
#   make docs    the documentation site (build/docs/html), warnings as errors
#
# PYTHON selects the interpreter: a command or a path (make test
# PYTHON=python3.13); pythonX.Y not on PATH is looked up in pyenv. Another
# version than 3.12 gets its own VENV and BUILD (.venv-3.13, build-3.13), so
# two versions never share a build. VENV and BUILD may be overridden to keep
# several checkouts' builds apart.

PYTHON ?= python3.12
PYTHON_EXE := $(shell \
  if $(PYTHON) -c 'import sys' >/dev/null 2>&1; then command -v $(PYTHON); \
  else v=$$(echo '$(PYTHON)' | sed -n 's/^python\([0-9][0-9.]*\)$$/\1/p'); \
    root=$$(pyenv root 2>/dev/null || echo "$$HOME/.pyenv"); \
    test -n "$$v" && ls -d "$$root"/versions/$$v*/bin/$(PYTHON) 2>/dev/null | sort -V | tail -1; fi)
PYTHON_VERSION := $(if $(PYTHON_EXE),$(shell $(PYTHON_EXE) -c 'import sys; print("%d.%d" % sys.version_info[:2])'))

ifeq ($(PYTHON_VERSION),3.12)
VENV ?= .venv
BUILD ?= build
else
VENV ?= .venv-$(PYTHON_VERSION)
BUILD ?= build-$(PYTHON_VERSION)
endif
PYTEST_ARGS ?=

PY := $(VENV)/bin/python
TESTMOD_DIR := $(abspath $(BUILD)/testmod)

.PHONY: venv install testmod engine test docs demo bench test-asan test-tsan valgrind fuzz fuzz-asan mutation clean
FUZZ_EXAMPLES ?= 20000

# Two stamps: the base (build tools and what the trelix command needs), on
# which `make demo` stops, and the test and benchmark tools on top of it.
$(VENV)/.base: requirements-build.txt requirements-demo.txt
	@test -n "$(PYTHON_EXE)" || { echo "$(PYTHON) not found (on PATH or in pyenv)"; exit 1; }
	@test -x $(PY) || $(PYTHON_EXE) -m venv $(VENV)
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

# The documentation site, warnings as errors; then its examples, run.
docs: venv engine
	$(PY) -m sphinx -W --keep-going -E -q -b html docs $(BUILD)/docs/html
	$(PY) -m sphinx -W --keep-going -E -q -b doctest docs $(BUILD)/docs/doctest

# The trelix command on the default shot (DEMO_ARGS: its options), fired
# at the place the demo names: 45° N, firing east (the command itself
# includes the Earth's rotation only at a latitude it is given).
# DEMO_CONDITIONS= leaves them out (for DEMO_ARGS=--no-coriolis).
DEMO_CONDITIONS ?= --latitude 45 --azimuth 90
demo: $(VENV)/.engine
	@$(VENV)/bin/trelix $(DEMO_CONDITIONS) $(DEMO_ARGS)

# Whole suite under AddressSanitizer + UBSan + LeakSanitizer (build/asan).
test-asan:
	tests/sanitize/run.sh $(PYTEST_ARGS)

# The example engine's threads under ThreadSanitizer (a small workload; in CI).
test-tsan: venv
	tests/sanitize/tsan.sh

# The injected-fault campaign (tests/mutation/): each fault in a scratch copy,
# the suite and the ThreadSanitizer run against it; writes
# tests/mutation/results.md. Long (about half an hour with 4 jobs).
# After code is merged, `python3 tests/mutation/run.py --snippets` (seconds,
# no build) lists every fault whose snippet is no longer found exactly once.
MUTATION_ARGS ?= --jobs 4
mutation: testmod engine
	$(PY) tests/mutation/run.py $(MUTATION_ARGS)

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
