"""Concurrency: the readers from many Python threads (each holding the
interpreter lock in turn, switching as often as the interpreter allows and
inside the readers' own attribute reads), the read-only core operations
from many native threads on one shared record, and the first log calls of
several native threads at once."""

import sys
import threading
import time

import pytest

import py_orbitalquarry as pq
from _hostile_objects import (
    NS,
    DragDataPoint,
    ns_atmo,
    ns_config,
    ns_coriolis,
    ns_wind,
    standard_shot,
    table,
    traceback_head,
    with_properties,
)

THREADS = 8


class Boom(Exception):
    pass


def yielding(value):
    """A getter that gives up the interpreter lock before it answers, so that
    another thread runs in the middle of the reader's walk."""

    def get(self):
        time.sleep(0)
        return value

    return get


def raising(self):
    time.sleep(0)
    raise Boom("getter")


def reader_cases():
    shot = standard_shot()
    slow_atmo = with_properties(**{name: yielding(v) for name, v in ns_atmo().__dict__.items()})
    slow_shot = standard_shot()
    slow_shot.ammo.dm.drag_table = [with_properties(Mach=yielding(p.Mach), CD=yielding(p.CD))
                                    for p in table(5)]
    slow_shot._winds = (with_properties(velocity=yielding(NS(_fps=3.0)),
                                        direction_from=yielding(NS(_rad=0.5)),
                                        until_distance=yielding(NS(_feet=100.0)),
                                        MAX_DISTANCE_FEET=yielding(1e8)),)
    failing_shot = standard_shot()
    failing_shot.weapon.sight_height = with_properties(_feet=raising)
    return [
        ("TRELIX_ShotProps_from_pyobject", shot),
        ("TRELIX_ShotProps_from_pyobject", slow_shot),
        ("TRELIX_ShotProps_from_pyobject", failing_shot),
        ("TRELIX_ShotProps_from_pyobject", standard_shot(twist=1e-200)),
        ("TRELIX_Atmosphere_from_pyobject", slow_atmo),
        ("TRELIX_Atmosphere_from_pyobject", with_properties(_t0=raising)),
        ("TRELIX_Config_from_pyobject", ns_config()),
        ("TRELIX_Config_from_pyobject", ns_config(cMaxIterations=2.5)),
        ("TRELIX_Coriolis_from_pyobject", ns_coriolis()),
        ("TRELIX_Coriolis_from_pyobject", with_properties(sin_lat=raising)),
        ("TRELIX_Curve_from_pylist", pq.TableG7),
        ("TRELIX_Curve_from_pylist", table(1)),
        ("TRELIX_MachList_from_pylist", pq.TableG1),
        ("TRELIX_WindSock_from_pytuple", (ns_wind(until=50.0), ns_wind(until=80.0))),
        ("TRELIX_WindSock_from_pytuple", (ns_wind(), NS())),
        ("_attribute_to_key", "".join(["position", ".y"])),
        ("_attribute_to_key", "nothing"),
        ("_key_to_attribute", 99),
        ("v3d_to_vector", (1.0, 2.0, 3.0)),
        ("feet_from_c", 3.5),
    ]


def snapshot(outcome):
    """Everything observable about one call, as text (floats by repr, so
    equal text means bit-identical numbers apart from NaN payloads)."""
    view, exc, failure_value = outcome
    if exc is None:
        return ("ok", repr(view))
    tb = exc.__traceback__
    return ("failed", type(exc).__name__, str(exc), traceback_head(exc), tb.tb_lineno,
            repr(view), failure_value)


def test_readers_from_many_python_threads(tm):
    cases = reader_cases()
    reference = [snapshot(tm.rel_call(f, a)) for f, a in cases]
    assert {r[0] for r in reference} == {"ok", "failed"}
    reps = 30
    mismatches = []
    barrier = threading.Barrier(THREADS)

    def work(k):
        barrier.wait()
        for rep in range(reps):
            for j in range(len(cases)):
                i = (j + k + rep) % len(cases)  # threads call different readers at once
                got = snapshot(tm.rel_call(*cases[i]))
                if got != reference[i]:
                    mismatches.append((cases[i][0], got, reference[i]))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert mismatches == []


MACHS = [0.0, 0.3, 0.5, 0.775, 0.9, 0.95, 1.0, 1.0001, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0,
         10.0, -1.0]
TIMES = [0.0, 0.01, 0.5, 1.0, 1.7, 3.0]
# Near the base altitude, ordinary, above the troposphere, colder than the
# lowest temperature, colder than absolute zero.
ALTITUDES = [500.0, 520.0, 529.9, 530.0, 0.0, -2000.0, 5000.0, 36089.0, 36090.0, 60000.0,
             200000.0]
VELOCITIES = [(2800.0, 0.0, 0.0), (1500.0, -30.0, 4.0), (0.0, 0.0, 0.0), (-100.0, 50.0, -20.0)]


def short_table_shot():
    shot = standard_shot()
    shot.ammo.dm.drag_table = table(5)  # a linear segment search
    return shot


@pytest.mark.parametrize("make_shot", [
    standard_shot,  # long table: binary segment search; full Coriolis
    short_table_shot,
    lambda: standard_shot(latitude=False),  # no Coriolis object
], ids=["long-table", "short-table", "no-coriolis"])
def test_core_operations_from_native_threads(tm, make_shot):
    args = (make_shot(), MACHS, TIMES, ALTITUDES, VELOCITIES)
    single, mismatches, comparisons = tm.rel_core_threads(*args, 1, 1)
    assert (mismatches, comparisons) == (0, len(single))
    reps = 300
    reference, mismatches, comparisons = tm.rel_core_threads(*args, THREADS, reps)
    assert comparisons == THREADS * reps * len(reference)
    assert mismatches == 0
    assert repr(reference) == repr(single)


def test_flat_fire_acceleration_is_zero_from_every_thread(tm):
    shot = standard_shot()
    shot.azimuth = None  # flat fire only
    reference, mismatches, _ = tm.rel_core_threads(shot, [], [], [], VELOCITIES, THREADS, 200)
    assert mismatches == 0
    assert all(a == 0.0 for a in reference)


LOG_RACE = """
import os
import _trelix_test as tm
tm.rel_log_race({n})
# The level was read by the first calls: changing the variable now must
# not change which lines the next calls write.
os.environ["TRELIX_LOG_LEVEL"] = "{later}"
tm.rel_log_race({n})
"""


@pytest.mark.parametrize("level, errors, warnings", [
    ("35", True, False),  # between WARNING and ERROR
    ("30", True, True),
    ("  40abc", True, False),
    ("41", False, False),
    ("abc", False, False),
    (None, False, False),  # unset: CRITICAL only
])
def test_first_log_calls_from_many_threads_agree_on_the_level(python_subprocess, level,
                                                              errors, warnings):
    n = 12
    later = "60" if errors or warnings else "0"
    env = {} if level is None else {"TRELIX_LOG_LEVEL": level}
    code = LOG_RACE.format(n=n, later=later)
    if level is None:
        code = "import os\nos.environ.pop('TRELIX_LOG_LEVEL', None)\n" + code
    for attempt in range(3):
        r = python_subprocess(code, env=env)
        assert r.returncode == 0, r.stderr
        # Pieces of lines written at the same moment may interleave; each
        # message is one piece, so count messages, not lines.
        error_lines = r.stderr.count("Division by zero in TRELIX_getCorrection.")
        warning_lines = r.stderr.count("Density request for altitude above troposphere.")
        assert error_lines == (2 * n if errors else 0), r.stderr
        assert warning_lines == (2 * n if warnings else 0), r.stderr
        assert r.stderr.count("\x1b[31m") == error_lines  # the ERROR colour
        assert r.stderr.count("\x1b[33m") == warning_lines  # the WARNING colour
