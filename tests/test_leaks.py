"""Repeated calls of every C-API function, on its success path and on its
important failure paths, leave no reference and no allocation behind.

Each case is called many times in a C loop that clears the exception after
every call; afterwards the reference counts of every object the case owns,
the interpreter's allocated blocks and the C heap in use must be where they
were (after a warm-up, which fills caches such as the traceback code
objects)."""

import os
import re
import sys

import pytest

import py_orbitalquarry as pq
import py_orbitalquarry_exts.bind as bind
from _hostile_objects import (
    NS,
    DragDataPoint,
    ns_atmo,
    ns_config,
    ns_coriolis,
    ns_wind,
    owned_objects,
    refcounts,
    settle,
    standard_shot,
    table,
    unit,
    with_properties,
)

CALLS = int(os.environ.get("TRELIX_LEAK_CALLS", "10000"))
WARMUP = 200
# Python blocks and C heap bytes that may legitimately move between two
# measurements (free lists, the measurement's own objects).
BLOCK_SLACK = 64
# A leak of even one 8-byte native allocation per call would show as
# CALLS * (8 + malloc overhead) bytes.
HEAP_SLACK = 4 * CALLS


class Boom(Exception):
    pass


def boom(*_):
    raise Boom("boom")


class RaisingEq(str):
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = str.__hash__


class AlwaysEq(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class RaisingBool:
    def __bool__(self):
        raise Boom("bool")


class IntReturnsFloat:
    def __int__(self):
        return 1.5


def fresh(text):
    # Built at run time, so not the interned constant of the same text.
    return "".join(list(text))


def shot_with(**changes):
    """The standard shot with some parts replaced after construction (the
    package's own constructors would refuse most of them)."""
    shot = standard_shot()
    for path, value in changes.items():
        target = shot
        names = path.split("__")
        for name in names[:-1]:
            target = getattr(target, name)
        setattr(target, names[-1], value)
    return shot


class ShrinkingPoint:
    """A drag point whose `Mach` getter takes the list's last point out on
    every other call and puts it back on the next, so that the readers see
    the list shrink under them on alternate calls."""

    def __init__(self, points, mach):
        self.points = points
        self.CD = 0.3
        self._mach = mach
        self.stash = []

    @property
    def Mach(self):
        if self.stash:
            self.points.append(self.stash.pop())
        else:
            self.stash.append(self.points.pop())
        return self._mach


def shrinking_table():
    points = table(3)
    points.insert(0, ShrinkingPoint(points, 0.1))
    return points


def bad_coriolis_class():
    class BadCoriolis:
        @staticmethod
        def create(latitude, azimuth, velocity):
            return ns_coriolis(flat_fire_only="1")

    return BadCoriolis


# (id, C-API function, argument factory, expected outcome: "ok", "fail" or
# "mixed"; factories may patch module globals through `monkeypatch`).
CASES = [
    ("key-ok", "_key_to_attribute", lambda mp: 5, "ok"),
    ("key-unknown", "_key_to_attribute", lambda mp: 8, "fail"),
    ("key-negative", "_key_to_attribute", lambda mp: -1, "fail"),
    ("attr-fresh-str", "_attribute_to_key", lambda mp: fresh("velocity.z"), "ok"),
    ("attr-unknown", "_attribute_to_key", lambda mp: fresh("Time"), "fail"),
    ("attr-none", "_attribute_to_key", lambda mp: None, "fail"),
    ("attr-eq-raises", "_attribute_to_key", lambda mp: RaisingEq("mach"), "fail"),
    ("attr-eq-true", "_attribute_to_key", lambda mp: AlwaysEq("zzz"), "ok"),
    ("vector-ok", "v3d_to_vector", lambda mp: (1.5, -2.5, 3.5), "ok"),
    ("vector-raises", "v3d_to_vector",
     lambda mp: (mp.setattr(bind, "Vector", boom), (1.0, 2.0, 3.0))[1], "fail"),
    ("vector-missing", "v3d_to_vector",
     lambda mp: (mp.delattr(bind, "Vector"), (1.0, 2.0, 3.0))[1], "fail"),
    ("feet-ok", "feet_from_c", lambda mp: 12.5, "ok"),
    ("feet-raises", "feet_from_c",
     lambda mp: (mp.setattr(bind, "Distance", boom), 12.5)[1], "fail"),
    ("feet-no-unit", "feet_from_c",
     lambda mp: (mp.setattr(bind, "Unit", NS()), 12.5)[1], "fail"),
    ("rad-ok", "rad_from_c", lambda mp: 0.25, "ok"),
    ("rad-raises", "rad_from_c",
     lambda mp: (mp.setattr(bind, "Angular", boom), 0.25)[1], "fail"),
    ("atmo-ok", "TRELIX_Atmosphere_from_pyobject", lambda mp: pq.Atmo.icao(), "ok"),
    ("atmo-missing", "TRELIX_Atmosphere_from_pyobject",
     lambda mp: NS(_t0=15.0, _a0=0.0), "fail"),
    ("atmo-str", "TRELIX_Atmosphere_from_pyobject", lambda mp: ns_atmo(_mach="fast"), "fail"),
    ("atmo-getter-raises", "TRELIX_Atmosphere_from_pyobject",
     lambda mp: with_properties(density_ratio=boom), "fail"),
    ("config-ok", "TRELIX_Config_from_pyobject", lambda mp: pq.Config(), "ok"),
    ("config-float-iterations", "TRELIX_Config_from_pyobject",
     lambda mp: ns_config(cMaxIterations=10.0), "fail"),
    ("config-huge-iterations", "TRELIX_Config_from_pyobject",
     lambda mp: ns_config(cMaxIterations=2**70), "fail"),
    ("coriolis-none", "TRELIX_Coriolis_from_pyobject", lambda mp: None, "ok"),
    ("coriolis-full", "TRELIX_Coriolis_from_pyobject", lambda mp: ns_coriolis(), "ok"),
    ("coriolis-flat", "TRELIX_Coriolis_from_pyobject",
     lambda mp: pq.Coriolis.create(pq.Angular(0.5, pq.Unit.Radian), None, 2800.0), "ok"),
    ("coriolis-missing", "TRELIX_Coriolis_from_pyobject",
     lambda mp: NS(sin_lat=0.5, cos_lat=0.8), "fail"),
    ("coriolis-int-str", "TRELIX_Coriolis_from_pyobject",
     lambda mp: ns_coriolis(flat_fire_only="1"), "fail"),
    ("coriolis-int-float", "TRELIX_Coriolis_from_pyobject",
     lambda mp: ns_coriolis(flat_fire_only=IntReturnsFloat()), "fail"),
    ("coriolis-bool-raises", "TRELIX_Coriolis_from_pyobject", lambda mp: RaisingBool(), "fail"),
    ("curve-ok", "TRELIX_Curve_from_pylist", lambda mp: pq.load_table("g7"), "ok"),
    ("curve-none", "TRELIX_Curve_from_pylist", lambda mp: None, "fail"),
    ("curve-one", "TRELIX_Curve_from_pylist", lambda mp: table(1), "fail"),
    ("curve-no-cd", "TRELIX_Curve_from_pylist", lambda mp: table(3) + [NS(Mach=3.0)], "fail"),
    ("curve-cd-str", "TRELIX_Curve_from_pylist",
     lambda mp: table(3) + [NS(Mach=3.0, CD="x")], "fail"),
    ("curve-shrinking", "TRELIX_Curve_from_pylist", lambda mp: shrinking_table(), "mixed"),
    ("mach-ok", "TRELIX_MachList_from_pylist", lambda mp: pq.load_table("g1"), "ok"),
    ("mach-none", "TRELIX_MachList_from_pylist", lambda mp: None, "fail"),
    ("mach-no-mach", "TRELIX_MachList_from_pylist", lambda mp: table(2) + [NS(CD=1.0)], "fail"),
    ("mach-shrinking", "TRELIX_MachList_from_pylist", lambda mp: shrinking_table(), "mixed"),
    ("winds-empty", "TRELIX_WindSock_from_pytuple", lambda mp: (), "ok"),
    ("winds-two", "TRELIX_WindSock_from_pytuple",
     lambda mp: (ns_wind(until=100.0), ns_wind(velocity=3, until=200.0)), "ok"),
    ("winds-none", "TRELIX_WindSock_from_pytuple", lambda mp: None, "fail"),
    ("winds-no-max", "TRELIX_WindSock_from_pytuple",
     lambda mp: (ns_wind(), NS(velocity=unit("_fps", 1.0), direction_from=unit("_rad", 0.0),
                               until_distance=unit("_feet", 9.0))), "fail"),
    ("winds-bad-fps", "TRELIX_WindSock_from_pytuple",
     lambda mp: (ns_wind(), ns_wind(velocity="x")), "fail"),
    ("shot-ok", "TRELIX_ShotProps_from_pyobject", lambda mp: standard_shot(), "ok"),
    ("shot-ok-no-coriolis", "TRELIX_ShotProps_from_pyobject",
     lambda mp: standard_shot(winds=False, latitude=False), "ok"),
    ("shot-velocity-raises", "TRELIX_ShotProps_from_pyobject",
     lambda mp: shot_with(ammo__get_velocity_for_temp=boom), "fail"),
    ("shot-no-coriolis-global", "TRELIX_ShotProps_from_pyobject",
     lambda mp: (mp.delattr(bind, "Coriolis"), standard_shot())[1], "fail"),
    ("shot-table-tuple", "TRELIX_ShotProps_from_pyobject",
     lambda mp: shot_with(ammo__dm__drag_table=tuple(table(3))), "fail"),
    ("shot-weight-str", "TRELIX_ShotProps_from_pyobject",
     lambda mp: shot_with(ammo__dm__weight=unit("_grain", "heavy")), "fail"),
    ("shot-curve-fails", "TRELIX_ShotProps_from_pyobject",
     lambda mp: shot_with(ammo__dm__drag_table=table(1)), "fail"),
    ("shot-mach-fails", "TRELIX_ShotProps_from_pyobject",
     lambda mp: shot_with(ammo__dm__drag_table=[DragDataPoint(0.5, 0.2),
                                                 NS(Mach=1.0, CD=0.3), NS(CD=0.1)]), "fail"),
    ("shot-atmo-fails", "TRELIX_ShotProps_from_pyobject",
     lambda mp: shot_with(atmo=ns_atmo(_p0=None)), "fail"),
    ("shot-coriolis-fails", "TRELIX_ShotProps_from_pyobject",
     lambda mp: (mp.setattr(bind, "Coriolis", bad_coriolis_class()), standard_shot())[1],
     "fail"),
    ("shot-winds-list", "TRELIX_ShotProps_from_pyobject",
     lambda mp: shot_with(_winds=[ns_wind()]), "fail"),
    ("shot-wind-fails", "TRELIX_ShotProps_from_pyobject",
     lambda mp: shot_with(_winds=(ns_wind(), ns_wind(direction=None))), "fail"),
    ("shot-stability-throws", "TRELIX_ShotProps_from_pyobject",
     lambda mp: standard_shot(twist=1e-200), "fail"),
]


def module_globals():
    # What the converters and the shot reader look up at every call.
    names = ("Angular", "Distance", "Unit", "Vector", "Coriolis")
    found = [getattr(bind, n) for n in names if hasattr(bind, n)]
    return found + [pq.Unit.Foot, pq.Unit.Radian]


def measure(tm, fname, arg, opt):
    watched = owned_objects(arg, *module_globals())
    settle()
    refs = refcounts(watched)
    heap = tm.rel_malloc_in_use()
    blocks = sys.getallocatedblocks()
    failures, violations = tm.rel_repeat(fname, arg, CALLS, opt)
    settle()
    blocks_after = sys.getallocatedblocks()
    heap_after = tm.rel_malloc_in_use()
    return {
        "failures": failures,
        "violations": violations,
        "leaked_refs": [(o, a - b) for o, b, a in zip(watched, refs, refcounts(watched))
                        if a != b],
        "blocks": blocks_after - blocks,
        "heap": heap_after - heap,
        "watched": len(watched),
    }


@pytest.mark.parametrize("case_id, fname, make, expected", CASES, ids=[c[0] for c in CASES])
def test_repeated_calls_leave_nothing_behind(tm, monkeypatch, case_id, fname, make, expected):
    arg = make(monkeypatch)
    opt = (1, 0.5) if case_id == "shot-ok" else None
    tm.rel_repeat(fname, arg, WARMUP, opt)
    m = measure(tm, fname, arg, opt)

    if expected == "ok":
        assert m["failures"] == 0
    elif expected == "fail":
        assert m["failures"] == CALLS
    else:
        assert 0 < m["failures"] < CALLS
    assert m["violations"] == 0
    assert m["leaked_refs"] == []
    assert m["blocks"] <= BLOCK_SLACK, m
    assert m["heap"] <= HEAP_SLACK, m


def test_the_leak_check_sees_a_leak(tm):
    # The check must be able to fail: a getter that keeps a reference to
    # the value it hands out, in a new tuple each call, shows up both in the
    # value's reference count and in the allocated blocks.
    kept = []

    def keep(self):
        kept.append((self.value,))
        return self.value

    atmo = with_properties(_t0=keep)
    atmo.__dict__.update(ns_atmo().__dict__)
    del atmo.__dict__["_t0"]
    atmo.value = 1.25 + len(kept)
    m = measure(tm, "TRELIX_Atmosphere_from_pyobject", atmo, None)
    assert m["failures"] == 0
    assert m["leaked_refs"] == [(atmo.value, CALLS)]
    if sys.getallocatedblocks() > 0:  # not under PYTHONMALLOC=malloc
        # One kept tuple per call; a few may come from the tuple free list,
        # whose blocks were counted before the loop.
        assert m["blocks"] >= CALLS - BLOCK_SLACK > BLOCK_SLACK
    assert len(kept) == CALLS


@pytest.mark.skipif(bool(os.environ.get("TRELIX_SANITIZED") or os.environ.get("TRELIX_VALGRIND")),
                    reason="the sanitizer's or valgrind's allocator keeps its own books; "
                           "their own leak checks stand in for this measure there")
def test_the_heap_measure_sees_native_allocations(tm):
    # The C heap measure must see an allocation that the interpreter's
    # block count does not: a large buffer comes straight from malloc.
    heap = tm.rel_malloc_in_use()
    buffer = bytearray(1 << 20)
    grown = tm.rel_malloc_in_use() - heap
    del buffer
    assert grown >= 1 << 20
    assert grown > HEAP_SLACK


LSAN_PROBE = """
import ctypes, gc
import _trelix_test as tm

def f():
    raise ValueError

try:
    f()  # a frame object that only the interpreter's own stack points to
except ValueError:
    pass
gc.collect()
print("frames:", tm.rel_lsan_check())
# References that nothing owns. Several of them: a copy of an address may
# linger in a dead stack slot for a while and keep that one object found.
make = ctypes.pythonapi.PyFloat_FromDouble
make.restype = ctypes.c_size_t  # an int, not a pointer that could be found
make.argtypes = [ctypes.c_double]
addresses = [make(12345.678 + i) for i in range(50)]
print("lost:", tm.rel_lsan_check())
for address in addresses:
    ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(address))
print("given back:", tm.rel_lsan_check())
"""


@pytest.mark.skipif(not os.environ.get("TRELIX_SANITIZED"),
                    reason="checks the LeakSanitizer set-up of the sanitizer run")
def test_leak_sanitizer_reports_lost_references_only(python_subprocess):
    # The reports of this probe go to its stderr, not to the run's log files.
    options = re.sub(r"log_path=[^:]*:?", "", os.environ.get("ASAN_OPTIONS", ""))
    r = python_subprocess(LSAN_PROBE, env={"ASAN_OPTIONS": options})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["frames: False", "lost: True", "given back: False"], \
        r.stdout + r.stderr
    assert "LeakSanitizer: detected memory leaks" in r.stderr
