"""The engine's native work against what Python does around it: daemon
threads inside the engine when the interpreter exits, a fork inside a
progress callable, Ctrl-C in a child forked from another thread, Python
code that hunts for the memory the workers write, a look-alike of
traj_data's sequence type, memory estimates, arguments that would silently
override each other, rows in any order, and the ends of the Wilson interval.
The faults that crash or hang are replayed in child processes."""

import math
import os
import random
import re
import textwrap
import time

import pytest

import py_orbitalquarry as q
from _shots import make_shot
from conftest import CTRL_C_HANDLER, run_python

U = q.Unit
TESTS = os.path.dirname(os.path.abspath(__file__))
ROWS = [q.Distance(100 * i, U.Yard) for i in range(11)]
ZERO = q.Distance(100, U.Yard)

PRELUDE = f"""
import os, sys, threading, time, signal, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running: the point
sys.path.insert(0, {TESTS!r})
import py_orbitalquarry as q
import trelix_engine as e
from _shots import make_shot
U = q.Unit
ROWS = [q.Distance(100 * i, U.Yard) for i in range(11)]
ZERO = q.Distance(100, U.Yard)
"""

# Calls that stay in the engine for a while; each is called over and over.
CALLS = {
    "trajectory": "e.trajectory(make_shot(), q.Config(), ROWS)",
    "zero_elevation": "e.zero_elevation(make_shot(), q.Config(), q.Distance(300, U.Yard))",
    "trajectories": "e.trajectories([make_shot()] * 100000, q.Config(), ROWS, "
                    "zero_distance=ZERO, threads=2)",
    "monte_carlo": "e.monte_carlo(make_shot(), q.Config(), q.Distance(1000, U.Yard), 10**7, "
                   "{'muzzle_velocity': 10.0}, 1, threads=2)",
}


@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
def test_daemon_threads_inside_the_engine_at_exit(call):
    """The host ends daemon threads that ask for the lock back during
    finalization (pthread_exit, a forced unwind through the engine's
    frames): the process still exits cleanly, whichever frame they are in."""
    code = PRELUDE + textwrap.dedent(f"""
        def run():
            while True:
                try:
                    {call}
                except ValueError:
                    pass
        for _ in range(4):
            threading.Thread(target=run, daemon=True).start()
        time.sleep(0.3)
        print("main thread ends")
    """)
    outcomes = [run_python(code, timeout=60) for _ in range(3)]
    assert [(o.returncode, o.stdout, o.stderr[-300:]) for o in outcomes] == \
        [(0, "main thread ends\n", "")] * 3


# The sanitizers' allocator keeps locks of its own that a fork can leave
# held by a worker that exists only in the parent: the child then deadlocks
# in its first allocation of that size, inside the allocator.
@pytest.mark.skipif(bool(os.environ.get("TRELIX_SANITIZED")),
                    reason="the sanitizer's allocator is not fork-safe with threads running")
# The caller reports progress each time its wait for the workers lasts
# 25 ms: work of some forty such waits on one worker thread (a second here)
# is still under way at the first report, however many cores there are.
@pytest.mark.parametrize("count, call", [
    (50000, "e.trajectories([e.prepare(make_shot(), q.Config())] * COUNT, None, "
     "[q.Distance(1000, U.Yard)], zero_distance=ZERO, threads=1, native=True, "
     "progress=progress)['rows'].tolist()"),
    (200000, "e.monte_carlo(make_shot(), q.Config(), q.Distance(600, U.Yard), COUNT, "
     "{'muzzle_velocity': 10.0}, 1, threads=1, progress=progress)['windage_in'].tolist()"),
], ids=["trajectories", "monte_carlo"])
def test_a_fork_inside_the_progress_callable(count, call):
    """The forked child gets a clear error instead of waiting forever for
    workers that exist only in the parent; the parent's call is unaffected."""
    plain = call.replace("progress=progress", "progress=None")
    code = PRELUDE + textwrap.dedent(f"""
        COUNT = {count}
        parent = os.getpid()
        children = []
        def progress(done):
            global COUNT
            if children or os.getpid() != parent or done >= COUNT:
                return  # forks once, while the workers run
            pid = os.fork()
            if pid == 0:
                COUNT //= 100
                {plain}  # a (smaller) call of the child's own runs
                return  # back into the call that forked, which must end at once
            children.append(pid)
        try:
            first = {call}
        except RuntimeError as error:
            if os.getpid() != parent:
                os._exit(7 if "forked" in str(error) else 1)
            raise
        if os.getpid() != parent:
            os._exit(2)  # the child finished a call whose workers it does not have
        if not children:
            sys.exit("no progress report came while the workers ran")
        reference = {plain}
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            pid, status = os.waitpid(children[0], os.WNOHANG)
            if pid:
                break
            time.sleep(0.05)
        else:
            os.kill(children[0], signal.SIGKILL)
            sys.exit("the forked child hung")
        print(os.waitstatus_to_exitcode(status), first == reference)
    """)
    done = run_python(code, timeout=90)
    assert (done.returncode, done.stdout, done.stderr) == (0, "7 True\n", "")


ENDLESS_ZERO = ("e.zero_elevation(make_shot(), q.Config(cStepMultiplier=0.0005, "
                "cZeroFindingAccuracy=0.0, cMaxIterations=10**6), q.Distance(1000, U.Yard), "
                "method='rk4')")  # two hundred trials of a tenth of a second or more


def test_ctrl_c_in_a_child_forked_from_another_thread():
    """After a fork from a thread other than the main one, that thread is the
    child's main thread and gets its signals: Ctrl-C stops the native work."""
    code = CTRL_C_HANDLER + PRELUDE + textwrap.dedent(f"""
        def forker():
            pid = os.fork()
            if pid == 0:
                threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
                start = time.monotonic()
                try:
                    {ENDLESS_ZERO}
                    os._exit(3)
                except KeyboardInterrupt:
                    os._exit(0 if time.monotonic() - start < 2.0 else 4)
                except BaseException:
                    os._exit(5)
            _, status = os.waitpid(pid, 0)
            print(os.waitstatus_to_exitcode(status))
        t = threading.Thread(target=forker)
        t.start()
        t.join()
    """)
    done = run_python(code, timeout=90)
    assert (done.returncode, done.stdout, done.stderr) == (0, "0\n", "")


@pytest.mark.parametrize("call, arrays", [
    (lambda e, progress: e.trajectories(
        [make_shot(wind=(w % 7, 30.0 * w)) for w in range(300)], q.Config(), ROWS,
        zero_distance=ZERO, threads=4, native=True, progress=progress), ("rows",)),
    (lambda e, progress: e.monte_carlo(
        make_shot(), q.Config(), q.Distance(600, U.Yard), 40000, {"muzzle_velocity": 10.0}, 1,
        threads=4, progress=progress), ("windage_in", "height_in")),
], ids=["trajectories", "monte_carlo"])
def test_what_the_workers_write_is_out_of_reach_while_they_run(engine, call, arrays):
    """A progress callable that finds every memoryview and bytearray it can
    and releases or clears them cannot touch the memory the workers write:
    the arrays arrive whole (their views are made once the workers are done)."""
    import gc

    seen = []

    def meddle(done):
        for obj in gc.get_objects():
            if isinstance(obj, (memoryview, bytearray)) and all(obj is not o for o in seen):
                seen.append(obj)
                if isinstance(obj, memoryview):
                    try:
                        base = obj.obj
                    except ValueError:
                        continue  # released already (another test's)
                    obj.release()
                    if isinstance(base, bytearray):
                        base.clear()
                else:
                    obj.clear()

    hunted = call(engine, meddle)
    plain = call(engine, None)
    assert [hunted[name].tolist() for name in arrays] == [plain[name].tolist() for name in arrays]


def test_a_look_alike_of_the_sequence_type_is_refused_at_import():
    """A Python class of the sequence's instance size, put in traj_data's
    namespace before the engine loads, is not taken for the real type (the
    engine would write pointers into its slots)."""
    code = PRELUDE.replace("import trelix_engine as e\n", "") + textwrap.dedent("""
        import py_orbitalquarry_exts.traj_data as td
        class LookAlike:
            __slots__ = ("points", "length", "capacity")
        assert LookAlike.__basicsize__ == td.NativizedBaseTrajSeq.__basicsize__
        td.NativizedBaseTrajSeq = LookAlike
        try:
            import trelix_engine as e
        except ImportError as error:
            print("refused", "NativizedBaseTrajSeq" in str(error))
        else:
            e.trajectory(make_shot(), q.Config(), ROWS, points=True)
            print("accepted")
    """)
    done = run_python(code, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "refused True\n", "")


# A memory limit for the child (address space): the engine's estimate must
# refuse a batch that would pass it, with its own message, before the
# shots that make it too large have all been read.
LIMITED = PRELUDE + """
import resource, re
def vm():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize"))
limit = vm() + {extra}
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
try:
    {call}
    print("no error")
except MemoryError as error:
    print(bool(re.fullmatch(r"\\d+ flights of \\d+ rows( \\(\\d+ at a time, of up to \\d+ points "
                            r"each\\))? need about .* GB, more than the .* GB of memory available",
                            str(error))), repr(error)[:200])
"""


@pytest.mark.skipif(bool(os.environ.get("TRELIX_SANITIZED")),
                    reason="the sanitizers' shadow memory leaves no room for an address-space limit")
@pytest.mark.parametrize("extra, setup_and_call", [
    # A small first shot, then shots of a 200 000-point drag table each.
    (400 << 20,
     "big = make_shot(table=[{'Mach': 0.1 + i * 1e-5, 'CD': 0.3} for i in range(200000)]);"
     "e.trajectories([make_shot()] + [big] * 120, q.Config(), ROWS)"),
    # Result dicts with no rows: one million of them.
    # A million flights with no rows (each ends at once): their result dicts.
    (800 << 20, "e.trajectories(make_shot(), q.Config(cMinimumVelocity=2599.0), [], "
                "variations=[{}] * 1000000)"),
], ids=["tables_after_a_small_first_shot", "result_dicts_without_rows"])
def test_the_memory_estimate_counts_what_the_batch_holds(extra, setup_and_call):
    code = LIMITED.format(extra=extra, call=setup_and_call)
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("True "), done.stdout


# A shot whose flight is long: a change of wind every 0.01 ft for 3000 ft
# (the adaptive method cuts a step at each), 300 000 points to 1000 yd,
# about 60 MB while it flies. The limit leaves 2.5 GB of address space to
# the calls: every thread holding such a flight must be counted before
# they fly, and the same calls on fewer threads still run.
LONG_FLIGHTS = PRELUDE + """
import resource, re
def windy(count):
    speed, direction = q.Velocity(5.0, U.MPH), q.Angular(90, U.Degree)
    shot = make_shot()
    shot.winds = [q.Wind(speed, direction, q.Distance((i + 1) * 0.01, U.Foot))
                  for i in range(count)]
    return shot
long = windy(300000)
FAR = [q.Distance(1000, U.Yard)]
SPREAD = {{"muzzle_velocity": 5.0}}
def vm():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm() + {extra}, resource.RLIM_INFINITY))
before = e.derivative_evaluations()
try:
    result = {call}
except MemoryError as error:
    print("refused before flying:", e.derivative_evaluations() == before, str(error))
else:
    flights = result if isinstance(result, list) else [result]
    print("flew:", [type(f).__name__ for f in flights if not isinstance(f, dict)])
"""

GB = 1 << 30
REFUSED = r"refused before flying: True {} need about [0-9.]+ GB, more than the [0-9.]+ GB of " \
          r"memory available\n"


@pytest.mark.skipif(bool(os.environ.get("TRELIX_SANITIZED")),
                    reason="the sanitizers' shadow memory leaves no room for an address-space limit")
@pytest.mark.parametrize("extra, call, expected", [
    (5 * GB // 2, "e.trajectories([long] * 64, q.Config(), FAR, threads=64)",
     REFUSED.format(r"64 flights of 1 rows \(64 at a time, of up to 300\d\d\d points each\)")),
    (5 * GB // 2, "e.trajectories(long, q.Config(), FAR, zero_distance=FAR[0], "
                  "variations=[{}] * 64, threads=64)",
     REFUSED.format(r"64 flights of 1 rows \(64 at a time, of up to 300\d\d\d points each\)")),
    (5 * GB // 2, "e.monte_carlo(long, q.Config(), FAR[0], 256, SPREAD, 1, threads=64, lanes=1)",
     REFUSED.format(r"256 samples on 64 threads \(one flight of up to 300\d\d\d points each\)")),
    (5 * GB // 2, "e.monte_carlo(long, q.Config(), FAR[0], 256, SPREAD, 1, threads=64, lanes=8)",
     REFUSED.format(r"256 samples on 64 threads \(8 lanes each, a copy of the shot in each\)")),
    (80 << 20, "e.trajectory(long, q.Config(), FAR, points=True)",
     REFUSED.format(r"1 rows of a flight of up to 300\d\d\d points")),
    (60 << 20, "e.zero_elevation(long, q.Config(), FAR[0])",
     REFUSED.format(r"the zero search's trials of up to 300\d\d\d points")),
    # What fits still runs under the same limits.
    (5 * GB // 2, "e.trajectories([long] * 32, q.Config(), FAR, threads=16)", r"flew: \[\]\n"),
    (5 * GB // 2, "e.monte_carlo(long, q.Config(), FAR[0], 32, SPREAD, 1, threads=16, lanes=1)",
     r"flew: \[\]\n"),
    (5 * GB // 2, "e.monte_carlo(long, q.Config(), FAR[0], 256, SPREAD, 1, threads=16, lanes=8)",
     r"flew: \[\]\n"),
    (80 << 20, "e.trajectory(windy(30000), q.Config(), FAR, points=True)", r"flew: \[\]\n"),
], ids=["batch", "batch_zeroed_variations", "monte_carlo_one_lane", "monte_carlo_lanes",
        "trajectory_points", "zero", "batch_on_fewer_threads", "monte_carlo_one_lane_fewer",
        "monte_carlo_lanes_fewer", "trajectory_shorter_schedule"])
def test_the_memory_estimate_counts_the_flights_the_threads_hold(extra, call, expected):
    done = run_python(LONG_FLIGHTS.format(extra=extra, call=call), timeout=180)
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(expected, done.stdout), done.stdout


@pytest.mark.parametrize("call, message", [
    (lambda e: e.trajectories(make_shot(), q.Config(), ROWS, zero_distance=ZERO,
                              variations=[{"bc": 0.25}, {"barrel_elevation": 0.001}]),
     r"^variations\[1\] sets barrel_elevation, which zero_distance replaces with the zero "
     r"search's: give one or the other$"),
    (lambda e: e.trajectory(make_shot(), q.Config(), ROWS, method="rk4", tolerance=1e-6),
     r"^tolerance is the step control of method='adaptive'; method='rk4' steps by the "
     r"config's cStepMultiplier: give one or the other$"),
    (lambda e: e.zero_elevation(make_shot(), q.Config(), ZERO, method="rk4", tolerance=1e-6),
     r"^tolerance is the step control of method='adaptive'"),
    (lambda e: e.monte_carlo(make_shot(), q.Config(), ZERO, 10, {"bc": 0.001}, 1,
                             target_center=(0.0, 0.1)),
     r"^target_center places the target, and there is none: give target too$"),
], ids=["zero_distance_and_elevation", "rk4_and_tolerance", "zero_rk4_and_tolerance",
        "target_center_without_target"])
def test_arguments_that_cannot_both_take_effect_are_refused(engine, call, message):
    with pytest.raises(ValueError, match=message):
        call(engine)


def test_zeroing_with_variations_that_leave_the_elevation_still_flies(engine):
    varied = engine.trajectories(make_shot(), q.Config(), ROWS, zero_distance=ZERO,
                                 variations=[{"bc": 0.2}, {"muzzle_velocity": 2700.0}],
                                 native=True)
    assert varied["errors"] == [None, None]
    assert varied["barrel_elevation"][0] != varied["barrel_elevation"][1]


@pytest.mark.parametrize("key, values", [
    ("position.x", [3000.0 * (i + 1) / 2000 for i in range(2000)]),
    ("time", [1.5 * (i + 1) / 2000 for i in range(2000)]),
    ("velocity.x", [1000.0 + 1500.0 * i / 2000 for i in range(2000)]),  # falls along the flight
    ("position.y", [-1.0 - i / 100 for i in range(2000)] + [-0.1, 0.0, 0.0, 0.2]),  # up, then down
    ("mach", [1.0 + i / 2000 for i in range(2000)]),
], ids=["position.x", "time", "velocity.x", "position.y", "mach"])
def test_rows_in_any_order_are_the_same_rows_at_the_same_cost(engine, key, values):
    """Descending, shuffled or repeated `at`: each row is the one the value
    gets in ascending order, bit for bit, and the walk through the flight's
    points costs about the same in either order (it restarted from the
    muzzle for every value that was not past the ones before)."""
    shot = make_shot(wind=(10.0, 90.0))
    shot.barrel_elevation = q.Angular(0.003, U.Radian)  # up to the apex, then down
    config = q.Config(cStepMultiplier=0.05)  # thousands of points to walk through

    def rows(at):
        return engine.trajectory(shot, config, at, key=key, method="rk4",
                                 native=True)["rows"].tolist()

    def cost(at):
        best = math.inf
        for _ in range(3):
            start = time.perf_counter()
            rows(at)
            best = min(best, time.perf_counter() - start)
        return best

    ascending = rows(sorted(values))
    by_value = dict(zip(sorted(values), ascending))
    assert rows(sorted(values, reverse=True)) == [by_value[v] for v in sorted(values, reverse=True)]
    shuffled = values * 2
    random.Random(5).shuffle(shuffled)
    assert rows(shuffled) == [by_value[v] for v in shuffled]
    up, down = cost(sorted(values)), cost(sorted(values, reverse=True))
    assert max(up, down) < 2.0 * min(up, down) + 0.02


def test_ctrl_c_after_the_flight_while_rows_are_found(engine, ctrl_c):
    """Ctrl-C a little after a long flight has ended, while 20 000 rows in
    descending order are found on its points: the call (or the wait right
    after it) ends promptly; finding them took tens of seconds before."""
    import signal
    import threading

    config = q.Config(cStepMultiplier=0.002)  # a fifth of a second of flight here
    at = [3000.0 * (20000 - i) / 20000 for i in range(20000)]
    start = time.perf_counter()
    engine.trajectory(make_shot(), config, at[:1], method="rk4")
    flight = time.perf_counter() - start
    timer = threading.Timer(1.5 * flight, os.kill, (os.getpid(), signal.SIGINT))
    start = time.perf_counter()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.trajectory(make_shot(), config, at, method="rk4", native=True)
            time.sleep(5.0)  # Ctrl-C came after the call returned: handled here
        elapsed = time.perf_counter() - start
    finally:
        timer.cancel()
    assert elapsed < 1.5 * flight + 1.0


@pytest.mark.parametrize("n", [1, 2, 10, 13, 25, 97, 1000])
def test_the_wilson_interval_holds_its_proportion(engine, n):
    """All hits: the interval ends at exactly 1; none: it starts at exactly
    0; in between it contains the proportion; always within [0, 1]."""
    shot, config, distance = make_shot(), q.Config(), q.Distance(300, U.Yard)
    spreads = {"muzzle_velocity": 30.0, "bc": 0.01}
    every = engine.monte_carlo(shot, config, distance, n, spreads, 3,
                               target=q.Distance(1000, U.Foot))
    none = engine.monte_carlo(shot, config, distance, n, spreads, 3, target=q.Distance(1, U.Inch),
                              target_center=(q.Distance(50, U.Foot), q.Distance(50, U.Foot)))
    some = engine.monte_carlo(shot, config, distance, n, spreads, 3, target=q.Distance(2, U.Inch))
    assert (every["hits"], every["confidence_interval"][1]) == (n, 1.0)
    assert (none["hits"], none["confidence_interval"][0]) == (0, 0.0)
    for result in (every, none, some):
        low, high = result["confidence_interval"]
        assert 0.0 <= low <= result["hit_probability"] <= high <= 1.0
        assert math.isfinite(low) and math.isfinite(high)
