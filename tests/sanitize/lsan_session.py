"""pytest plugin of the sanitizer run: a LeakSanitizer check at the end of
the session, while the interpreter (and so everything it owns) is alive.

Loaded with `-p lsan_session` by tests/sanitize/run.sh; a leak report fails
the session. With TRELIX_LSAN_EACH=1 it also checks after every test module
and names the module, to find where a leak comes from."""

import gc
import os

import pytest

_EACH = bool(os.environ.get("TRELIX_LSAN_EACH"))
_leaky = []


def _check(config, where):
    import _trelix_test

    gc.collect()
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture(in_=True)
    try:
        leaked = _trelix_test.rel_lsan_check()
    finally:
        if capture is not None:
            capture.resume_global_capture()
    if leaked:
        _leaky.append(where)
    return leaked


@pytest.hookimpl(trylast=True)
def pytest_runtest_teardown(item, nextitem):
    if _EACH and (nextitem is None or nextitem.module is not item.module):
        _check(item.config, item.module.__name__)


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    leaked = _check(session.config, "session")
    if leaked is None:
        print("\nlsan_session: LeakSanitizer is not linked in; no leak check")
    elif _leaky:
        print("\nlsan_session: LeakSanitizer reported leaks after: %s (reports in the "
              "sanitizer log)" % ", ".join(_leaky))
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    else:
        print("\nlsan_session: LeakSanitizer found no leaks")
