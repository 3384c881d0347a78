# Every target does its own set-up on a fresh machine: find Python 3.12,
# make a virtual environment, install the stand-in package, this package and
# the test dependencies, build the test module.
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
ENGINE_DIR := $(abspath $(BUILD)/engine)

.PHONY: venv install testmod engine test demo bench test-asan test-tsan valgrind fuzz fuzz-asan mutation clean
FUZZ_EXAMPLES ?= 20000

$(VENV)/.ready: requirements-dev.txt
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (python3.12 on PATH or pyenv)"; exit 1; }
	$(PYTHON312) -m venv $(VENV)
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

demo: engine
	$(PY) -m pip install -q -r requirements-demo.txt
	TRELIX_ENGINE_DIR=$(ENGINE_DIR) $(PY) examples/demo.py $(DEMO_ARGS)

# Whole suite under AddressSanitizer + UBSan + LeakSanitizer (build/asan).
test-asan:
	tests/sanitize/run.sh $(PYTEST_ARGS)

# The example engine's threads under ThreadSanitizer (a small workload; in CI).
test-tsan: venv
	tests/sanitize/tsan.sh

# The injected-fault campaign (tests/mutation/): each fault in a scratch copy,
# the suite and the ThreadSanitizer run against it; writes
# tests/mutation/results.md. Long (about half an hour with 4 jobs).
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
bench: install
	$(PY) -m pip install -q -r requirements-demo.txt -r requirements-bench.txt
	$(PY) bench/run.py --build $(BUILD)/bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(VENV)
