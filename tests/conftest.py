import os
import signal
import subprocess
import sys
import textwrap

import pytest

# The test module is built outside the package (see the Makefile).
_TESTMOD_DIR = os.environ.get(
    "TRELIX_TESTMOD_DIR",
    os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "testmod"),
)
if _TESTMOD_DIR not in sys.path:
    sys.path.insert(0, _TESTMOD_DIR)


# SIGINT as Ctrl-C: KeyboardInterrupt in the main thread. Python keeps the
# disposition it starts with when that is "ignored" (a background job of a
# script starts so), so code that is sent SIGINT sets the handler itself:
# CTRL_C_HANDLER first in a child's code, the fixture `ctrl_c` in a test.
CTRL_C_HANDLER = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


@pytest.fixture
def ctrl_c():
    """SIGINT (and _thread.interrupt_main(), which does nothing while SIGINT
    is ignored) raising KeyboardInterrupt in this test, whatever the process
    inherited. A program the test starts gets the default disposition too
    (exec resets a handled signal, but not an ignored one), so a command
    that Python runs turns SIGINT into KeyboardInterrupt."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.fixture(scope="session")
def engine():
    """The installed trajectory engine, trelix_engine (`make engine` builds and
    installs it into the venv)."""
    try:
        import trelix_engine
    except ImportError as error:
        pytest.fail(f"trelix_engine is not installed ({error}); run make engine")
    return trelix_engine


@pytest.fixture(scope="session")
def tm():
    """The test module, which drives bind through its C-API table."""
    import _trelix_test

    return _trelix_test


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter (fresh module state) and returns
    the completed process with text stdout/stderr."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [_TESTMOD_DIR] + [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=full_env, timeout=timeout,
    )


@pytest.fixture
def python_subprocess():
    return run_python


def blocks_left_by(work):
    """The interpreter's allocated blocks that a second run of `work` leaves
    behind; the first run fills the caches and free lists it uses."""
    work()
    before = sys.getallocatedblocks()
    work()
    return sys.getallocatedblocks() - before
