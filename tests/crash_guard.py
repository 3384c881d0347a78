"""pytest plugin of tests/run_suite.py: notes each test as it starts, so that
when the test process dies (a segmentation fault, an abort, a sanitizer's
exit) the runner can say which test it died in and run the rest.

TRELIX_CRASH_LOG names the log: the lines "start <node id>" and "end <node
id>" around each test, written straight to the file descriptor (nothing is
lost when the process dies), and "finished" at the end of the session. TRELIX_RESUME_AFTER=<node id> drops
the collected tests up to and including that one."""

import os

import pytest

_fd = None


def pytest_configure(config):
    global _fd
    path = os.environ.get("TRELIX_CRASH_LOG")
    if path:
        _fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)


def pytest_collection_modifyitems(session, config, items):
    after = os.environ.get("TRELIX_RESUME_AFTER")
    ids = [item.nodeid for item in items]
    if after and after in ids:
        del items[: ids.index(after) + 1]


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logstart(nodeid, location):
    if _fd is not None:
        os.write(_fd, f"start {nodeid}\n".encode())


@pytest.hookimpl(trylast=True)
def pytest_runtest_logfinish(nodeid, location):
    if _fd is not None:
        os.write(_fd, f"end {nodeid}\n".encode())


@pytest.hookimpl(trylast=True)
def pytest_unconfigure(config):
    global _fd
    if _fd is not None:
        os.write(_fd, b"finished\n")
        os.close(_fd)
        _fd = None
