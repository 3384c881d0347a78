# Every target does its own set-up on a fresh machine: find the Python
# interpreter (3.12 by default), make a virtual environment, install the
# stand-in package, this package and the test dependencies, build the test
# module.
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
ENGINE_DIR := $(abspath $(BUILD)/engine)

.PHONY: venv install testmod engine test docs demo bench test-asan test-tsan valgrind fuzz fuzz-asan clean
FUZZ_EXAMPLES ?= 20000

$(VENV)/.ready: requirements-dev.txt
	@test -n "$(PYTHON_EXE)" || { echo "$(PYTHON) not found (on PATH or in pyenv)"; exit 1; }
	$(PYTHON_EXE) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.ready

install: venv
	$(PY) -m pip install -q --force-reinstall --no-deps ./stand_in
	$(PY) -m pip install -q --force-reinstall --no-deps --no-build-isolation \
	    -Cbuild-dir=$(BUILD)/wheel $(SKBUILD_ARGS) .

testmod: install
	$(VENV)/bin/cmake -S tests/testmod -B $(BUILD)/testmod -G Ninja \
	    -DPython_EXECUTABLE=$(abspath $(PY)) $(TESTMOD_ARGS) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD)/testmod

# The example engine, built against the installed package like any engine.
engine: install
	$(VENV)/bin/cmake -S engine -B $(BUILD)/engine -G Ninja \
	    -DPython_EXECUTABLE=$(abspath $(PY)) $(ENGINE_ARGS) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD)/engine

test: testmod engine
	TRELIX_TESTMOD_DIR=$(TESTMOD_DIR) TRELIX_ENGINE_DIR=$(ENGINE_DIR) \
	    TRELIX_BIND_BUILD_DIR=$(abspath $(BUILD)/wheel) $(PY) tests/run_suite.py -q $(PYTEST_ARGS)

# The documentation site, warnings as errors; then its examples, run.
docs: engine
	$(PY) -m sphinx -W --keep-going -E -q -b html docs $(BUILD)/docs/html
	TRELIX_ENGINE_DIR=$(ENGINE_DIR) $(PY) -m sphinx -W --keep-going -E -q -b doctest docs $(BUILD)/docs/doctest

demo: engine
	$(PY) -m pip install -q -r requirements-demo.txt
	TRELIX_ENGINE_DIR=$(ENGINE_DIR) $(PY) examples/demo.py $(DEMO_ARGS)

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
bench: install
	$(PY) -m pip install -q -r requirements-demo.txt -r requirements-bench.txt
	$(PY) bench/run.py --build $(BUILD)/bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(VENV)
