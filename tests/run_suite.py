"""Runs pytest so that a crash names its test and the suite goes on.

    python tests/run_suite.py [pytest arguments]

pytest runs in a child process with the plugin tests/crash_guard.py. When
the child dies before the end of its session, the last test it started is
the one it died in: the runner names it, then runs the same command again
from the test after it, until the session ends. A test still running after
TRELIX_TEST_WATCHDOG seconds (default 420) is stopped with SIGABRT and
reported the same way. The exit status is pytest's
own, or 1 when a test crashed."""

import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def how_it_ended(returncode):
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


def last_line(log):
    with open(log, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    return lines[-1] if lines else ""


def watch(child, log, limit):
    """Waits for the child. A test that runs past `limit` seconds is hung
    where pytest's own time limit cannot reach it (native code holding the
    interpreter lock, which no signal handler interrupts): SIGABRT makes
    the child print every thread's stack (faulthandler) and die, and the
    test is then reported as the one it died in."""
    current, since = None, time.monotonic()
    while True:
        try:
            child.wait(timeout=1.0)
            return
        except subprocess.TimeoutExpired:
            pass
        line = last_line(log)
        if line != current:
            current, since = line, time.monotonic()
        elif line.startswith("start ") and time.monotonic() - since > limit:
            print(f"\nrun_suite: {line[len('start '):]} still runs after {limit:.0f} s: "
                  "stopping it with SIGABRT", file=sys.stderr, flush=True)
            child.send_signal(signal.SIGABRT)
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
            return


def main(args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [HERE] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env.pop("TRELIX_RESUME_AFTER", None)
    # Past pytest's own per-test limit (pyproject.toml), which ends a test
    # hung in Python code or in a system call.
    limit = float(env.get("TRELIX_TEST_WATCHDOG", "420"))
    crashes = []
    status = 0  # of the runs that reached the end of their session
    with tempfile.TemporaryDirectory(prefix="trelix-suite-") as folder:
        log = env["TRELIX_CRASH_LOG"] = os.path.join(folder, "started")
        while True:
            open(log, "w").close()
            child = subprocess.Popen([sys.executable, "-m", "pytest", "-p", "crash_guard", *args],
                                     env=env)
            watch(child, log, limit)
            done = child
            with open(log, encoding="utf-8") as handle:
                lines = handle.read().splitlines()
            if lines and lines[-1] == "finished":
                if done.returncode < 0:
                    crashes.append(f"after the session ({how_it_ended(done.returncode)})")
                status = status or done.returncode
                break
            started = [line[len("start "):] for line in lines if line.startswith("start ")]
            if not started:
                crashes.append(f"before the first test ({how_it_ended(done.returncode)})")
                break
            last = started[-1]
            where = (f"after {last}, between tests or at the end of the session"
                     if lines[-1] == "end " + last else f"in {last}")
            crashes.append(f"{where} ({how_it_ended(done.returncode)})")
            print(f"\nrun_suite: the test process died {crashes[-1]}", file=sys.stderr, flush=True)
            if "-x" in args or "--exitfirst" in args:
                break
            env["TRELIX_RESUME_AFTER"] = last
    for crash in crashes:
        print(f"run_suite: CRASHED {crash}", file=sys.stderr)
    return status if status > 0 else (1 if crashes else 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
