"""The engine's Python layer as an analyst uses it (trelix_engine.shooting):
the rifle's zero in conditions of its own, rows along the line of sight,
columns with units, and the rifle's group as an angular spread."""

import math
import re
import struct

import numpy as np
import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
YD = q.Distance(1, U.Yard)._feet
CONFIG = q.Config()


def bits(value):
    return struct.pack("<d", value)


def inclined(look_degrees, **options):
    shot = make_shot(wind=(10.0, 90.0), **options)
    shot.look_angle = q.Angular(look_degrees, U.Degree)
    return shot


def test_a_level_zero_on_a_level_shot_is_todays_zero_to_the_bit(engine):
    shot = make_shot(wind=(10.0, 90.0))
    today = engine.zero_elevation(shot, CONFIG, q.Distance(100, U.Yard))
    level = engine.elevation_for_zero(shot, CONFIG, engine.Zero(q.Distance(100, U.Yard)))
    assert bits(level._rad) == bits(today._rad)
    # ... and zeroed on its own slope an inclined shot keeps today's bits too.
    slope = inclined(15.0)
    own = engine.Zero(q.Distance(100, U.Yard), look_angle=q.Angular(15.0, U.Degree))
    assert bits(engine.elevation_for_zero(slope, CONFIG, own)._rad) == bits(
        engine.zero_elevation(slope, CONFIG, q.Distance(100, U.Yard))._rad)
    at = [q.Distance(d, U.Yard) for d in (300, 800)]
    shot.barrel_elevation = today
    old = engine.trajectory(shot, CONFIG, at)["rows"]
    new = engine.trajectory(make_shot(wind=(10.0, 90.0)), CONFIG, at,
                            zero=engine.Zero(q.Distance(100, U.Yard)))["rows"]
    assert [bits(r["drop"]._feet) for r in new] == [bits(r["drop"]._feet) for r in old]


def test_a_level_zero_keeps_its_raise_on_a_slope(engine):
    zero = engine.Zero(q.Distance(100, U.Yard))
    level_raise = engine.elevation_for_zero(make_shot(wind=(10.0, 90.0)), CONFIG, zero)._rad
    for look in (15.0, -15.0):
        shot = inclined(look)
        elevation = engine.elevation_for_zero(shot, CONFIG, zero)._rad
        assert elevation - shot.look_angle._rad == pytest.approx(level_raise, abs=1e-15)
        # Zeroed on the slope the raise is smaller: gravity pulls less across
        # a sloped line of sight (3.85 against 3.99 MOA at 15 degrees).
        own = engine.zero_elevation(shot, CONFIG, q.Distance(100, U.Yard))._rad
        assert (level_raise - (own - shot.look_angle._rad)) * 10800 / math.pi == pytest.approx(
            0.136, abs=0.01)
        row = engine.trajectory(shot, CONFIG, [q.Distance(100, U.Yard)], key="los_distance",
                                zero=zero)["rows"][0]
        assert row["drop"].get_in(U.Inch) == pytest.approx(0.14, abs=0.02)  # high, both ways
    # The shot's object is left as it was.
    shot = inclined(15.0)
    before = shot.barrel_elevation._rad
    engine.trajectory(shot, CONFIG, [0.0], zero=zero)
    assert shot.barrel_elevation._rad == before


def test_the_zeros_air_and_its_powder(engine):
    high = make_shot(atmo=q.Atmo.icao(altitude=q.Distance(5000, U.Foot)))
    zero_at_sea_level = engine.Zero(q.Distance(100, U.Yard), atmo=q.Atmo.icao())
    zero_up_there = engine.Zero(q.Distance(100, U.Yard))
    sea = engine.elevation_for_zero(high, CONFIG, zero_at_sea_level)._rad
    there = engine.elevation_for_zero(high, CONFIG, zero_up_there)._rad
    assert sea == engine.zero_elevation(make_shot(), CONFIG, q.Distance(100, U.Yard))._rad
    assert sea > there  # thicker air at the zero: more drop to raise for
    rows = engine.trajectory(high, CONFIG, [q.Distance(d, U.Yard) for d in (100, 800)],
                             zero=zero_at_sea_level)["rows"]
    assert rows[0]["drop"]._feet > 0.0  # a sea-level zero shot up high hits high
    assert rows[1]["drop"]._feet > engine.trajectory(
        high, CONFIG, [q.Distance(800, U.Yard)], zero=zero_up_there)["rows"][0]["drop"]._feet


def test_the_zeros_own_cant(engine):
    """The rifle's cant at the zero is the zero's (upright by default), not
    the shot's: a canted shot on an upright zero flies with the upright
    zero's elevation, and the other way round."""
    def shot(cant_degrees):
        made = make_shot(wind=(10.0, 90.0))
        made.cant_angle = q.Angular(cant_degrees, U.Degree)
        return made

    distance = q.Distance(300, U.Yard)
    upright = engine.zero_elevation(shot(0.0), CONFIG, distance)._rad
    canted = engine.zero_elevation(shot(20.0), CONFIG, distance)._rad
    assert canted - upright > 1e-4  # canted, part of the barrel's raise goes sideways
    assert engine.elevation_for_zero(shot(20.0), CONFIG, engine.Zero(distance))._rad == upright
    canted_zero = engine.Zero(distance, cant=q.Angular(20.0, U.Degree))
    assert engine.elevation_for_zero(shot(0.0), CONFIG, canted_zero)._rad == canted
    assert engine.elevation_for_zero(shot(20.0), CONFIG, canted_zero)._rad == canted
    # Flown canted with the upright zero's elevation.
    row = engine.trajectory(shot(20.0), CONFIG, [distance], zero=engine.Zero(distance))["rows"][0]
    flown = shot(20.0)
    flown.barrel_elevation = q.Angular(upright, U.Radian)
    assert row["drop"]._feet == engine.trajectory(flown, CONFIG, [distance])["rows"][0]["drop"]._feet


@pytest.mark.parametrize("distance, message", [
    (q.Distance(4000, U.Yard), r"^a zero at 4,000 yd needs the barrel raised [0-9.]+° above the "
     r"line of sight: the bullet reaches it only coming down from a high arc"),
    (q.Distance(20, U.Kilometer), r"^zero distance 20 km is beyond the reach of this shot: the "
     r"bullet gets no farther than [0-9.]+ km, where it falls below the minimum altitude$"),
])
def test_zeros_no_sight_can_hold_are_refused(engine, distance, message):
    with pytest.raises(ValueError, match=message):
        engine.elevation_for_zero(make_shot(), CONFIG, engine.Zero(distance))
    with pytest.raises(ValueError, match=message):
        engine.trajectory(make_shot(), CONFIG, [0.0], zero=engine.Zero(distance))
    # The longest sighting zero still goes: 1500 yd needs about 1.4 degrees.
    engine.elevation_for_zero(make_shot(), CONFIG, engine.Zero(q.Distance(1500, U.Yard)))


@pytest.mark.parametrize("look", [30.0, -20.0, 0.0])
def test_rows_along_the_line_of_sight(engine, look):
    shot = inclined(look)
    shot.barrel_elevation = engine.zero_elevation(shot, CONFIG, q.Distance(100, U.Yard))
    wanted = [0.0, 100.0, 550.0, 1000.0]
    result = engine.trajectory(shot, CONFIG, [q.Distance(d, U.Yard) for d in wanted],
                               key="los_distance")
    assert result["key"] == "los_distance"
    assert result["rows"][0]["distance"]._feet == 0.0  # the muzzle row stays at the muzzle
    for row, d in zip(result["rows"][1:], wanted[1:]):
        assert row["los_distance"]._feet == pytest.approx(d * YD, abs=1e-6)
    # The same rows as the native call at the horizontal distances found.
    xs = [row["distance"]._feet for row in result["rows"]]
    native = engine._native.trajectory(shot, CONFIG, xs)["rows"]
    assert [r["drop"]._feet for r in native] == [r["drop"]._feet for r in result["rows"]]
    if look:
        assert xs[-1] == pytest.approx(1000 * YD * math.cos(math.radians(look)), rel=0.01)
        assert xs[-1] != pytest.approx(1000 * YD * math.cos(math.radians(look)), abs=1e-3)
    # Options pass through: native points, fields.
    slim = engine.trajectory(shot, CONFIG, [q.Distance(500, U.Yard)], key="los_distance",
                             fields=["los_distance", "drop"])
    assert set(slim["rows"][0]) == {"los_distance", "drop"}
    assert slim["rows"][0]["los_distance"]._feet == pytest.approx(1500.0, abs=1e-6)


def test_batches_along_the_line_of_sight(engine):
    shots = [inclined(20.0), inclined(-10.0)]
    zero = engine.Zero(q.Distance(100, U.Yard))
    at = [q.Distance(300, U.Yard), q.Distance(900, U.Yard)]
    seen = []
    batch = engine.trajectories(shots, CONFIG, at, key="los_distance", zero=zero,
                                progress=seen.append)
    assert seen == [1, 2]  # each flight counted once it is done
    for shot, result in zip(shots, batch):
        alone = engine.trajectory(shot, CONFIG, at, key="los_distance", zero=zero)
        assert [r["drop"]._feet for r in result["rows"]] == [r["drop"]._feet for r in alone["rows"]]
        assert [r["los_distance"]._feet for r in result["rows"]] == pytest.approx([900.0, 2700.0])
    # A flight that cannot get there fails alone, said in the caller's units.
    slow = inclined(20.0, velocity=400.0)
    seen.clear()
    failed = engine.trajectories([slow, shots[0]], CONFIG, [q.Distance(3000, U.Yard)],
                                 key="los_distance", progress=seen.append)
    assert seen == [1, 2]
    assert isinstance(failed[0], ValueError)
    assert re.fullmatch(r"the bullet falls below the minimum altitude at [0-9,]+ yd down range, "
                        r"before 3,000 yd along the line of sight", str(failed[0]))
    assert isinstance(failed[1], ValueError) or failed[1]["rows"]
    with pytest.raises(ValueError, match="native=True does not combine"):
        engine.trajectories(shots, CONFIG, at, key="los_distance", native=True)
    with pytest.raises(ValueError, match="zero or zero_distance, not both"):
        engine.trajectories(shots, CONFIG, at, zero=zero, zero_distance=q.Distance(100, U.Yard))


def test_a_zero_is_kept_across_variations(engine):
    # The rifle is zeroed once: a faster load flies with the same elevation
    # (and hits high), where zero_distance re-zeroes every flight.
    zero = engine.Zero(q.Distance(100, U.Yard))
    at = [q.Distance(100, U.Yard)]
    kept = engine.trajectories(make_shot(), CONFIG, at, zero=zero,
                               variations=[{}, {"muzzle_velocity": 2700.0}])
    rezeroed = engine.trajectories(make_shot(), CONFIG, at, zero_distance=q.Distance(100, U.Yard),
                                   variations=[{}, {"muzzle_velocity": 2700.0}])
    assert kept[0]["barrel_elevation"]._rad == kept[1]["barrel_elevation"]._rad
    assert kept[1]["rows"][0]["drop"].get_in(U.Inch) > 0.05
    assert abs(rezeroed[1]["rows"][0]["drop"].get_in(U.Inch)) < 0.01


def _in(field, unit):
    return lambda row: row[field].get_in(unit)


def _plain(field, factor=1.0):
    return lambda row: row[field] * factor


# Every column of table(), and the row value it must hold.
ANGLES = {"drop_moa": _in("drop_angle", U.MOA), "drop_mrad": _in("drop_angle", U.MRad),
          "windage_moa": _in("windage_angle", U.MOA),
          "windage_mrad": _in("windage_angle", U.MRad), "time_s": _plain("time"),
          "mach": _plain("mach")}
COLUMNS = {
    "imperial": {**ANGLES, "distance_yd": _in("distance", U.Yard),
                 "los_distance_yd": _in("los_distance", U.Yard), "drop_in": _in("drop", U.Inch),
                 "windage_in": _in("windage", U.Inch), "spin_drift_in": _in("spin_drift", U.Inch),
                 "speed_fps": _plain("speed"), "energy_ftlb": _plain("energy")},
    "metric": {**ANGLES, "distance_m": _in("distance", U.Meter),
               "los_distance_m": _in("los_distance", U.Meter),
               "drop_cm": _in("drop", U.Centimeter), "windage_cm": _in("windage", U.Centimeter),
               "spin_drift_cm": _in("spin_drift", U.Centimeter),
               "speed_mps": _plain("speed", 0.3048),
               "energy_j": _plain("energy", 1.3558179483314004)},
}


@pytest.mark.parametrize("units", ["imperial", "metric"])
def test_rows_as_columns_named_with_their_units(engine, units):
    # A crosswind and a slope: drop and windage, and their angles, differ.
    shot = inclined(10.0)
    result = engine.trajectory(shot, CONFIG, [q.Distance(d, U.Yard) for d in (0, 500, 1000)],
                               zero=engine.Zero(q.Distance(100, U.Yard)))
    columns = engine.table(result, units)
    assert set(columns) == set(COLUMNS[units])
    for name, value in COLUMNS[units].items():
        assert list(columns[name]) == [value(r) for r in result["rows"]], name
    speed = columns["speed_fps" if units == "imperial" else "speed_mps"]
    assert speed[0] == pytest.approx(2600.0 if units == "imperial" else 792.48)
    with pytest.raises(ValueError, match="units must be 'imperial' or 'metric'"):
        engine.table(result, "nautical")


def test_to_pandas_takes_the_columns(engine):
    pandas = pytest.importorskip("pandas")
    result = engine.trajectory(make_shot(), CONFIG, [q.Distance(d, U.Yard) for d in (0, 500)])
    frame = engine.to_pandas(result, "metric")
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == list(engine.table(result, "metric"))
    assert frame["distance_m"].tolist() == pytest.approx([0.0, 457.2])
    assert str(frame["drop_cm"].dtype) == "float64"


def test_group_size_to_angular_spread(engine):
    # The documented factors against a simulation of groups of our own.
    rng = np.random.default_rng(20261230)
    for shots, factor in engine.EXTREME_SPREAD_FACTOR.items():
        groups = rng.standard_normal((100_000, shots, 2))
        gaps = np.linalg.norm(groups[:, :, None, :] - groups[:, None, :, :], axis=-1)
        assert gaps.max(axis=(1, 2)).mean() == pytest.approx(factor, rel=0.004), shots
    assert engine.EXTREME_SPREAD_FACTOR[2] == pytest.approx(math.sqrt(math.pi), abs=5e-4)
    sd = engine.group_spread(q.Angular(1.0, U.MOA), 5)
    assert sd.get_in(U.MOA) == pytest.approx(1.0 / engine.EXTREME_SPREAD_FACTOR[5], rel=1e-12)
    for bad in (1, 11, 5.0, True):
        with pytest.raises(ValueError, match="a group has 2 to 10 shots"):
            engine.group_spread(q.Angular(1.0, U.MOA), bad)
    with pytest.raises(ValueError, match="extreme spread must be a finite angle >= 0"):
        engine.group_spread(-0.001, 5)


@pytest.mark.parametrize("call, error, message", [
    (lambda e, s: e.trajectory(s, CONFIG, ["far"], key="los_distance"), TypeError,
     r"^a line-of-sight distance must be a number \(feet\) or a Distance, got str$"),
    (lambda e, s: e.trajectory(s, CONFIG, [float("nan")], key="los_distance"), ValueError,
     r"^line-of-sight distances must be finite and >= 0, got nan$"),
    (lambda e, s: e.trajectory(s, CONFIG, [0.0], zero=300.0), TypeError,
     r"^zero must be a trelix_engine\.Zero, got float$"),
    (lambda e, s: e.elevation_for_zero(s, CONFIG, e.Zero(300.0, look_angle="up")), TypeError,
     r"^the zero's look_angle must be a number \(radians\) or an Angular, got str$"),
    (lambda e, s: e.group_spread(q.Distance(1, U.Inch), 5), TypeError,
     r"^the group's extreme spread must be a number \(radians\) or an Angular, got Distance$"),
    (lambda e, s: e.elevation_for_zero(s, CONFIG, e.Zero("far")), TypeError,
     r"^the zero's distance must be a number or a Distance, got str$"),
    (lambda e, s: e.aimed_at(s, CONFIG, None), TypeError,
     r"^distance must be a number or a Distance, got NoneType$"),
    (lambda e, s: e.aimed_at(s, CONFIG, q.Distance(-5, U.Yard)), ValueError,
     r"^distance must be positive, got -15 ft$"),
    (lambda e, s: hit_probability(e, s, "abc"), TypeError,
     r"^hit_probability_over_range\(\) takes distances as a sequence of distances \(Distance, "
     r"or feet\), got str$"),
    (lambda e, s: hit_probability(e, s, q.Distance(300, U.Yard)), TypeError,
     r"^hit_probability_over_range\(\) takes distances as a sequence of distances \(Distance, "
     r"or feet\), got Distance$"),
    (lambda e, s: hit_probability(e, s, [300.0, "abc"]), TypeError,
     r"^distances\[1\] must be a number or a Distance, got str$"),
    (lambda e, s: hit_probability(e, s, [300.0, float("nan")]), ValueError,
     r"^distances\[1\] must not be NaN$"),
    (lambda e, s: hit_probability(e, s, [0.0]), ValueError,
     r"^distances\[0\] must be positive, got 0 ft$"),
], ids=["los-text", "los-nan", "zero-not-a-zero", "zero-look-text", "group-not-an-angle",
        "zero-distance-text", "aimed-at-none", "aimed-at-negative", "over-range-text",
        "over-range-one-distance", "over-range-item-text", "over-range-item-nan",
        "over-range-item-zero"])
def test_what_the_caller_gave_wrong_is_named(engine, call, error, message):
    with pytest.raises(error, match=message):
        call(engine, inclined(10.0))


def hit_probability(engine, shot, distances):
    return engine.hit_probability_over_range(shot, CONFIG, distances, 64, {}, 1,
                                             q.Distance(10, U.Inch))


@pytest.mark.parametrize("call", ["table", "to_pandas"])
@pytest.mark.parametrize("result, what", [
    (lambda e: e.monte_carlo(make_shot(), CONFIG, 1000.0, 16, {"muzzle_velocity": 5.0}, 1,
                             target=1.0), "a monte_carlo() result"),
    (lambda e: e.hit_probability_over_range(make_shot(), CONFIG, [300.0], 16, {}, 1, 1.0)[0],
     "a monte_carlo() result"),
], ids=["monte_carlo", "over-range"])
def test_columns_take_a_trajectory_result_and_say_so(engine, call, result, what):
    # (A batch is taken too: test_tables.py.)
    pytest.importorskip("pandas")
    with pytest.raises(TypeError, match=rf"^{call}\(\) takes the result of trajectory\(\) or "
                                        rf"trajectories\(\) \(rows as dicts or native=True\); "
                                        rf"got {re.escape(what)}$"):
        getattr(engine, call)(result(engine))
