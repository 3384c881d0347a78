"""pytest plugin of the valgrind run: ends the process with os._exit once
pytest has reported, so that memcheck's leak check at exit sees the
interpreter still alive.

A finalized interpreter deliberately leaves its immortal objects behind,
and memcheck would count them as definitely lost. Skipping finalization
keeps all of that reachable; what is still definitely lost is memory that
nothing points to any more: a native allocation or a Python object whose
last reference was dropped without being released. Loaded with
`-p valgrind_session` by tests/sanitize/valgrind.sh."""

import gc
import os
import sys

import pytest

_status = [0]


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    _status[0] = int(session.exitstatus)


@pytest.hookimpl(trylast=True)
def pytest_unconfigure(config):
    gc.collect()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(_status[0])
