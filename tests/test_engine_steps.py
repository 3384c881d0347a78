"""The example engine's integration methods: the step-controlled default
against a converged solution, the zero and the rows reading one
interpolant, the forward walk of the interpolation, and the method
options."""

import math

import numpy as np
import pytest

import py_orbitalquarry as q
from conftest import blocks_left_by
from _shots import NATIVE_COLUMNS, U, YD, as_units, make_shot

RANGES = [q.Distance(100 * i, U.Yard) for i in range(11)]
# The converged solution: fixed RK4 steps of 0.25 ms (its 1000 yd drop moves
# by less than 1e-6 in from the default 2.5 ms step), on an exact zero.
CONVERGED = {"method": "rk4"}
CONVERGED_CONFIG = {"cStepMultiplier": 0.1, "cZeroFindingAccuracy": 1e-11}


def uphill_at_altitude():
    # Climbs through 30 ft above the atmosphere's base altitude at ~150 yd,
    # where the density switches from the stored value to the formula.
    shot = make_shot(atmo=q.Atmo.icao(altitude=q.Distance(5000, U.Foot)))
    shot.look_angle = q.Angular(3.0, U.Degree)
    return shot


def steep():
    shot = make_shot(wind=(10.0, 90.0))
    shot.look_angle = q.Angular(30.0, U.Degree)
    return shot


SHOTS = {
    "demo": (lambda: make_shot(wind=(10.0, 90.0)), 100),
    "g1": (lambda: make_shot(bc=0.475, table=q.TableG1, wind=(5.0, 45.0)), 200),
    "subsonic": (lambda: make_shot(bc=0.32, velocity=1050.0, twist=8.0), 50),
    "steep": (steep, 100),
    "atmosphere-switch": (uphill_at_altitude, 100),
}


def zeroed_rows(engine, shot, zero_yd, config, **options):
    """Zeroes `shot` and returns its rows every 100 yd and the derivative
    evaluations of the zero and the trajectory together."""
    before = engine.derivative_evaluations()
    shot.barrel_elevation = engine.zero_elevation(shot, config, q.Distance(zero_yd, U.Yard),
                                                  **options)
    rows = engine.trajectory(shot, config, RANGES, **options)["rows"]
    return rows, engine.derivative_evaluations() - before


@pytest.mark.parametrize("name", list(SHOTS))
def test_step_control_lands_on_the_converged_solution(engine, name):
    make, zero_yd = SHOTS[name]
    reference, _ = zeroed_rows(engine, make(), zero_yd, q.Config(**CONVERGED_CONFIG), **CONVERGED)
    _, rk4_work = zeroed_rows(engine, make(), zero_yd, q.Config(), method="rk4")
    # End to end with the default method; the zero's search accuracy is
    # tightened so that the zero's own integration error is what shows
    # (the default 5e-6 ft at 50 yd alone tilts 1000 yd by up to 1.2e-3 in).
    rows, _ = zeroed_rows(engine, make(), zero_yd, q.Config(cZeroFindingAccuracy=1e-9))
    for row, ref in zip(rows, reference):
        assert row["drop"]._feet * 12 == pytest.approx(ref["drop"]._feet * 12, abs=1e-3)
        assert row["windage"]._feet * 12 == pytest.approx(ref["windage"]._feet * 12, abs=1e-3)
        assert row["speed"] == pytest.approx(ref["speed"], abs=5e-3)
        assert row["time"] == pytest.approx(ref["time"], abs=1e-5)
        assert row["mach"] == pytest.approx(ref["mach"], abs=1e-5)
    # A tenth of the work of the fixed 2.5 ms step, zero included.
    _, work = zeroed_rows(engine, make(), zero_yd, q.Config())
    assert work <= rk4_work / 10


def test_default_zero_accuracy_keeps_the_demo_shot_within_a_thousandth(engine):
    make, zero_yd = SHOTS["demo"]
    reference, _ = zeroed_rows(engine, make(), zero_yd, q.Config(**CONVERGED_CONFIG), **CONVERGED)
    rows, _ = zeroed_rows(engine, make(), zero_yd, q.Config())
    assert abs(rows[-1]["drop"]._feet - reference[-1]["drop"]._feet) * 12 < 1e-3


@pytest.mark.parametrize(
    "method, multiplier",
    [("rk4", 1.0), ("rk4", 28.0), ("rk4", 56.0), ("rk4", 128.0), ("adaptive", 1.0)],
    ids=["rk4-1", "rk4-28", "rk4-56", "rk4-128", "adaptive"],
)
@pytest.mark.parametrize("zero_yd, look_deg", [(100, 0.0), (300, 0.0), (200, 10.0)],
                         ids=["100yd", "300yd", "200yd-uphill"])
def test_zeroed_trajectory_meets_the_line_of_sight_at_the_zero(engine, method, multiplier,
                                                               zero_yd, look_deg):
    shot = make_shot(wind=(10.0, 90.0))
    shot.look_angle = q.Angular(look_deg, U.Degree)
    config = q.Config(cStepMultiplier=multiplier)
    zero = q.Distance(zero_yd, U.Yard)
    shot.barrel_elevation = engine.zero_elevation(shot, config, zero, method=method)
    # Rows keyed by down-range distance: the zero's point on the line of sight.
    x = zero._feet * math.cos(math.radians(look_deg))
    rows = engine.trajectory(shot, config, [q.Distance(x, U.Foot), q.Distance(1000, U.Yard)],
                             method=method)["rows"]
    assert abs(rows[0]["drop"]._feet) <= config.cZeroFindingAccuracy


def test_requests_in_any_order_give_the_rows_of_single_requests(engine):
    shot = make_shot(wind=(10.0, 90.0))
    config = q.Config()
    shot.barrel_elevation = engine.zero_elevation(shot, config, q.Distance(100, U.Yard))
    order = [1000, 100, 500, 100, 0, 999, 1000]
    together = engine.trajectory(shot, config, [q.Distance(d, U.Yard) for d in order])["rows"]
    for d, row in zip(order, together):
        single = engine.trajectory(shot, config, [q.Distance(d, U.Yard)])["rows"][0]
        assert row["time"] == single["time"] and row["drop"] == single["drop"]

    # position.y is not monotone: the rising bullet first crosses the line
    # of sight near 40 yd, then falls through it at the 100 yd zero. Each
    # value names its first crossing whatever came before it.
    by_height = engine.trajectory(shot, config, [-1.0, 0.0, -1.0, 0.0], key="position.y")["rows"]
    first_up = by_height[1]["distance"]._feet
    assert 0.0 < first_up < 200.0 and by_height[3]["distance"]._feet == first_up
    assert by_height[0]["distance"]._feet > 100 * YD
    assert by_height[2]["distance"]._feet == by_height[0]["distance"]._feet


def test_rows_come_from_the_steps_interpolant(engine):
    # Rows between step points agree with the points around them: every
    # point of the flight, read back as a row on its own time, is exact.
    shot = make_shot(wind=(10.0, 90.0))
    result = engine.trajectory(shot, q.Config(), [q.Distance(1000, U.Yard)], points=True)
    points = np.asarray(result["points"])
    assert len(points) < 80  # a step-controlled flight: tens of steps, not hundreds
    times = list(points[1:-1:7, 0])
    rows = engine.trajectory(shot, q.Config(), times, key="time")["rows"]
    for t, row in zip(times, rows):
        p = points[points[:, 0] == t][0]
        assert row["time"] == t and row["velocity"].x == p[4] and row["mach"] == p[7]
    # Midway between two points the interpolant is smooth: the speed lies
    # between the speeds at the ends.
    a, b = points[10], points[11]
    mid = engine.trajectory(shot, q.Config(), [(a[0] + b[0]) / 2], key="time")["rows"][0]
    assert np.linalg.norm(b[4:7]) < mid["speed"] < np.linalg.norm(a[4:7])


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"method": "euler"}, ValueError, r"^method must be 'adaptive' or 'rk4', got 'euler'$"),
        ({"method": 4}, TypeError, r"must be str, not int"),
        ({"tolerance": 0.0}, ValueError, r"^tolerance must be a finite number > 0, got 0$"),
        ({"tolerance": -1e-3}, ValueError, r"^tolerance must be a finite number > 0, got -0.001$"),
        ({"tolerance": float("nan")}, ValueError, r"^tolerance must be a finite number > 0, got nan$"),
        ({"tolerance": "tight"}, TypeError, r"must be real number, not str"),
    ],
)
@pytest.mark.parametrize("call", ["trajectory", "zero_elevation"])
def test_method_options_are_checked(engine, options, error, message, call):
    shot = make_shot()
    calls = {
        "trajectory": lambda: engine.trajectory(shot, q.Config(), [100.0], **options),
        "zero_elevation": lambda: engine.zero_elevation(shot, q.Config(), 300.0, **options),
    }
    with pytest.raises(error, match=message):
        calls[call]()


def test_tolerance_trades_work_for_accuracy(engine):
    shot = make_shot(wind=(10.0, 90.0))
    reference = engine.trajectory(shot, q.Config(cStepMultiplier=0.1), RANGES[-1:],
                                  method="rk4")["rows"][0]
    errors, work = [], []
    for tolerance in (1e-2, 1e-3, 1e-5):
        before = engine.derivative_evaluations()
        row = engine.trajectory(shot, q.Config(), RANGES[-1:], tolerance=tolerance)["rows"][0]
        work.append(engine.derivative_evaluations() - before)
        errors.append(abs(row["drop"]._feet - reference["drop"]._feet))
    assert work == sorted(work) and errors == sorted(errors, reverse=True)
    assert errors[-1] * 12 < 1e-5


# ---- Results: chosen fields, native rows ------------------------------------------------

ALL_FIELDS = ["time", "distance", "los_distance", "drop", "drop_angle", "windage",
              "windage_angle", "spin_drift", "position", "velocity", "speed", "mach", "energy",
              "ogw"]


@pytest.fixture
def zeroed(engine):
    shot = make_shot(wind=(10.0, 90.0))
    shot.look_angle = q.Angular(2.0, U.Degree)  # drop and position differ
    shot.barrel_elevation = engine.zero_elevation(shot, q.Config(), q.Distance(100, U.Yard))
    return shot


def test_rows_hold_the_fields_asked_for(engine, zeroed):
    full = engine.trajectory(zeroed, q.Config(), RANGES)["rows"]
    assert list(full[3]) == ALL_FIELDS
    for fields, wanted in ((["drop", "time"], ["time", "drop"]), (("position",), ["position"]),
                           (iter(["ogw", "ogw"]), ["ogw"]), ([], []), (None, ALL_FIELDS)):
        rows = engine.trajectory(zeroed, q.Config(), RANGES, fields=fields)["rows"]
        assert len(rows) == len(full)
        for row, whole in zip(rows, full):
            assert list(row) == wanted  # in the order of a full row
            assert all(row[name] == whole[name] for name in row)


@pytest.mark.parametrize(
    "fields, error, message",
    [(["drop", "Drop"], ValueError, r"^unknown row field 'Drop'$"),
     ("drop", TypeError, r"^fields must be a sequence of field names, not a str$"),
     ([b"drop"], TypeError, r"^row field names must be str, not bytes$"),
     (42, TypeError, r"'int' object is not iterable")],
)
def test_bad_fields_raise(engine, zeroed, fields, error, message):
    with pytest.raises(error, match=message):
        engine.trajectory(zeroed, q.Config(), RANGES, fields=fields)


def test_native_rows_are_the_dict_rows(engine, zeroed):
    rows = engine.trajectory(zeroed, q.Config(), RANGES)["rows"]
    native = engine.trajectory(zeroed, q.Config(), RANGES, native=True)
    assert native["columns"] == NATIVE_COLUMNS
    table = np.asarray(native["rows"])
    assert table.shape == (len(rows), len(NATIVE_COLUMNS))
    plain = lambda v: v  # noqa: E731
    feet, rad = (lambda v: v._feet), (lambda v: v._rad)  # noqa: E731
    fields = [("time", plain), ("distance", feet), ("los_distance", feet), ("drop", feet),
              ("drop_angle", rad), ("windage", feet), ("windage_angle", rad),
              ("spin_drift", feet), ("speed", plain), ("mach", plain), ("energy", plain),
              ("ogw", plain)]
    expected = [[raw(r[name]) for name, raw in fields] for r in rows]
    assert [as_units(row) for row in table.tolist()] == expected
    assert table[4, NATIVE_COLUMNS.index("windage_ft")] == rows[4]["position"].z  # spin, Coriolis
    assert native["key"] == "position.x" and native["stop"] == "target"
    assert "columns" not in engine.trajectory(zeroed, q.Config(), RANGES)
    empty = engine.trajectory(zeroed, q.Config(), [], native=True)["rows"]
    assert np.asarray(empty).size == 0
    with pytest.raises(ValueError, match="^fields choose the entries of dict rows"):
        engine.trajectory(zeroed, q.Config(), RANGES, native=True, fields=["drop"])


def _native_arrays(engine, shot):
    """(array, shape it must have) of every native result."""
    config = q.Config()
    one = engine.trajectory(shot, config, RANGES, native=True)["rows"]
    many = engine.trajectories([shot] * 3, config, RANGES, threads=2, native=True)["rows"]
    impacts = engine.monte_carlo(shot, config, q.Distance(300, U.Yard), 7, {"bc": 0.005}, 1)
    return [(one, (len(RANGES), len(NATIVE_COLUMNS))),
            (many, (3, len(RANGES), len(NATIVE_COLUMNS))),
            (impacts["windage_in"], (7,)), (impacts["height_in"], (7,))]


def test_every_native_result_is_one_array_type(engine, zeroed):
    for array, shape in _native_arrays(engine, zeroed):
        assert type(array) is memoryview
        assert (array.format, array.shape, array.c_contiguous) == ("d", shape, True)
        assert np.asarray(array).shape == shape and np.isfinite(np.asarray(array)).all()


def test_repeated_results_and_failures_leave_nothing_behind(engine, zeroed):
    def churn():
        for _ in range(300):
            engine.trajectory(zeroed, q.Config(), RANGES, fields=["drop", "position"])
            np.asarray(engine.trajectory(zeroed, q.Config(), RANGES, native=True,
                                         points=True)["points"])
            for bad in (["nope"], [1]):
                try:
                    engine.trajectory(zeroed, q.Config(), RANGES, fields=bad)
                except (ValueError, TypeError):
                    pass
            try:
                engine.trajectory(zeroed, q.Config(cMinimumVelocity=2000.0), RANGES, native=True)
            except ValueError:
                pass

    assert blocks_left_by(churn) < 100
