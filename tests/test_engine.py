"""The engine (trelix_engine, engine/) against an independent integration of
the same equations, physics sanity checks, and its failure messages."""

import math
import os

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.interpolate import PchipInterpolator

import py_orbitalquarry as q

from _reference import spin_drift
from _shots import U, YD, make_shot, miller_stability

OMEGA = 7.2921159e-05


def row_at(engine, shot, feet, config=None, **options):
    rows = engine.trajectory(shot, config or q.Config(), [q.Distance(feet, U.Foot)], **options)
    return rows["rows"][0]


# ---- Independent integration -----------------------------------------------------------


def reference_flight(shot, config, elevation, x_end):
    """Integrates the point-mass equations with SciPy from the Python objects
    alone; returns the state where x = x_end: (t, position, velocity)."""
    mv = shot.ammo.get_velocity_for_temp(shot.atmo.powder_temp)._fps
    dm = shot.ammo.dm
    drag_curve = PchipInterpolator([p.Mach for p in dm.drag_table], [p.CD for p in dm.drag_table])
    atmo = shot.atmo
    t0_k = atmo._t0 + 273.15

    def air(altitude):
        if abs(altitude - atmo._a0) < 30.0:
            return atmo.density_ratio, atmo._mach
        dt = (altitude - atmo._a0) * -0.0019812
        t_k = max(atmo._t0 + dt, atmo.cLowestTempC) + 273.15
        density = atmo._p0 * (1 + dt / t0_k) ** 5.255876 * t0_k / (t_k * atmo._p0)
        return density * atmo.density_ratio, math.sqrt(t_k) * 20.0467 * 3.280839895

    wind = np.zeros(3)
    for w in shot.winds:  # the tests use one wind for the whole flight
        wind = np.array(list(w.vector()))

    cor = q.Coriolis.create(shot.latitude, shot.azimuth, mv)

    def coriolis(v):
        if cor is None or cor.flat_fire_only:
            return np.zeros(3)
        east = v[2] * cor.cross_east + v[0] * cor.range_east
        north = v[2] * cor.cross_north + v[0] * cor.range_north
        a_east = (cor.cos_lat * v[1] - north * cor.sin_lat) * (-2 * OMEGA)
        a_north = cor.sin_lat * (-2 * OMEGA) * east
        a_up = cor.cos_lat * east * 2 * OMEGA
        return np.array([cor.range_north * a_north + cor.range_east * a_east, a_up,
                         cor.cross_north * a_north + cor.cross_east * a_east])

    def rhs(_t, s):
        v = s[3:]
        rel = v - wind
        speed = np.linalg.norm(rel)
        density, sound = air(atmo.altitude._feet + s[1])
        k = density * float(drag_curve(speed / sound)) * 2.08551e-4 / dm.BC * speed
        a = -k * rel + coriolis(v)
        a[1] += config.cGravityConstant
        return np.concatenate([v, a])

    def arrive(_t, s):
        return s[0] - x_end

    arrive.terminal = True
    sh = shot.weapon.sight_height._feet
    state = [0.0, -sh, 0.0, mv * math.cos(elevation), mv * math.sin(elevation), 0.0]
    sol = solve_ivp(rhs, (0.0, 30.0), state, method="DOP853", rtol=1e-12, atol=1e-12,
                    events=arrive)
    assert sol.status == 1, sol.message
    end = sol.y_events[0][0]
    return sol.t_events[0][0], end[:3], end[3:]


def test_engine_agrees_with_independent_integration(engine):
    shot = make_shot(wind=(10.0, 90.0))
    config = q.Config()
    elevation = engine.zero_elevation(shot, config, q.Distance(100, U.Yard))
    shot.barrel_elevation = elevation
    result = engine.trajectory(shot, config, [q.Distance(100, U.Yard), q.Distance(1000, U.Yard)])
    zero_row, row = result["rows"]

    # The zero found by the engine holds in the reference integration too.
    _, zero_pos, _ = reference_flight(shot, config, elevation._rad, 100 * YD)
    assert zero_pos[1] == pytest.approx(0.0, abs=1e-4)
    assert zero_row["drop"]._feet == pytest.approx(0.0, abs=1e-4)

    t, pos, vel = reference_flight(shot, config, elevation._rad, 1000 * YD)
    sg = miller_stability(shot)
    spin = spin_drift(sg, shot.weapon.twist._inch, t)
    speed = float(np.linalg.norm(vel))

    assert result["stability_coefficient"] == pytest.approx(sg, rel=1e-12)
    assert row["distance"]._feet == pytest.approx(1000 * YD, rel=1e-12)
    assert row["drop"]._feet == pytest.approx(pos[1], rel=1e-5)
    assert row["time"] == pytest.approx(t, rel=1e-5)
    assert row["speed"] == pytest.approx(speed, rel=1e-5)
    assert row["windage"]._feet == pytest.approx(pos[2] + spin, rel=1e-5)
    assert row["spin_drift"]._feet == pytest.approx(spin, rel=1e-3)
    assert row["energy"] == pytest.approx(175.0 * speed**2 / 450400, rel=1e-3)
    # Units as a ballistics table shows them: a realistic .308 at 1000 yd.
    assert 2599.0 < result["muzzle_velocity"] < 2601.0
    assert 30.0 < -row["drop"]._feet < 40.0
    assert 1.6 < row["time"] < 1.9
    assert 0.9 < row["mach"] < 1.05


def test_rows_carry_package_types_and_angles(engine):
    shot = make_shot(wind=(10.0, 90.0))
    result = engine.trajectory(shot, q.Config(), [0.0, q.Distance(500, U.Yard)], points=True)
    muzzle, row = result["rows"]
    assert isinstance(row["distance"], q.Distance) and isinstance(row["drop_angle"], q.Angular)
    assert isinstance(row["position"], q.Vector) and isinstance(row["velocity"], q.Vector)
    assert muzzle["drop"]._feet == pytest.approx(-1.5 / 12, abs=1e-12)
    assert muzzle["time"] == 0.0 and muzzle["drop_angle"]._rad == 0.0
    assert row["drop_angle"]._rad == pytest.approx(math.atan2(row["drop"]._feet, 1500.0), rel=1e-9)
    assert row["windage_angle"]._rad == pytest.approx(
        math.atan2(row["windage"]._feet, 1500.0), rel=1e-9)
    assert row["position"].z == row["windage"]._feet

    points = result["points"]
    assert type(points).__name__ == "NativizedBaseTrajSeq"
    assert points[0].time == 0.0 and points[0].py == pytest.approx(-1.5 / 12)
    assert points[len(points) - 1].px >= 1500.0
    times = [points[i].time for i in range(len(points))]
    assert times == sorted(times)


def test_step_multiplier_scales_the_time_step(engine):
    shot = make_shot()
    counts = {}
    for multiplier in (1.0, 2.0):
        result = engine.trajectory(shot, q.Config(cStepMultiplier=multiplier),
                                   [q.Distance(1000, U.Yard)], points=True, method="rk4")
        counts[multiplier] = len(result["points"])
    assert counts[2.0] == pytest.approx(counts[1.0] / 2, abs=2)


def test_rows_picked_on_other_keys_agree(engine):
    shot = make_shot()
    config = q.Config()
    by_time = engine.trajectory(shot, config, [0.5, 1.0], key="time")["rows"]
    assert [r["time"] for r in by_time] == pytest.approx([0.5, 1.0], abs=1e-12)
    transonic = engine.trajectory(shot, config, [1.2], key="mach")
    assert transonic["key"] == "mach"
    row = transonic["rows"][0]
    assert row["mach"] == pytest.approx(1.2, abs=1e-12)
    same = row_at(engine, shot, row["distance"]._feet)
    assert same["mach"] == pytest.approx(1.2, abs=1e-6)
    assert same["time"] == pytest.approx(row["time"], abs=1e-6)


# ---- Physics sanity ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "table, drag_factor, multiplier, method",
    [([(0.0, 0.0), (5.0, 0.0)], 1.0, 1.0, "adaptive"), ([(0.0, 0.0), (5.0, 0.0)], 1.0, 1.0, "rk4"),
     ([(0.0, 0.0), (5.0, 0.0)], 1.0, 3.0, "rk4"), (None, 0.0, 1.0, "adaptive")],
    ids=["zero-table", "zero-table-rk4", "zero-table-long-steps", "drag-factor-0"],
)
def test_vacuum_shot_follows_the_parabola(engine, table, drag_factor, multiplier, method):
    # drag_factor reaches the engine through the shot reader's optional value.
    shot = make_shot(table=table, twist=0.0, latitude=None, azimuth=None)
    elevation = 0.01
    shot.barrel_elevation = q.Angular(elevation, U.Radian)
    config = q.Config(cStepMultiplier=multiplier)
    xs = [500.0, 1500.0, 3000.0]
    rows = engine.trajectory(shot, config, [q.Distance(x, U.Foot) for x in xs],
                             drag_factor=drag_factor, method=method)["rows"]
    v, g, sh = 2600.0, -config.cGravityConstant, 1.5 / 12
    for x, row in zip(xs, rows):
        t = x / (v * math.cos(elevation))
        height = -sh + x * math.tan(elevation) - g * x * x / (2 * (v * math.cos(elevation)) ** 2)
        assert row["time"] == pytest.approx(t, rel=1e-10)
        assert row["drop"]._feet == pytest.approx(height, rel=1e-9)
        assert row["velocity"].x == pytest.approx(v * math.cos(elevation), rel=1e-12)
        assert row["velocity"].y == pytest.approx(v * math.sin(elevation) - g * t, rel=1e-9)
        assert row["windage"]._feet == 0.0


def test_head_wind_slows_and_tail_wind_speeds_up(engine):
    def flight(wind):
        return row_at(engine, make_shot(twist=0.0, latitude=None, azimuth=None, wind=wind),
                      1000 * YD)

    calm, head, tail = flight(None), flight((10.0, 180.0)), flight((10.0, 0.0))
    assert head["speed"] < calm["speed"] < tail["speed"]
    assert head["time"] > calm["time"] > tail["time"]
    assert head["drop"]._feet < calm["drop"]._feet < tail["drop"]._feet
    for row in (head, tail):
        assert abs(row["windage"]._feet) < 1e-9  # a wind along the line pushes nothing aside


def test_spin_drift_follows_the_twist(engine):
    def flight(twist):
        return engine.trajectory(make_shot(twist=twist, latitude=None, azimuth=None), q.Config(),
                                 [q.Distance(1000, U.Yard)])

    right, left, none = flight(10.0), flight(-10.0), flight(0.0)
    r, l, n = right["rows"][0], left["rows"][0], none["rows"][0]
    assert r["windage"]._feet > 0.5 and l["windage"]._feet == -r["windage"]._feet
    assert n["windage"]._feet == 0.0 and n["spin_drift"]._feet == 0.0
    litz = spin_drift(right["stability_coefficient"], 10.0, r["time"])
    assert r["spin_drift"]._feet == pytest.approx(litz, rel=1e-12)


@pytest.mark.parametrize("azimuth", [0.0, 90.0, 180.0, 270.0, None],
                         ids=["north", "east", "south", "west", "flat-fire"])
def test_coriolis_deflects_right_in_the_north_and_left_in_the_south(engine, azimuth):
    t_flat = None
    for latitude, side in ((45.0, 1.0), (-45.0, -1.0)):
        row = row_at(engine, make_shot(twist=0.0, latitude=latitude, azimuth=azimuth), 1000 * YD)
        deflection = row["windage"]._feet
        t_flat = row["time"]
        # Horizontal deflection of flat fire: Omega * x * t * sin(latitude).
        expected = OMEGA * 1000 * YD * t_flat * math.sin(math.radians(latitude))
        assert side * deflection > 0
        assert deflection == pytest.approx(expected, rel=0.25)


def test_firing_east_lifts_the_bullet(engine):
    east = row_at(engine, make_shot(twist=0.0, azimuth=90.0), 1000 * YD)
    west = row_at(engine, make_shot(twist=0.0, azimuth=270.0), 1000 * YD)
    north = row_at(engine, make_shot(twist=0.0, azimuth=0.0), 1000 * YD)
    assert east["drop"]._feet > north["drop"]._feet > west["drop"]._feet


# ---- Failures ---------------------------------------------------------------------------


def _tuple_table(shot):
    shot.ammo.dm.drag_table = tuple(shot.ammo.dm.drag_table)


@pytest.mark.parametrize(
    "prepare, config, call, error, message",
    [
        (None, {"cMinimumVelocity": 2000.0}, "range", ValueError,
         r"^the trajectory never reaches position\.x = 3000: it ends at [0-9.]+ ft down range "
         r"after [0-9.]+ s, where the velocity fell below cMinimumVelocity \(2000 ft/s\)$"),
        (None, {"cMinimumAltitude": -10.0}, "range", ValueError,
         r"where the altitude fell below cMinimumAltitude \(-10 ft\)$"),
        (None, {"cMaximumDrop": -5.0}, "range", ValueError,
         r"where the drop passed cMaximumDrop \(-5 ft\)$"),
        (None, {}, "far-zero", ValueError,
         r"^zero distance 60000 ft is beyond the reach of this shot: the trajectory gets no "
         r"farther than [0-9.]+ ft down range, where the altitude fell below cMinimumAltitude"),
        (None, {"cMaxIterations": 2}, "long-zero", ValueError,
         r"^no zero found for 9000 ft within cMaxIterations \(2\)"),
        (None, {"cStepMultiplier": 0.0}, "range", ValueError,
         r"^cStepMultiplier must be a finite number > 0, got 0$"),
        (_tuple_table, {}, "range", TypeError, r"^Expected list, got tuple$"),
        (_tuple_table, {}, "zero", TypeError, r"^Expected list, got tuple$"),
        (None, {}, "bad-key", AttributeError, r"^Cannot interpolate on 'position\.w'$"),
        (None, {}, "negative", ValueError,
         r"^requested position\.x values must not be negative, got -1$"),
    ],
    ids=["min-velocity", "min-altitude", "max-drop", "zero-out-of-reach", "zero-iterations",
         "step-multiplier", "reader-error", "reader-error-zero", "bad-key", "negative-range"],
)
def test_impossible_shots_raise_clear_errors(engine, prepare, config, call, error, message):
    # The native module's own messages; the package's functions say them in
    # the caller's units (test_messages_speak_the_callers_units).
    shot = make_shot()
    if prepare is not None:
        prepare(shot)
    cfg = q.Config(**config)
    native = engine._native
    calls = {
        "range": lambda: native.trajectory(shot, cfg, [q.Distance(1000, U.Yard)]),
        "zero": lambda: native.zero_elevation(shot, cfg, q.Distance(100, U.Yard)),
        "far-zero": lambda: native.zero_elevation(shot, cfg, q.Distance(20000, U.Yard)),
        "long-zero": lambda: native.zero_elevation(shot, cfg, q.Distance(3000, U.Yard)),
        "bad-key": lambda: native.trajectory(shot, cfg, [1.0], key="position.w"),
        "negative": lambda: native.trajectory(shot, cfg, [-1.0]),
    }
    with pytest.raises(error, match=message):
        calls[call]()


def _between(points, column, step):
    """A threshold that the points' `column` (speed or height, falling
    along the flight) crosses in step `step` alone."""
    values = (np.linalg.norm(points[:, 4:7], axis=1) if column == "speed"
              else points[:, 1 + "xyz".index(column)])
    return float((values[step] + values[step + 1]) / 2)


@pytest.mark.parametrize("ends, ended_by", [
    # Two ends hold where the flight stands: the first of target, velocity,
    # drop, altitude names it. At the muzzle:
    ({"cMinimumVelocity": 3000.0, "cMaximumDrop": 0.0}, "velocity fell below"),
    ({"cMaximumDrop": 0.0, "cMinimumAltitude": 1.0}, "drop passed"),
    ({"cMinimumVelocity": 3000.0, "cMinimumAltitude": 1.0}, "velocity fell below"),
    # At the end of a step ("target": the row's range lies in that step):
    ({"cMinimumVelocity": "speed", "cMaximumDrop": "y"}, "velocity fell below"),
    ({"cMinimumVelocity": "speed", "target": True}, None),  # the row
    ({"cMaximumDrop": "y", "target": True}, None),
], ids=["velocity-before-drop", "drop-before-altitude", "velocity-before-altitude",
        "velocity-before-drop-in-flight", "target-before-velocity", "target-before-drop"])
def test_a_flight_that_meets_two_ends_at_once_stops_at_the_first(engine, ends, ended_by):
    shot = make_shot()
    free = q.Config(cMinimumVelocity=0.0, cMaximumDrop=-1e6)
    points = np.asarray(engine.trajectory(shot, free, [q.Distance(1000, U.Yard)], points=True,
                                          native=True)["points"])
    step = 20  # the ends taken from the flight first hold at its point step + 1
    ends = dict(ends)
    distance = float(points[step:step + 2, 1].mean()) if ends.pop("target", False) else 3000.0
    config = q.Config(**{name: _between(points, value, step) if isinstance(value, str) else value
                         for name, value in ends.items()})
    if ended_by is None:
        result = engine._native.trajectory(shot, config, [distance])
        assert result["stop"] == "target" and len(result["rows"]) == 1
        return
    with pytest.raises(ValueError, match=ended_by) as raised:
        engine._native.trajectory(shot, config, [distance])
    at_muzzle = not any(isinstance(value, str) for value in ends.values())
    end = 0.0 if at_muzzle else points[step + 1, 1]
    assert f"it ends at {end:.6g} ft down range" in str(raised.value)


def _raise(error):
    raise error


@pytest.mark.parametrize(
    "config, call, message",
    [
        ({"cMinimumVelocity": 2000.0}, lambda e, s, c: e.trajectory(s, c, [q.Distance(1000, U.Yard)]),
         r"^the bullet slows below the minimum velocity \(2000 ft/s\) at [0-9]{3} yd, "
         r"before 1,000 yd$"),
        ({"cMinimumAltitude": -10.0}, lambda e, s, c: e.trajectory(s, c, [q.Distance(1000, U.Meter)]),
         r"^the bullet falls below the minimum altitude at [0-9]{3} m, before 1,000 m$"),
        ({"cMaximumDrop": -5.0}, lambda e, s, c: e.trajectory(s, c, [3000.0]),
         r"^the bullet drops more than the maximum drop \(5 ft\) at [0-9,]+ ft, before 3,000 ft$"),
        ({}, lambda e, s, c: e.zero_elevation(s, c, q.Distance(20000, U.Yard)),
         r"^zero distance 20,000 yd is beyond the reach of this shot: the bullet gets no farther "
         r"than [0-9,]+ yd, where it falls below the minimum altitude$"),
        ({}, lambda e, s, c: _raise(e.trajectories([s], c, [q.Distance(6000, U.Yard)])[0]),
         r"^the bullet falls below the minimum altitude at [0-9,]+ yd, before 6,000 yd$"),
        ({}, lambda e, s, c: _raise(e.trajectories([s], c, [q.Distance(6000, U.Yard)],
                                                   native=True)["errors"][0]),
         r"^the bullet falls below the minimum altitude at [0-9,]+ yd, before 6,000 yd$"),
        # Messages about what the caller gave wrong stay as they are.
        ({}, lambda e, s, c: e.trajectory(s, c, [-1.0]),
         r"^requested position\.x values must not be negative, got -1$"),
    ],
    ids=["min-velocity", "min-altitude-metric", "max-drop-feet", "zero-out-of-reach",
         "batch", "batch-native", "negative-range"],
)
def test_messages_speak_the_callers_units(engine, config, call, message):
    with pytest.raises(ValueError, match=message) as caught:
        call(engine, make_shot(), q.Config(**config))
    assert "cM" not in str(caught.value) and "position.x =" not in str(caught.value)


def test_engine_import_fails_cleanly_on_a_bad_table(python_subprocess, engine):
    code = f"""
    import sys
    import py_orbitalquarry_exts.bind as bind
    del bind.__pyx_capi__["TRELIX_Config_from_pyobject"]
    try:
        import trelix_engine
    except ImportError as error:
        print(error)
    """
    done = python_subprocess(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        "py_orbitalquarry_exts.bind does not export expected C function "
        "TRELIX_Config_from_pyobject"
    )
