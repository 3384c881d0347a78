"""Drag curve: the monotone cubic readers, drag_by_mach and its segment search."""

import math
import os
import random
import struct
from types import SimpleNamespace as P

import pytest
from py_orbitalquarry.drag import load_table

from _reference import pchip_coefficients as pchip_reference
from _traceback import BIND_FILE, LINE, entries

SCALE = 2.08551e-4
INVALID_SIZES = "Invalid drag curve data: requires at least 2 points and consistent sizes."


def points(xs, ys):
    return [P(Mach=x, CD=y) for x, y in zip(xs, ys)]


def read(tm, table):
    curve, exc = tm.curve_from_pylist_ex(table)
    assert exc is None
    machs, exc = tm.mach_list_from_pylist_ex(table)
    assert exc is None
    return curve, machs


@pytest.fixture(scope="module", params=["G1", "G7"])
def standard_table(request):
    return load_table(request.param)


# ---- the curve reader -----------------------------------------------------------

def test_standard_tables_bit_exact(tm, standard_table):
    xs = [p.Mach for p in standard_table]
    ys = [p.CD for p in standard_table]
    curve, machs = read(tm, standard_table)
    assert machs == xs
    assert curve == [tuple(row) for row in pchip_reference(xs, ys)]
    core_curve, exc = tm.core_curve(standard_table)
    assert exc is None and core_curve == curve


def segment_of(machs, mach):
    if mach <= machs[0]:
        return 0
    if mach >= machs[-1]:
        return len(machs) - 2
    i = 0
    while i < len(machs) - 1 and mach > machs[i + 1]:
        i += 1
    return i


def test_standard_tables_match_scipy_pchip(tm, standard_table):
    from scipy.interpolate import PchipInterpolator

    xs = [p.Mach for p in standard_table]
    ys = [p.CD for p in standard_table]
    curve, machs = read(tm, standard_table)
    spline = PchipInterpolator(xs, ys)
    slope = spline.derivative()
    queries = sorted(set(xs + [a + (b - a) * f for a, b in zip(xs, xs[1:]) for f in (0.25, 0.5, 0.8)]))
    values = tm.drag_by_mach({"bc": 1.0, "curve": curve, "mach_list": machs}, queries)
    max_slope = max(abs(c) for _, _, c, _ in curve)
    for q, value in zip(queries, values):
        assert value / SCALE == pytest.approx(float(spline(q)), rel=1e-12)
        a, b, c, _ = curve[segment_of(machs, q)]
        dx = q - machs[segment_of(machs, q)]
        assert (3 * a * dx + 2 * b) * dx + c == pytest.approx(float(slope(q)), rel=1e-12, abs=1e-12 * max_slope)
    # the slope stored at each left point is SciPy's slope there
    for x, (_, _, c, d) in zip(xs, curve):
        assert c == pytest.approx(float(slope(x)), rel=1e-12, abs=1e-12 * max_slope)
        assert d == float(spline(x))


def test_two_points_give_the_secant(tm):
    table = points([0.5, 1.5], [0.2, 0.4])
    curve, machs = read(tm, table)
    assert curve == [(0.0, 0.0, 0.2, 0.2)]
    [value] = tm.drag_by_mach({"bc": 1.0, "curve": curve, "mach_list": machs}, [1.0])
    assert value == pytest.approx(0.3 * SCALE, rel=1e-15)
    assert value == ((0.2 * 0.5 + 0.2) * SCALE) / 1.0


def test_peak_has_zero_slope_and_is_the_maximum(tm):
    xs = [0.5, 0.8, 1.0, 1.2, 1.6]
    ys = [0.2, 0.3, 0.45, 0.35, 0.3]
    curve, machs = read(tm, points(xs, ys))
    assert curve == [tuple(r) for r in pchip_reference(xs, ys)]
    assert curve[2][2] == 0.0  # slope at the peak point
    grid = [0.5 + i * 1.1 / 400 for i in range(401)]
    values = tm.drag_by_mach({"bc": 1.0, "curve": curve, "mach_list": machs}, grid)
    assert max(values) <= 0.45 * SCALE
    # monotone on both sides of the peak
    rising = [v for q, v in zip(grid, values) if q <= 1.0]
    falling = [v for q, v in zip(grid, values) if q >= 1.0]
    assert rising == sorted(rising) and falling == sorted(falling, reverse=True)


def test_flat_stretch_is_constant(tm):
    xs = [0.0, 0.5, 1.0, 1.5, 2.0]
    ys = [0.1, 0.3, 0.3, 0.5, 0.6]
    curve, _ = read(tm, points(xs, ys))
    assert curve[1] == (0.0, 0.0, 0.0, 0.3)
    assert curve[2][2] == 0.0
    assert curve == [tuple(r) for r in pchip_reference(xs, ys)]


@pytest.mark.parametrize(
    "xs, ys, first, last",
    [
        ([0.0, 1.0, 2.0], [0.0, 1.0, 5.0], 0.0, None),      # first estimate against the secant
        ([0.0, 1.0, 4.0], [0.0, 1.0, -29.0], 3.0, None),    # 3.75 limited to 3 * s0
        ([0.0, 1.0, 2.0], [5.0, 1.0, 0.0], None, 0.0),      # last estimate against the secant
        ([0.0, 3.0, 4.0], [-29.0, 1.0, 0.0], None, -3.0),   # -3.75 limited to 3 * s1
        ([0.0, 1.0, 2.0], [0.0, 1.0, 0.0], 2.0, -2.0),      # within the limit: kept
    ],
)
def test_end_slope_rules(tm, xs, ys, first, last):
    curve, _ = read(tm, points(xs, ys))
    assert curve == [tuple(r) for r in pchip_reference(xs, ys)]
    if first is not None:
        assert curve[0][2] == first
    if last is not None:
        # slope at the right end of the last segment: 3a h^2 + 2b h + c
        a, b, c, _ = curve[-1]
        h = xs[-1] - xs[-2]
        assert (3 * a * h + 2 * b) * h + c == pytest.approx(last, abs=1e-14)


def test_equal_mach_numbers_give_non_finite_coefficients_without_error(tm):
    curve, exc = tm.curve_from_pylist_ex(points([0.5, 0.5, 1.0], [0.2, 0.3, 0.4]))
    assert exc is None and len(curve) == 2
    assert not all(math.isfinite(v) for row in curve for v in row)


# ---- reader failures ---------------------------------------------------------------

class NoCD:
    Mach = 1.0


class BadCD:
    Mach = 1.0
    CD = "x"


@pytest.mark.parametrize(
    "table, curve_error, mach_error, mach_result",
    [
        ([], (ValueError, "TRELIX_Curve requires at least 2 data points."), None, []),
        (points([0.9], [0.3]), (ValueError, "TRELIX_Curve requires at least 2 data points."), None, [0.9]),
        (None, (SystemError, None), (SystemError, None), []),
        (tuple(points([0.5, 1.0], [0.2, 0.3])), (SystemError, None), (SystemError, None), []),
        (points([0.5], [0.2]) + [NoCD()], (AttributeError, None), None, [0.5, 1.0]),
        (points([0.5], [0.2]) + [P(CD=0.3)], (AttributeError, None), (AttributeError, None), []),
        (points([0.5], [0.2]) + [BadCD()], (TypeError, None), None, [0.5, 1.0]),
        (points([0.5, "fast"], [0.2, 0.3]), (TypeError, None), (TypeError, None), []),
    ],
)
@pytest.mark.parametrize("via", ["core", "capi"])
def test_reader_failures(tm, via, table, curve_error, mach_error, mach_result):
    curve_reader = tm.core_curve if via == "core" else tm.curve_from_pylist_ex
    mach_reader = tm.core_mach_list if via == "core" else tm.mach_list_from_pylist_ex
    curve, exc = curve_reader(table)
    assert curve == []
    assert type(exc) is curve_error[0]
    if curve_error[1] is not None:
        assert str(exc) == curve_error[1]
    machs, exc = mach_reader(table)
    if mach_error is None:
        assert exc is None and machs == mach_result
    else:
        assert machs == [] and type(exc) is mach_error[0]


tb_entries = entries


def test_capi_adds_traceback_entry_core_does_not(tm):
    _, exc = tm.curve_from_pylist_ex([P(Mach=1.0, CD=0.2)])
    assert tb_entries(exc) == [(BIND_FILE, "py_orbitalquarry_exts.bind.TRELIX_Curve_from_pylist", LINE.curve)]
    _, exc = tm.mach_list_from_pylist_ex(None)
    assert tb_entries(exc) == [(BIND_FILE, "py_orbitalquarry_exts.bind.TRELIX_MachList_from_pylist", LINE.mach_list)]
    _, exc = tm.core_curve([P(Mach=1.0, CD=0.2)])
    assert tb_entries(exc) == []


MUTATING_TABLE = """
import _trelix_test as tm
from types import SimpleNamespace

events = []

class Point:
    def __init__(self, mach, cd, victim=False):
        self._mach, self._cd, self.victim = mach, cd, victim

    @property
    def Mach(self):
        if self.victim:
            self.victim = False
            table.remove(self)  # the list held the last other reference
        return self._mach

    @property
    def CD(self):
        events.append(("cd", self._mach))
        return self._cd

    def __del__(self):
        events.append(("del", self._mach))

table = [Point(0.5, 0.2, {v0}), Point(1.0, 0.3), Point(1.5, 0.4, {v2})]
result, exc = tm.{reader}(table)
print(repr((result, None if exc is None else (type(exc).__name__, str(exc)), events)))
"""


@pytest.mark.parametrize("reader", ["core_curve", "curve_from_pylist_ex"])
def test_reader_survives_mach_getter_deleting_its_item(python_subprocess, reader):
    # First item removed: the list shrinks under the loop.
    proc = python_subprocess(MUTATING_TABLE.format(v0=True, v2=False, reader=reader))
    assert proc.returncode == 0, proc.stderr
    result, exc, events = eval(proc.stdout)
    assert result == [] and exc == ("IndexError", "Curve generation: list item access failed.")
    # the removed item was alive while its CD was read
    assert events.index(("cd", 0.5)) < events.index(("del", 0.5))
    # Last item removed: the reader finishes with all three points.
    proc = python_subprocess(MUTATING_TABLE.format(v0=False, v2=True, reader=reader))
    assert proc.returncode == 0, proc.stderr
    result, exc, events = eval(proc.stdout)
    assert exc is None
    assert result == [tuple(r) for r in pchip_reference([0.5, 1.0, 1.5], [0.2, 0.3, 0.4])]
    assert events.index(("cd", 1.5)) < events.index(("del", 1.5))


def test_mach_list_reader_survives_mach_getter_deleting_its_item(python_subprocess):
    proc = python_subprocess(MUTATING_TABLE.format(v0=True, v2=False, reader="core_mach_list"))
    assert proc.returncode == 0, proc.stderr
    result, exc, _ = eval(proc.stdout)
    assert result == [] and exc == ("IndexError", "MachList: list index out of range during iteration.")


# A point whose `Mach` property takes the point out of the table and raises
# AttributeError, so that the host's lookup falls back to the class's
# __getattr__; the table held the point's last reference. `reads_before`
# normal reads come first (the shot reader's curve pass reads the point
# before its Mach-list pass does).
VANISHING_POINT = """
import sys
sys.path.insert(0, {tests_dir!r})
import _trelix_test as tm
from _hostile_objects import standard_shot
from _traceback import bind_entries
from py_orbitalquarry import DragDataPoint

events = []

class Vanishing:
    CD = 0.4

    def __init__(self, reads_before):
        self.reads_before = reads_before

    @property
    def Mach(self):
        if self.reads_before:
            self.reads_before -= 1
            return 2.0
        table.remove(self)
        raise AttributeError("Mach")

    def __getattr__(self, name):
        events.append("__getattr__ " + name)
        if {fallback!r} == "raise":
            raise AttributeError("no " + name + " after removal")
        return 2.0

    def __del__(self):
        events.append("del")

table = [DragDataPoint(0.5, 0.2), DragDataPoint(1.0, 0.3)]
table.insert({position}, Vanishing({reads_before}))
arg = table
if {fname!r} == "TRELIX_ShotProps_from_pyobject":
    arg = standard_shot()
    arg.ammo.dm.drag_table = table
view, exc, failure = tm.rel_call({fname!r}, arg, None)
if isinstance(view, dict):
    view = view["mach_list"]
seen = None if exc is None else (type(exc).__name__, str(exc), bind_entries(exc))
del arg, table, exc  # the exception's frames hold the point too
print(repr((view, failure, seen, events)))
"""

MACH = "py_orbitalquarry_exts.bind.TRELIX_MachList_from_pylist"
SHOT = "py_orbitalquarry_exts.bind.TRELIX_ShotProps_from_pyobject"


@pytest.mark.parametrize(
    "fname, position, reads_before, fallback, view, exc",
    [
        # Freed before the fix: the fallback ran on the released point.
        ("TRELIX_MachList_from_pylist", 2, 0, "answer", [0.5, 1.0, 2.0], None),
        ("TRELIX_MachList_from_pylist", 2, 0, "raise", [],
         ("AttributeError", "no Mach after removal", [(MACH, LINE.mach_list)])),
        ("TRELIX_MachList_from_pylist", 0, 0, "answer", [],
         ("IndexError", "MachList: list index out of range during iteration.", [(MACH, LINE.mach_list)])),
        # Through the shot reader: the curve pass reads the point, the
        # Mach-list pass removes it.
        ("TRELIX_ShotProps_from_pyobject", 2, 1, "answer", [0.5, 1.0, 2.0], None),
        ("TRELIX_ShotProps_from_pyobject", 0, 1, "answer", [],
         ("IndexError", "MachList: list index out of range during iteration.",
          [(SHOT, LINE.shot_mach_list), (MACH, LINE.mach_list)])),
    ],
)
def test_mach_list_reader_keeps_a_point_its_getter_removed(
        python_subprocess, fname, position, reads_before, fallback, view, exc):
    script = VANISHING_POINT.format(tests_dir=os.path.dirname(os.path.abspath(__file__)),
                                    fname=fname, position=position,
                                    reads_before=reads_before, fallback=fallback)
    proc = python_subprocess(script)
    assert proc.returncode == 0, proc.stderr
    got_view, failure, got_exc, events = eval(proc.stdout)
    assert (got_view, got_exc) == (view, exc)
    assert failure == (exc is not None)
    # The fallback ran on the live point, which was released afterwards.
    assert events == ["__getattr__ Mach", "del"]


# ---- drag_by_mach ---------------------------------------------------------------------

def test_drag_by_mach_ends_and_interior_points(tm):
    xs = [0.5, 0.9, 1.0, 1.3, 2.0]
    ys = [0.25, 0.3, 0.42, 0.38, 0.3]
    curve, machs = read(tm, points(xs, ys))
    bc = 0.315
    queries = [0.1, 0.5, 0.9, 1.0, 1.3, 2.0, 2.7]
    values = tm.drag_by_mach({"bc": bc, "curve": curve, "mach_list": machs}, queries)
    for q, value in zip(queries, values):
        i = segment_of(machs, q)
        a, b, c, d = curve[i]
        dx = q - machs[i]
        assert value == ((((a * dx + b) * dx + c) * dx + d) * SCALE) / bc
    assert segment_of(machs, 0.1) == 0 and segment_of(machs, 2.7) == 3
    assert segment_of(machs, 0.9) == 0  # an interior point uses the segment on its left
    assert values[1] == (0.25 * SCALE) / bc  # first point exact
    [zero_bc] = tm.drag_by_mach({"bc": 0.0, "curve": curve, "mach_list": machs}, [1.0])
    assert zero_bc == math.inf


@pytest.mark.parametrize("lookup", ["drag_by_mach", "drag_by_mach_from"])
@pytest.mark.parametrize(
    "curve_len, mach_len",
    [(0, 0), (0, 1), (1, 1), (1, 3), (2, 2), (3, 2)],
)
def test_drag_by_mach_rejects_inconsistent_sizes(tm, lookup, curve_len, mach_len):
    spec = {"bc": 1.0, "curve": [(0.0, 0.0, 0.0, 0.3)] * curve_len, "mach_list": [0.5 + i for i in range(mach_len)]}
    with pytest.raises(RuntimeError) as info:
        if lookup == "drag_by_mach":
            tm.drag_by_mach(spec, [1.0])
        else:
            tm.drag_by_mach_from(spec, [1.0], 0)
    assert info.value.args == ("invalid_argument", INVALID_SIZES)


def linear_segment(machs, mach):
    n = len(machs)
    if mach <= machs[0]:
        return 0
    if mach >= machs[n - 1]:
        return n - 2
    i = 0
    while i < n - 1 and mach > machs[i + 1]:
        i += 1
    return i


def binary_segment(machs, mach):
    n = len(machs)
    if mach <= machs[0]:
        return 0
    if mach >= machs[n - 1]:
        return n - 2
    lo, hi = 0, n - 1
    while lo < hi:
        mid = lo + (hi - lo) // 2
        if mach > machs[mid]:
            lo = mid + 1
        else:
            hi = mid
    return min(max(lo - 1, 0), n - 2)


def coded_curve(n):
    # Segment i evaluates to dx + 1000 i: the result names the segment and dx.
    return [(0.0, 0.0, 1.0, 1000.0 * i) for i in range(n - 1)]


def expected_coded(machs, queries, segment):
    out = []
    for q in queries:
        i = segment(machs, q)
        dx = q - machs[i]
        out.append((((0.0 * dx + 0.0) * dx + 1.0) * dx + 1000.0 * i) * SCALE / 1.0)
    return out


@pytest.mark.parametrize("n", [2, 3, 7, 14, 15, 16, 17, 31, 32, 33, 80])
def test_segment_search_sorted(tm, n):
    rng = random.Random(n)
    machs = sorted({round(rng.uniform(0.0, 5.0), 6) for _ in range(n * 3)})[:n]
    assert len(machs) == n
    queries = [machs[0] - 1.0, machs[-1] + 1.0, machs[0] - 1e-9, machs[-1] + 1e-9]
    for a, b in zip(machs, machs[1:]):
        queries += [a, (a + b) / 2, math.nextafter(a, b), math.nextafter(b, a)]
    queries.append(machs[-1])
    values = tm.drag_by_mach({"bc": 1.0, "curve": coded_curve(n), "mach_list": machs}, queries)
    assert values == expected_coded(machs, queries, linear_segment)


@pytest.mark.parametrize("n", [15, 16, 24])
def test_unsorted_list_shows_which_search_runs(tm, n):
    # The two searches only differ on unsorted lists: up to 15 values scan
    # linearly, from 16 on they bisect.
    rng = random.Random(1000 + n)
    machs = [0.0] + [rng.uniform(0.1, 9.9) for _ in range(n - 2)] + [10.0]
    queries = [rng.uniform(0.0, 10.0) for _ in range(300)]
    values = tm.drag_by_mach({"bc": 1.0, "curve": coded_curve(n), "mach_list": machs}, queries)
    expected_search = linear_segment if n <= 15 else binary_segment
    other_search = binary_segment if n <= 15 else linear_segment
    assert values == expected_coded(machs, queries, expected_search)
    assert values != expected_coded(machs, queries, other_search)




# ---- drag_by_mach_from: the lookup with the caller's cursor ----------------------------

SIZE_MAX = 2**64 - 1


def bits(values):
    return [struct.pack("<d", v) for v in values]


def expected_segment(machs, mach):
    # NaN compares false everywhere: both searches leave it on segment 0.
    return 0 if math.isnan(mach) else linear_segment(machs, mach)


def every_nth(table, n):
    step = (len(table) - 1) / (n - 1)
    return [table[round(k * step)] for k in range(n)]


def uneven_table(n, seed):
    rng = random.Random(seed)
    xs = [0.0]
    for _ in range(n - 1):
        xs.append(xs[-1] + rng.uniform(0.005, 0.06))
    ys = [0.15 + 0.3 * math.exp(-(((x - 1.0) / 0.25) ** 2)) + 0.02 * math.sin(7 * x) for x in xs]
    return points(xs, ys)


def drag_tables():
    g1, g7 = load_table("G1"), load_table("G7")
    return {
        "G1": g1,
        "G7": g7,
        "2 points": every_nth(g7, 2),
        "3 points": every_nth(g7, 3),
        "15 points": every_nth(g7, 15),
        "16 points": every_nth(g1, 16),
        "200 points": uneven_table(200, 23),
    }


@pytest.fixture(scope="module", params=list(drag_tables()))
def cursor_table(request, tm):
    curve, machs = read(tm, drag_tables()[request.param])
    return {"bc": 0.243, "curve": curve, "mach_list": machs}


def knot_queries(machs):
    """Every knot, its neighbours on both sides, the middle of every segment,
    and everything outside the table."""
    qs = [-math.inf, -1.0, -0.0, 0.0, machs[0] - 1e-9, machs[-1] + 1e-9, machs[-1] + 3.0, math.inf]
    for a, b in zip(machs, machs[1:]):
        qs += [a, math.nextafter(a, -math.inf), math.nextafter(a, b), (a + b) / 2]
    qs += [machs[-1], math.nextafter(machs[-1], math.inf), math.nextafter(machs[-1], -math.inf)]
    return qs


def sweep(machs, order, rng):
    """A dense sweep over the table, NaN in the middle of it."""
    qs = knot_queries(machs)
    for a, b in zip(machs, machs[1:]):
        qs += [rng.uniform(a, b) for _ in range(5)]
    finite = sorted(q for q in qs if math.isfinite(q))
    if order == "up":
        qs = [-math.inf] + finite + [math.inf]
    elif order == "down":
        qs = [math.inf] + finite[::-1] + [-math.inf]
    else:
        rng.shuffle(qs)
    mid = len(qs) // 2
    return qs[:mid] + [math.nan] + qs[mid:] + [math.nan]


@pytest.mark.parametrize("order", ["up", "down", "random"])
@pytest.mark.parametrize("start", [0, 1, 10**6, SIZE_MAX])
def test_cursor_carried_through_a_sweep_matches_drag_by_mach(tm, cursor_table, order, start):
    machs = cursor_table["mach_list"]
    queries = sweep(machs, order, random.Random(len(machs)))
    values, cursors = tm.drag_by_mach_from(cursor_table, queries, start)
    assert bits(values) == bits(tm.drag_by_mach(cursor_table, queries))
    assert cursors == [expected_segment(machs, q) for q in queries]


def test_every_start_gives_drag_by_mach_and_the_segment_used(tm, cursor_table):
    machs = cursor_table["mach_list"]
    n = len(machs)
    starts = list(range(n - 1)) + [n - 1, n, 2**63, SIZE_MAX]
    queries = knot_queries(machs) + [math.nan]
    pairs = [(q, s) for q in queries for s in starts]
    values, cursors = tm.drag_by_mach_from(cursor_table, [q for q, _ in pairs], [s for _, s in pairs])
    reference = dict(zip(map(repr, queries), bits(tm.drag_by_mach(cursor_table, queries))))
    assert bits(values) == [reference[repr(q)] for q, _ in pairs]
    assert cursors == [expected_segment(machs, q) for q, _ in pairs]


def test_a_flight_falling_through_the_table(tm, cursor_table):
    # Mach from the top of the table down to subsonic in small steps, three
    # evaluations per step a little apart, the way an integrator asks.
    machs = cursor_table["mach_list"]
    hi, lo = machs[-1] * 0.95, machs[0] + (machs[-1] - machs[0]) * 0.05
    queries = []
    m = hi
    while m > lo:
        queries += [m, m * (1 - 2e-4), m * (1 + 1e-4)]
        m *= 1 - 1e-3
    values, cursors = tm.drag_by_mach_from(cursor_table, queries, 0)
    assert bits(values) == bits(tm.drag_by_mach(cursor_table, queries))
    assert cursors == [expected_segment(machs, q) for q in queries]


@pytest.mark.parametrize(
    "machs",
    [
        [0.5, 1.0, 1.0, 1.5, 2.0, 2.0, 2.0],
        [0.5, 0.5, 0.7, 1.0, 1.0, 1.0, 1.2] + [1.3 + 0.1 * k for k in range(12)] + [2.5, 2.5],
    ],
    ids=["7 points", "21 points"],
)
def test_repeated_values_every_start(tm, machs):
    # A list in order with repeated values, at the ends too: drag_by_mach still
    # names one segment for each Mach number, and so must the cursor.
    n = len(machs)
    spec = {"bc": 1.0, "curve": coded_curve(n), "mach_list": machs}
    queries = knot_queries(machs) + [math.nan]
    starts = list(range(n + 1)) + [SIZE_MAX]
    pairs = [(q, s) for q in queries for s in starts]
    values, cursors = tm.drag_by_mach_from(spec, [q for q, _ in pairs], [s for _, s in pairs])
    reference = dict(zip(map(repr, queries), bits(tm.drag_by_mach(spec, queries))))
    assert bits(values) == [reference[repr(q)] for q, _ in pairs]
    assert cursors == [expected_segment(machs, q) for q, _ in pairs]


@pytest.mark.parametrize("n", [15, 16, 40])
def test_unsorted_list_stays_in_the_table(tm, n):
    # Outside what a drag table is: the segment may differ from drag_by_mach's,
    # but the cursor stays in range and names the segment evaluated.
    rng = random.Random(2000 + n)
    machs = [rng.uniform(0.0, 10.0) for _ in range(n)]
    machs[n // 2] = math.nan
    queries = [rng.uniform(-1.0, 11.0) for _ in range(300)] + [math.nan, math.inf, -math.inf]
    starts = [rng.choice([0, n - 2, n - 1, SIZE_MAX, rng.randrange(n)]) for _ in queries]
    spec = {"bc": 1.0, "curve": coded_curve(n), "mach_list": machs}
    values, cursors = tm.drag_by_mach_from(spec, queries, starts)
    assert all(0 <= c <= n - 2 for c in cursors)
    expected = [(((0.0 * dx + 0.0) * dx + 1.0) * dx + 1000.0 * c) * SCALE / 1.0
                for q, c in zip(queries, cursors) for dx in [q - machs[c]]]
    assert bits(values) == bits(expected)


@pytest.mark.parametrize("via", ["core", "capi"])
def test_readers_release_every_reference(tm, via):
    import sys

    mach, cd, bad = 1.2345, 0.4567, "not a number"
    ok_table = [P(Mach=0.5, CD=0.2), P(Mach=mach, CD=cd)]
    failing = [
        [P(Mach=0.5, CD=0.2), P(Mach=mach)],              # CD missing after Mach was read
        [P(Mach=0.5, CD=0.2), P(Mach=mach, CD=bad)],       # CD not convertible
        [P(Mach=bad, CD=cd), P(Mach=mach, CD=cd)],         # Mach not convertible
    ]
    if via == "core":
        readers = [tm.core_curve, tm.core_mach_list]
    else:
        readers = [tm.curve_from_pylist_ex, tm.mach_list_from_pylist_ex]
    watched = [mach, cd, bad, ok_table[1]] + [t[1] for t in failing]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        for reader in readers:
            reader(ok_table)
            for table in failing:
                reader(table)
    assert [sys.getrefcount(o) for o in watched] == before
