"""tests/run_suite.py: a test that kills the test process is named, and the
tests after it still run."""

import os
import subprocess
import sys

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_suite.py")

CRASHING = """
import ctypes
import pytest

def test_before():
    pass

@pytest.mark.parametrize("address", [1, 0])
def test_reads(address):
    if address == 0:
        ctypes.string_at(0)  # a segmentation fault, as a reference-count fault gives

def test_after():
    pass
"""


def test_a_crash_names_its_test_and_the_suite_goes_on(tmp_path):
    (tmp_path / "test_crashing.py").write_text(CRASHING)
    # Without the sanitizer runtime: its report of this deliberate fault
    # would count as a finding of the sanitizer run.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "TRELIX_CRASH_LOG", "TRELIX_RESUME_AFTER")}
    done = subprocess.run([sys.executable, RUNNER, "-v", "-p", "no:cacheprovider",
                           "test_crashing.py"], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1
    assert ("run_suite: CRASHED in test_crashing.py::test_reads[0] (killed by SIGSEGV)"
            in done.stderr), done.stderr
    assert "test_crashing.py::test_after PASSED" in done.stdout
    # The tests before the crash ran once, not again after it.
    assert done.stdout.count("test_crashing.py::test_before PASSED") == 1
    assert done.stdout.count("test_crashing.py::test_reads[1] PASSED") == 1



HANGING = """
import ctypes
import time
import pytest

def test_before():
    pass

@pytest.mark.timeout(1)
def test_hangs_in_python():
    while True:
        time.sleep(0.01)

def test_hangs_holding_the_lock():
    # Native code holding the interpreter lock: no Python signal handler
    # runs, and pytest's time limit cannot end it.
    libc = ctypes.PyDLL(None)
    while True:
        libc.sleep(3600)

def test_after():
    pass
"""


def test_hung_tests_end_within_their_limits_and_the_suite_goes_on(tmp_path):
    """pytest's time limit fails a test hung in Python code; the runner's
    watchdog ends one hung in native code holding the interpreter lock,
    names it, and goes on with the tests after it."""
    (tmp_path / "test_hanging.py").write_text(HANGING)
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "TRELIX_CRASH_LOG", "TRELIX_RESUME_AFTER")}
    env["TRELIX_TEST_WATCHDOG"] = "3"
    done = subprocess.run([sys.executable, RUNNER, "-v", "-p", "no:cacheprovider",
                           "test_hanging.py"], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1
    assert "test_hanging.py::test_hangs_in_python FAILED" in done.stdout
    assert ("run_suite: CRASHED in test_hanging.py::test_hangs_holding_the_lock "
            "(killed by SIGABRT)" in done.stderr), done.stderr
    assert "in test_hangs_holding_the_lock" in done.stderr  # the stack of the hung test
    assert done.stdout.count("test_hanging.py::test_after PASSED") == 1
    assert done.stdout.count("test_hanging.py::test_before PASSED") == 1
