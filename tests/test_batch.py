"""The example engine on many threads: trajectory() and zero_elevation()
without the interpreter lock, the batch call trajectories(), and Ctrl-C in
them and in monte_carlo() (whose results test_monte_carlo.py checks)."""

import _thread
import contextlib
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import py_orbitalquarry as q
from _shots import NATIVE_COLUMNS, as_units, make_shot
from conftest import CTRL_C_HANDLER

U = q.Unit
RANGES = [q.Distance(100 * i, U.Yard) for i in range(11)]
ZERO = q.Distance(100, U.Yard)
THREADS = (1, 3, 8)

# Scalar row fields and the raw value that carries each one's bits.
SCALARS = {
    "time": lambda v: v,
    "distance": lambda v: v._feet,
    "los_distance": lambda v: v._feet,
    "drop": lambda v: v._feet,
    "drop_angle": lambda v: v._rad,
    "windage": lambda v: v._feet,
    "windage_angle": lambda v: v._rad,
    "spin_drift": lambda v: v._feet,
    "speed": lambda v: v,
    "mach": lambda v: v,
    "energy": lambda v: v,
    "ogw": lambda v: v,
}


def raw_rows(result):
    """Every row of a trajectory() dict as plain floats (vectors included)."""
    return [
        [get(row[name]) for name, get in SCALARS.items()]
        + [row["position"].x, row["position"].y, row["position"].z,
           row["velocity"].x, row["velocity"].y, row["velocity"].z]
        for row in result["rows"]
    ]


def zeroed(engine, shot, config):
    shot.barrel_elevation = engine.zero_elevation(shot, config, ZERO)
    return shot


def variety():
    """Shots that differ in every input a flight depends on."""
    return [
        make_shot(),
        make_shot(velocity=2800.0, wind=(5.0, 270.0)),
        make_shot(bc=0.3, table=q.TableG1, twist=-9.0, wind=(15.0, 45.0)),
        make_shot(latitude=-30.0, azimuth=200.0, sight_height=2.5),
        make_shot(velocity=2300.0, wind=(8.0, 180.0), latitude=None, azimuth=None),
    ]


# ---- Batch results are the single calls' results ----------------------------------------


@pytest.mark.parametrize("threads", THREADS)
def test_batch_equals_single_calls_bit_for_bit(engine, threads):
    config = q.Config()
    shots = variety() * 3
    batch = engine.trajectories(shots, config, RANGES, zero_distance=ZERO, threads=threads)
    native = engine.trajectories(shots, config, RANGES, zero_distance=ZERO, threads=threads,
                                 native=True)
    rows = np.asarray(native["rows"])
    assert native["columns"] == NATIVE_COLUMNS
    assert rows.shape == (len(shots), len(RANGES), len(NATIVE_COLUMNS))
    assert native["errors"] == [None] * len(shots)
    for i, shot in enumerate(shots):
        elevation = engine.zero_elevation(shot, config, ZERO)
        shot.barrel_elevation = elevation
        single = engine.trajectory(shot, config, RANGES)
        assert batch[i]["barrel_elevation"]._rad == elevation._rad
        assert native["barrel_elevation"][i] == elevation._rad
        assert raw_rows(batch[i]) == raw_rows(single)
        assert [as_units(r) for r in rows[i].tolist()] == [r[:len(SCALARS)]
                                                           for r in raw_rows(single)]
        for name in ("stop", "key", "stability_coefficient", "muzzle_velocity"):
            assert batch[i][name] == single[name]


def test_batch_without_zero_flies_each_shot_at_its_elevation(engine):
    config = q.Config()
    shots = [zeroed(engine, s, config) for s in variety()]
    for s, e in zip(shots, (0.001, 0.002, 0.0, -0.001, 0.003)):
        s.barrel_elevation = q.Angular(s.barrel_elevation._rad + e, U.Radian)
    batch = engine.trajectories(shots, config, [0.5, 1.0], key="time", threads=4)
    for shot, result in zip(shots, batch):
        assert raw_rows(result) == raw_rows(engine.trajectory(shot, config, [0.5, 1.0], key="time"))


VARIATIONS = [
    ({"muzzle_velocity": q.Velocity(2700, U.FPS)}, {"velocity": 2700.0}),
    ({"muzzle_velocity": 2450.0}, {"velocity": 2450.0}),
    ({"bc": 0.31}, {"bc": 0.31}),
    ({"wind_speed": q.Velocity(4, U.MPH)}, {"wind": (4.0, 90.0)}),
    ({"wind_direction": q.Angular(250, U.Degree)}, {"wind": (10.0, 250.0)}),
    ({"wind_speed": q.Velocity(0, U.MPH), "bc": 0.2, "muzzle_velocity": 2650.0},
     {"wind": (0.0, 90.0), "bc": 0.2, "velocity": 2650.0}),
]


@pytest.mark.parametrize("threads", (1, 6))
def test_variations_equal_shots_built_with_those_values(engine, threads):
    config = q.Config()
    base = make_shot(wind=(10.0, 90.0))
    batch = engine.trajectories(base, config, RANGES, zero_distance=ZERO, threads=threads,
                                variations=[v for v, _ in VARIATIONS])
    for (_, built), result in zip(VARIATIONS, batch):
        shot = zeroed(engine, make_shot(**{"wind": (10.0, 90.0), **built}), config)
        single = engine.trajectory(shot, config, RANGES)
        assert raw_rows(result) == raw_rows(single)
        assert result["stability_coefficient"] == single["stability_coefficient"]


def _set_bc(shot, bc):
    shot.ammo.dm.BC = bc


def _set_elevation(shot, rad):
    shot.barrel_elevation = q.Angular(rad, U.Radian)


def _set_velocity(shot, fps):
    shot.ammo.mv = q.Velocity(fps, U.FPS)


@pytest.mark.parametrize("entry, value, prepare", [
    ("muzzle_velocity", -5.0, _set_velocity),
    ("muzzle_velocity", 0.0, _set_velocity),
    ("bc", 0.0, _set_bc),
    ("bc", -0.2, _set_bc),
    ("barrel_elevation", 2.0, _set_elevation),
    ("barrel_elevation", -1.6, _set_elevation),
])
def test_a_variation_is_checked_as_a_shot_with_its_value(engine, entry, value, prepare):
    """One rule, one message: the variation's failure is the single shot's."""
    shot = make_shot()
    prepare(shot, value)
    with pytest.raises(ValueError) as single:
        engine.trajectory(shot, q.Config(), RANGES)
    batch = engine.trajectories(make_shot(), q.Config(), RANGES, variations=[{entry: value}, {}])
    assert type(batch[0]) is ValueError and str(batch[0]) == str(single.value)
    assert isinstance(batch[1], dict)


def test_failing_shots_are_reported_in_their_places(engine):
    config = q.Config(cMinimumVelocity=1500.0)
    good = make_shot()
    slow = make_shot(velocity=1600.0)  # below 1500 ft/s before the zero at 100 yd
    shots = [good, object(), slow, good]
    near = RANGES[:6]
    batch = engine.trajectories(shots, config, near, zero_distance=ZERO, threads=4)
    native = engine.trajectories(shots, config, near, zero_distance=ZERO, threads=4, native=True)
    expected = raw_rows(engine.trajectory(zeroed(engine, make_shot(), config), config, near))
    for i in (0, 3):
        assert raw_rows(batch[i]) == expected
        assert native["errors"][i] is None
    for results in (batch, native["errors"]):
        assert isinstance(results[1], AttributeError)
        assert isinstance(results[2], ValueError)
        assert "zero distance 100 yd is beyond the reach of this shot" in str(results[2])
        assert "where it slows below the minimum velocity (1500 ft/s)" in str(results[2])
    rows = np.asarray(native["rows"])
    assert np.isnan(rows[1:3]).all() and np.isfinite(rows[[0, 3]]).all()
    assert native["stop"] == ["target", None, None, "target"]


def test_a_variation_that_cannot_fly_fails_alone(engine):
    config = q.Config()
    batch = engine.trajectories(make_shot(), config, RANGES[:2], threads=2,
                                variations=[{"bc": 0.25}, {"wind_speed": 3.0}, {"bc": 0.26}])
    assert isinstance(batch[1], ValueError) and "no wind to vary" in str(batch[1])
    assert batch[0]["rows"][1]["drop"]._feet != batch[2]["rows"][1]["drop"]._feet


def test_batch_of_nothing_and_progress(engine):
    config = q.Config()
    assert engine.trajectories([], config, RANGES) == []
    assert np.asarray(engine.trajectories([], config, RANGES, native=True)["rows"]).size == 0
    seen = []
    engine.trajectories([make_shot()] * 20, config, RANGES, threads=2, progress=seen.append)
    assert seen and seen[-1] == 20 and seen == sorted(seen)


@pytest.mark.parametrize("call, error, message", [
    (dict(threads=0), ValueError, r"threads must be from 1 to 1024, got 0"),
    (dict(threads=10**30), ValueError, r"threads must be from 1 to 1024"),
    (dict(threads=2.0), TypeError, r"threads must be an int or None, got float"),
    (dict(progress=3), TypeError, r"progress must be callable or None"),
    (dict(variations=[{"speed": 1}]), ValueError,
     r"variations\[0\] has an unknown entry 'speed' \(known: muzzle_velocity, bc, "),
    (dict(variations=[{}, 5]), TypeError, r"variations\[1\] must be a dict, got int"),
    (dict(variations=[{"bc": math.inf}]), ValueError, r"variations\[0\]\[bc\] must be finite"),
    (dict(variations=5), TypeError, r"variations must be a sequence of dicts"),
    (dict(zero_distance=-1.0), ValueError, r"zero distance must be positive, got -1 ft"),
    (dict(zero_distance=math.nan), ValueError, r"^zero_distance must not be NaN$"),
    (dict(zero_distance="far"), TypeError,
     r"^zero_distance must be a number or a Distance, got str$"),
    (dict(drag_factor="x"), TypeError, r"^drag_factor must be a number, got str$"),
    (dict(key=3), TypeError, r"^key must be str, not int$"),
    (dict(at=[100.0, math.nan]), ValueError, r"^at\[1\] must not be NaN$"),
    (dict(variations={"bc": 0.3}), TypeError,
     r"^variations must be a sequence of dicts, got dict$"),
    (dict(variations=[{"bc": math.nan}]), ValueError, r"^variations\[0\]\[bc\] must not be NaN$"),
    (dict(variations=[{"muzzle_velocity": "fast"}]), TypeError,
     r"^variations\[0\]\[muzzle_velocity\] must be a number or a Velocity, got str$"),
    (dict(shots="ab"), TypeError, r"^shots must be a sequence of shots, got str$"),
    (dict(shots=make_shot()), TypeError, r"^shots must be a sequence of shots, got Shot$"),
    (dict(shots=[make_shot()] * 100000, at=[1.0] * 100000, native=True), MemoryError,
     r"^100000 flights of 100000 rows need about 9\d\d GB, more than the .* GB of memory "
     r"available$"),
    (dict(shots=[make_shot()], bogus=1), TypeError,
     r"^trajectories\(\) got an unexpected keyword argument 'bogus'$"),
])
def test_batch_argument_errors(engine, call, error, message):
    call = {"shots": make_shot() if "variations" in call else [make_shot()], "at": RANGES, **call}
    with pytest.raises(error, match=message):
        engine.trajectories(call.pop("shots"), q.Config(), call.pop("at"), **call)


LOS = "los_distance"


def los(engine, **options):
    return lambda progress: engine.trajectories(
        [make_shot()] * 3 if "variations" not in options else make_shot(), q.Config(), RANGES[:3],
        key=LOS, progress=progress, **options)


def batch_with(engine, config, shots=None):
    shots = shots if shots is not None else [make_shot()] * 3
    return lambda progress: engine.trajectories(shots, config, RANGES[:3], progress=progress)


@pytest.mark.parametrize("call, error, message", [
    (lambda e: los(e, variations=[{"muzzle_velocity": 2500.0}] * 3), ValueError,
     r"^variations\[0\] sets muzzle_velocity: key='los_distance' takes variations of "
     r"barrel_elevation only; give shots with their own muzzle_velocity instead$"),
    (lambda e: los(e, variations=[{}, {"speed": 1.0}, {}]), ValueError,
     r"^variations\[1\] has the unknown entry 'speed'$"),
    (lambda e: los(e, variations=[{"barrel_elevation": 0.001}] * 3, zero_distance=ZERO),
     ValueError, r"^variations\[0\] sets barrel_elevation, which zero_distance replaces"),
    (lambda e: lambda p: e.trajectories([make_shot()] * 3, q.Config(), [100.0, math.nan],
                                        key=LOS, progress=p), ValueError,
     r"^line-of-sight distances must be finite and >= 0, got nan$"),
    (lambda e: los(e, zero_distance=-3.0), ValueError, r"^zero distance must be positive"),
    (lambda e: los(e, drag_factor=-1.0), ValueError, r"^drag_factor must be a finite number"),
    (lambda e: los(e, threads=0), ValueError, r"^threads must be from 1 to 1024, got 0$"),
    (lambda e: los(e, method="euler"), ValueError, r"^method must be 'adaptive' or 'rk4'"),
    (lambda e: los(e, tolerance=-1.0), ValueError, r"^tolerance must be a finite number > 0"),
    (lambda e: los(e, fields=["nope"]), ValueError, r"^unknown row field 'nope'$"),
    (lambda e: lambda p: e.trajectories([make_shot()] * 3, q.Config(cStepMultiplier=-1.0),
                                        RANGES[:3], key=LOS, progress=p), ValueError,
     r"^cStepMultiplier must be a finite number > 0, got -1$"),
    (lambda e: lambda p: e.trajectories([make_shot()] * 3, None, RANGES[:3], key=LOS,
                                        progress=p), TypeError,
     r"^config is required with a py_orbitalquarry shot \(only a prepared shot holds its "
     r"own\)$"),
    (lambda e: lambda p: e.trajectories([e.prepare(make_shot(), q.Config())] * 3, q.Config(),
                                        RANGES[:3], key=LOS, progress=p), TypeError,
     r"^prepared shots hold their config: leave config out or pass None, got Config$"),
    # One config for every shot of a batch: its fault is the call's.
    (lambda e: batch_with(e, q.Config(cStepMultiplier=-1.0)), ValueError,
     r"^cStepMultiplier must be a finite number > 0, got -1$"),
    (lambda e: batch_with(e, q.Config(cMinimumVelocity=math.nan)), ValueError,
     r"^cMinimumVelocity must be a finite number, got nan ft/s$"),
    (lambda e: batch_with(e, "not a config"), AttributeError, r"cStepMultiplier"),
    (lambda e: batch_with(e, None), TypeError,
     r"^config is required with a py_orbitalquarry shot \(only a prepared shot holds its "
     r"own\)$"),
    (lambda e: batch_with(e, q.Config(), [e.prepare(make_shot(), q.Config())] * 3), TypeError,
     r"^prepared shots hold their config: leave config out or pass None, got Config$"),
], ids=["los-velocity", "los-unknown", "los-elevation-and-zero", "los-at", "los-zero",
        "los-drag", "los-threads", "los-method", "los-tolerance", "los-fields", "los-config",
        "los-no-config", "los-prepared-given-a-config", "config", "config-nan", "config-unreadable", "no-config", "prepared-given-a-config"])
def test_an_argument_wrong_for_every_flight_is_raised_once_before_any(engine, call, error,
                                                                      message):
    seen = []
    with pytest.raises(error, match=message):
        call(engine)(seen.append)
    assert seen == []  # no flight flew, none was reported


@pytest.mark.parametrize("call, total", [
    (lambda e, progress: e.trajectories(
        make_shot(), q.Config(), RANGES, threads=2, progress=progress,
        variations=[{"muzzle_velocity": 2500.0 + i} for i in range(300)]), 300),
    (lambda e, progress: e.trajectories([make_shot()] * 3, q.Config(), RANGES[:3], key=LOS,
                                        progress=progress), 3),
    (lambda e, progress: e.monte_carlo(make_shot(), q.Config(), ZERO, 5000, {"bc": 0.002}, 1,
                                       threads=2, progress=progress), 5000),
], ids=["trajectories", "los", "monte_carlo"])
def test_the_documented_progress_example_with_tqdm(engine, call, total):
    """Both calls say in their own docstring and signature how progress is
    called, with the tqdm example that this runs."""
    import inspect
    import io

    tqdm = pytest.importorskip("tqdm").tqdm
    for function in (engine.trajectories, engine.monte_carlo):
        assert "progress" in inspect.signature(function).parameters
        said = " ".join(function.__doc__.split())
        assert "progress=lambda done: bar.update(done - bar.n)" in said
        assert "on the calling thread" in said and "raises cancels" in said
    shown, seen = io.StringIO(), []

    def progress(done):
        seen.append(done)
        bar.update(done - bar.n)

    with tqdm(total=total, file=shown, mininterval=0) as bar:
        call(engine, progress)
    assert bar.n == total and seen[-1] == total and seen == sorted(seen)
    assert f"{total}/{total}" in shown.getvalue()


class Clearing:
    """Reading it empties `victims` (through any attribute, or through its
    `_fps`), as a getter with side effects could."""

    def __init__(self, victims, real=None):
        self.victims, self.real = victims, real

    def __getattr__(self, name):
        self.victims.clear()
        return 2500.0 if name == "_fps" else getattr(self.real, name)


@pytest.mark.parametrize("varied", [False, True], ids=["shots", "variations"])
def test_a_batch_list_emptied_while_it_is_read(engine, varied):
    """The batch flies what the list held when it was called."""
    config = q.Config()
    items = []
    if varied:
        items[:] = [{"muzzle_velocity": Clearing(items)}] + [{"muzzle_velocity": 2500.0}] * 40
        batch = engine.trajectories(make_shot(), config, RANGES, variations=items, threads=4)
    else:
        items[:] = [Clearing(items, make_shot())] + [make_shot()] * 40
        batch = engine.trajectories(items, config, RANGES, threads=4)
    assert items == [] and len(batch) == 41
    assert all(raw_rows(r) == raw_rows(batch[-1]) for r in batch)


def test_progress_that_raises_ends_the_batch(engine):
    def stop(done):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        engine.trajectories([make_shot()] * 5000, q.Config(), RANGES, zero_distance=ZERO,
                            threads=2, progress=stop)


# ---- Without the lock ------------------------------------------------------------------


def test_python_threads_share_the_engine(engine):
    """Calls from many Python threads at once, each releasing the lock for
    its flight and zero search, give the serial results."""
    config = q.Config()
    shots = variety()
    expected = [raw_rows(engine.trajectory(zeroed(engine, s, config), config, RANGES))
                for s in shots]
    failures = []

    def run(k):
        shot = shots[k % len(shots)]
        for _ in range(10):
            elevation = engine.zero_elevation(shot, config, ZERO)
            if elevation._rad != shot.barrel_elevation._rad:
                failures.append(("zero", k))
            if raw_rows(engine.trajectory(shot, config, RANGES)) != expected[k % len(shots)]:
                failures.append(("rows", k))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# The longest flight a call allows, the step limit's million fixed steps (a
# quarter of a second here), and a zero search that cannot converge (its
# two hundred trials take seconds).
LONG_FLIGHT = q.Config(cStepMultiplier=0.00001)
ENDLESS_ZERO = q.Config(cStepMultiplier=0.001, cZeroFindingAccuracy=0.0, cMaxIterations=10**6)


@pytest.mark.parametrize("call", [
    lambda e: e.trajectory(make_shot(), LONG_FLIGHT, [100.0], key="time", method="rk4"),
    # Trials of a tenth of a second or more each.
    lambda e: e.zero_elevation(make_shot(), q.Config(cStepMultiplier=0.0005),
                               q.Distance(300, U.Yard), method="rk4"),
    # One worker on the calling thread: some 6000 flights of 40 us each.
    lambda e: e.trajectories([make_shot()] * 6000, q.Config(), RANGES, native=True, threads=1),
], ids=["trajectory", "zero_elevation", "trajectories, 1 thread"])
def test_long_native_work_lets_other_threads_run(engine, call):
    """While another thread flies for a quarter of a second or more, this
    one keeps running: the lock is let go once the work proves long."""
    def fly():
        with contextlib.suppress(ValueError):  # the step limit ends the long flight
            call(engine)

    flyer = threading.Thread(target=fly)
    longest_gap, last = 0.0, time.perf_counter()
    flyer.start()  # returns once the thread runs, which may hold the lock
    while flyer.is_alive():
        now = time.perf_counter()
        longest_gap, last = max(longest_gap, now - last), now
    flyer.join()
    assert longest_gap < 0.1


def interrupt_soon(delay):
    """Ctrl-C for the main thread after `delay` seconds."""
    timer = threading.Timer(delay, _thread.interrupt_main)
    timer.start()
    return timer


@pytest.mark.parametrize("call", [
    lambda e: e.trajectory(make_shot(), LONG_FLIGHT, [100.0], key="time", method="rk4"),
    lambda e: e.zero_elevation(make_shot(), ENDLESS_ZERO, q.Distance(1000, U.Yard),
                               method="rk4"),
    lambda e: e.trajectories([make_shot()] * 100000, q.Config(), RANGES, zero_distance=ZERO,
                             threads=2),
    lambda e: e.monte_carlo(make_shot(), q.Config(), q.Distance(1000, U.Yard), 10**6,
                            {"muzzle_velocity": 10.0}, 1, threads=2),
    # One worker: the calling thread flies them itself.
    lambda e: e.trajectories([make_shot()] * 100000, q.Config(), RANGES, zero_distance=ZERO,
                             threads=1),
    lambda e: e.monte_carlo(make_shot(), q.Config(), q.Distance(1000, U.Yard), 10**6,
                            {"muzzle_velocity": 10.0}, 1, threads=1),
], ids=["trajectory", "zero_elevation", "trajectories", "monte_carlo",
        "trajectories, 1 thread", "monte_carlo, 1 thread"])
def test_ctrl_c_stops_the_native_work_promptly(engine, ctrl_c, call):
    timer = interrupt_soon(0.03)
    start = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(engine)
    finally:
        timer.cancel()
    assert time.perf_counter() - start < 3.0


@pytest.mark.parametrize("call", [
    "e.trajectories(shots, q.Config(), [q.Distance(1000, q.Unit.Yard)], "
    "zero_distance=q.Distance(100, q.Unit.Yard), threads=4, progress=running)",
    "e.monte_carlo(shot, q.Config(), q.Distance(1000, q.Unit.Yard), 10**7, "
    "{'muzzle_velocity': 10.0}, 1, threads=4, progress=running)",
], ids=["trajectories", "monte_carlo"])
def test_sigint_ends_a_long_run_in_a_child_process(engine, call):
    """A real SIGINT while the workers fly: the call ends promptly with
    KeyboardInterrupt, its workers are back in the pool (no thread more or
    fewer than before the call) and it holds no reference to what it read.

    The signal goes once the first progress report says the flights run:
    sent after a fixed delay, it could land while the shots were still
    being read (which takes longer on busy cores), in a getter whose frame,
    held by the exception's traceback, still refers to the shot."""
    code = CTRL_C_HANDLER + textwrap.dedent(f"""
        import os, sys, time
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import py_orbitalquarry as q
        import trelix_engine as e
        from _shots import NATIVE_COLUMNS, as_units, make_shot
        shot = make_shot()
        shots = [shot] * 200000
        tasks = lambda: len(os.listdir("/proc/self/task"))
        # The pool's four workers, kept between calls.
        e.trajectories([shot] * 8, q.Config(), [q.Distance(100, q.Unit.Yard)], threads=4,
                       progress=lambda done: None)
        before = (tasks(), sys.getrefcount(shot))
        reports = []
        def running(done):
            if not reports:
                print("running", flush=True)
            reports.append(done)
        when = None
        try:
            {call}
        except KeyboardInterrupt:
            when = time.monotonic()
        # Counted after the except block, whose traceback holds the frames
        # the interrupt passed through. A thread that has ended may stay
        # listed among the process's tasks a little longer while it
        # finishes exiting: wait for that (one still running would stay).
        deadline = time.monotonic() + 10.0
        while tasks() != before[0] and time.monotonic() < deadline:
            time.sleep(0.01)
        left = before == (tasks(), sys.getrefcount(shot))
        print("interrupted" if when else "finished", when, left, flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    word, when, nothing_left = out.split()
    assert word == "interrupted"
    assert float(when) - sent < 2.0
    assert nothing_left == "True"


# ---- The collector while dict results are built ---------------------------------------


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
@pytest.mark.parametrize("ending", [None, ValueError, KeyboardInterrupt],
                         ids=["done", "error", "ctrl-c"])
def test_the_collector_pauses_while_dict_results_are_built(engine, monkeypatch, enabled,
                                                           ending):
    import gc

    import py_orbitalquarry_exts.bind as bind

    real = bind.Distance
    seen = []

    def distance(*args):
        # Each Distance of a row: the state the build runs in.
        seen.append(gc.isenabled())
        if ending is not None and len(seen) == 100:
            # Python code that switches the collector meanwhile, then fails.
            (gc.disable if enabled else gc.enable)()
            raise ending("stop")
        return real(*args)

    monkeypatch.setattr(bind, "Distance", distance)
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        try:
            results = engine.trajectories(make_shot(), q.Config(), RANGES,
                                          variations=[{"bc": 0.2 + 0.001 * i} for i in range(20)],
                                          threads=2)
        except (ValueError, KeyboardInterrupt) as error:
            assert ending is not None and isinstance(error, ending)
        else:
            assert ending is None and len(results) == 20
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    assert len(seen) >= 100 and not any(seen)
