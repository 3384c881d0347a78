import os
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


_REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def engine(tmp_path_factory):
    """The engine module: from TRELIX_ENGINE_DIR, else built for this session."""
    build_dir = os.environ.get("TRELIX_ENGINE_DIR") or str(tmp_path_factory.mktemp("engine"))
    sys.path.insert(0, os.path.join(_REPO, "engine"))
    import engine_build

    try:
        return engine_build.load_engine(build_dir)
    except engine_build.EngineBuildError as error:
        pytest.fail(str(error))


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
