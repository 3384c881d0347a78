"""pytest plugin of the sanitizer run: a LeakSanitizer check at the end of
the session, while the interpreter (and so everything it owns) is alive.

Loaded with `-p lsan_session` by tests/sanitize/run.sh; a leak report fails
the session."""

import gc

import pytest


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    import _trelix_test

    gc.collect()
    capture = session.config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture(in_=True)
    try:
        leaked = _trelix_test.rel_lsan_check()
    finally:
        if capture is not None:
            capture.resume_global_capture()
    if leaked is None:
        print("\nlsan_session: LeakSanitizer is not linked in; no leak check")
    elif leaked:
        print("\nlsan_session: LeakSanitizer reported leaks (see above)")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    else:
        print("\nlsan_session: LeakSanitizer found no leaks")
