"""The worker threads that batch calls and Monte Carlo share: kept between
calls, made anew in a forked child, shared by Python threads calling at
once and by calls made from a progress callable, still serving after
Ctrl-C, and no trouble at exit. The cases that count threads run in a
child process of their own, where the pool starts empty."""

import os
import textwrap
import threading

import pytest

import py_orbitalquarry as q
from _shots import make_shot
from conftest import CTRL_C_HANDLER, run_python

U = q.Unit
TESTS = os.path.dirname(os.path.abspath(__file__))
ROWS = [q.Distance(100 * i, U.Yard) for i in range(11)]

PRELUDE = f"""
import _thread, atexit, os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running: the point
sys.path.insert(0, {TESTS!r})
import py_orbitalquarry as q
import trelix_engine as e
from _shots import make_shot
U = q.Unit
ROWS = [q.Distance(100 * i, U.Yard) for i in range(11)]
ZERO = q.Distance(100, U.Yard)

def tasks():
    return set(os.listdir("/proc/self/task"))

def settled(expected, seconds=10.0):
    # A thread that has ended may stay listed a little while it exits.
    deadline = time.monotonic() + seconds
    while tasks() != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return tasks() == expected

def batch(progress=None):
    return e.trajectories([make_shot(), make_shot(wind=(5.0, 270.0))] * 5, q.Config(), ROWS,
                          zero_distance=ZERO, threads=4, native=True,
                          progress=progress)["rows"].tolist()

def monte_carlo():
    run = e.monte_carlo(make_shot(), q.Config(), q.Distance(600, U.Yard), 64,
                        {{"muzzle_velocity": 10.0, "bc": 0.005}}, 7, threads=4)
    return run["windage_in"].tolist(), run["height_in"].tolist()
"""

sanitized = pytest.mark.skipif(
    bool(os.environ.get("TRELIX_SANITIZED")),
    reason="the sanitizer's allocator is not fork-safe with threads running")


def child(code, timeout=90):
    done = run_python(CTRL_C_HANDLER + PRELUDE + textwrap.dedent(code), timeout=timeout)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("call", [
    "batch()",
    "batch(progress=lambda done: None)",  # the caller watches, four workers fly
    "monte_carlo()",
], ids=["batch", "batch_with_progress", "monte_carlo"])
def test_small_calls_start_no_thread_after_the_first(call):
    """Ten items on four threads: the first call starts the pool's
    threads, and the calls after it are flown by the same threads with the
    same bits; a burst on a hundred threads leaves the pool no larger than
    it keeps, and what it keeps serves the next call."""
    code = f"""
        first = {call}
        kept = tasks()
        same = all({call} == first for _ in range(30))
        print(same, len(kept) > 1, tasks() == kept)
        e.trajectories([make_shot()] * 200, q.Config(), ROWS, threads=100, native=True,
                       progress=lambda done: None)
        # It keeps twice the cores (16 at least) beside the main thread;
        # the others end, and may stay listed a little while they exit.
        most = max(2 * len(os.sched_getaffinity(0)), 16) + 1
        deadline = time.monotonic() + 10.0
        while len(tasks()) > most and time.monotonic() < deadline:
            time.sleep(0.01)
        after = tasks()
        print(len(after) <= most, {call} == first, tasks() <= after)
    """
    assert child(code) == (0, "True True True\nTrue True True\n", "")


@sanitized
@pytest.mark.parametrize("busy", [False, True], ids=["pool_parked", "workers_flying"])
def test_a_forked_child_makes_its_own_pool(busy):
    """The child of a fork has none of the parent's workers (one of them
    may even have held the pool's lock as it forked): its calls start
    their own and give the parent's bits, whether the parent's workers
    were parked or flying another thread's batch at the fork."""
    code = f"""
        reference = (batch(), monte_carlo())
        flying, stopping = threading.Event(), threading.Event()
        COUNT = 10**5  # a second or more: reports come while the workers fly
        def report(done):
            if done < COUNT:
                flying.set()
            if stopping.is_set():
                raise KeyboardInterrupt
        def long_batch():
            try:
                e.trajectories([make_shot()] * COUNT, q.Config(), ROWS[-1:], threads=4,
                               native=True, progress=report)
            except KeyboardInterrupt:
                pass
        other = threading.Thread(target=long_batch)
        if {busy}:
            other.start()
            flying.wait(60)  # its workers fly until it is stopped
        pid = os.fork()
        if pid == 0:
            mine = (batch(), monte_carlo())
            os._exit(0 if mine == reference and len(tasks()) > 1 else 3)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            finished, status = os.waitpid(pid, os.WNOHANG)
            if finished:
                break
            time.sleep(0.02)
        else:
            os.kill(pid, signal.SIGKILL)
            sys.exit("the forked child hung")
        stopping.set()
        if {busy}:
            other.join()
        print(os.waitstatus_to_exitcode(status), (batch(), monte_carlo()) == reference)
    """
    assert child(code) == (0, "0 True\n", "")


def test_python_threads_calling_at_once_get_the_serial_bits(engine):
    """Python threads calling batches and Monte Carlo at once, and a
    progress callable calling the engine while its own call's workers fly,
    each get the bits of the same call made alone."""
    config = q.Config()
    shots = [make_shot(), make_shot(velocity=2800.0, wind=(5.0, 270.0)),
             make_shot(bc=0.3, table=q.TableG1, twist=-9.0)]
    calls = [
        lambda: engine.trajectories(shots * 4, config, ROWS, threads=4, native=True)["rows"].tolist(),
        lambda: engine.trajectories(shots * 30, config, ROWS, threads=8, native=True,
                                    progress=lambda done: None)["rows"].tolist(),
        lambda: engine.monte_carlo(shots[1], config, q.Distance(800, U.Yard), 300,
                                   {"muzzle_velocity": 10.0, "wind_speed": 1.0}, 3,
                                   threads=4)["height_in"].tolist(),
        lambda: engine.trajectories(shots[0], config, ROWS, threads=3, native=True,
                                    variations=[{"bc": 0.2 + 0.01 * i} for i in range(7)]
                                    )["rows"].tolist(),
    ]
    expected = [call() for call in calls]
    failures = []
    barrier = threading.Barrier(8)

    def run(k):
        barrier.wait()
        for rep in range(12):
            i = (k + rep) % len(calls)
            if calls[i]() != expected[i]:
                failures.append((k, i))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []

    # A second or more on two threads: the reports come while they fly.
    count = 40000
    one = engine.trajectories(shots[0], config, ROWS[-1:], native=True,
                              variations=[{}])["rows"].tolist()
    nested = []

    def report(done):
        if done < count:
            nested.append(calls[0]() == expected[0] and calls[2]() == expected[2])

    outer = engine.trajectories(shots[0], config, ROWS[-1:], threads=2, native=True,
                                variations=[{}] * count, progress=report)["rows"].tolist()
    assert outer == one * count
    assert nested and all(nested)


def test_ctrl_c_during_a_pooled_call_leaves_the_pool_serving():
    """Ctrl-C ends long calls on the pool promptly, with the caller flying
    beside its workers or watching them; the same threads then fly the
    next calls with the same bits."""
    code = """
        reference = (batch(), monte_carlo(), batch(progress=lambda done: None))
        kept = tasks()
        # A second or more each: the Ctrl-C 0.1 s in comes while they fly.
        long_calls = [
            lambda: e.trajectories([make_shot()] * 10**5, q.Config(), ROWS[-1:], threads=4,
                                   native=True),
            lambda: e.trajectories([make_shot()] * 10**5, q.Config(), ROWS[-1:], threads=4,
                                   native=True, progress=lambda done: None),
            lambda: e.monte_carlo(make_shot(), q.Config(), q.Distance(1000, U.Yard), 10**7,
                                  {"muzzle_velocity": 10.0}, 1, threads=4),
        ]
        prompt = []
        for call in long_calls:
            timer = threading.Timer(0.1, _thread.interrupt_main)
            timer.start()
            start = time.monotonic()
            try:
                call()
                prompt.append("not interrupted")
            except KeyboardInterrupt:
                prompt.append(time.monotonic() - start < 3.0)
            timer.join()
            prompt.append((batch(), monte_carlo(), batch(progress=lambda done: None)) == reference)
        print(prompt, settled(kept))
    """
    assert child(code) == (0, "[True, True, True, True, True, True] True\n", "")


@pytest.mark.parametrize("code, expected", [
    # Made by a Python thread that has ended, parked at exit.
    ("""
        t = threading.Thread(target=lambda: (batch(), monte_carlo()))
        t.start()
        t.join()
        batch(progress=lambda done: None)
        print("main thread ends")
     """, "main thread ends\n"),
    # A call on the pool from an exit handler, as the interpreter finalizes.
    ("""
        reference = batch()
        atexit.register(lambda: print("at exit", batch() == reference, flush=True))
        print("main thread ends")
     """, "main thread ends\nat exit True\n"),
    # A forked child, with its parent's pool and one of its own, exits as
    # a process ends, not with os._exit.
    ("""
        batch()
        pid = os.fork()
        if pid == 0:
            batch()
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
     """, "child 0\n"),
], ids=["parked", "from_an_exit_handler", "forked_child_exits"])
def test_exit_with_the_pool_alive_is_clean(code, expected):
    if "fork" in code and os.environ.get("TRELIX_SANITIZED"):
        pytest.skip("the sanitizer's allocator is not fork-safe with threads running")
    outcomes = [child(code, timeout=60) for _ in range(3)]
    assert outcomes == [(0, expected, "")] * 3
