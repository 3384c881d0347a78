"""A shot read once: prepare(shot, config) and the calls that take the
PreparedShot in place of the shot."""

import collections
import math

import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
RANGES = [q.Distance(100 * i, U.Yard) for i in range(11)]
ZERO = q.Distance(100, U.Yard)
SPREADS = {"muzzle_velocity": 8.0, "bc": 0.004, "wind_speed": 1.5, "wind_direction": 0.05}


def native(result):
    return result["rows"].tolist()


class CountingShot(q.Shot):
    """A shot that counts every read of its attributes."""

    def __init__(self, *args, **kwargs):
        object.__setattr__(self, "reads", collections.Counter())
        super().__init__(*args, **kwargs)

    def __getattribute__(self, name):
        if name != "reads" and not name.startswith("__"):
            object.__getattribute__(self, "reads")[name] += 1
        return super().__getattribute__(name)


class CountingConfig(q.Config):
    def __init__(self, *args, **kwargs):
        object.__setattr__(self, "reads", collections.Counter())
        super().__init__(*args, **kwargs)

    def __getattribute__(self, name):
        if name != "reads" and not name.startswith("__"):
            object.__getattribute__(self, "reads")[name] += 1
        return super().__getattribute__(name)


def counting_shot():
    s = make_shot(wind=(10.0, 90.0))
    shot = CountingShot(s.weapon, s.ammo, atmo=s.atmo, winds=s.winds, latitude=s.latitude,
                        azimuth=s.azimuth)
    shot.reads.clear()
    return shot


# Each call on the Python shot and on its prepared records; both give the
# same bits.
CALLS = {
    "zero_elevation": lambda e, s, c: e.zero_elevation(s, c, ZERO)._rad,
    "trajectory native": lambda e, s, c: native(e.trajectory(s, c, RANGES, native=True)),
    "trajectory dicts": lambda e, s, c: [
        (r["drop"]._feet, r["windage"]._feet, r["time"], r["velocity"].x)
        for r in e.trajectory(s, c, RANGES, drag_factor=1.3, method="rk4")["rows"]],
    "trajectories of shots": lambda e, s, c: native(
        e.trajectories([s, s, s], c, RANGES, zero_distance=ZERO, threads=3, native=True)),
    "trajectories of variations": lambda e, s, c: native(e.trajectories(
        s, c, RANGES, variations=[{"muzzle_velocity": 2500.0 + i, "wind_speed": i}
                                  for i in range(5)], threads=2, native=True)),
    "monte_carlo": lambda e, s, c: list(
        e.monte_carlo(s, c, 1800.0, 64, SPREADS, 5, target=1.0, threads=3)["windage_in"]),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_prepared_shot_flies_as_its_python_shot_bit_for_bit(engine, call):
    shot = make_shot(wind=(10.0, 90.0), latitude=30.0)
    shot.barrel_elevation = q.Angular(2.0, U.Mil)
    config = q.Config()
    prepared = engine.prepare(shot, config)
    assert call(engine, prepared, None) == call(engine, shot, config)


def test_zero_then_rows_read_the_shot_once(engine):
    shot = counting_shot()
    config = CountingConfig()
    prepared = engine.prepare(shot, config)
    assert shot.reads and config.reads  # read once, here
    shot.reads.clear()
    config.reads.clear()
    zero = engine.zero_elevation(prepared, zero_distance=ZERO)
    zeroed = prepared.with_elevation(zero)
    rows = engine.trajectory(zeroed, at=RANGES, fields=["drop"])
    engine.trajectories([zeroed] * 4, at=RANGES, native=True)
    engine.monte_carlo(zeroed, distance=1000.0, n=16, spreads=SPREADS, seed=1)
    assert shot.reads == {} and config.reads == {}
    # The same numbers as the usual way, which reads the shot on every call.
    shot.barrel_elevation = engine.zero_elevation(shot, config, ZERO)
    assert shot.barrel_elevation._rad == zero._rad == zeroed.barrel_elevation._rad
    assert [r["drop"]._feet for r in rows["rows"]] == [
        r["drop"]._feet for r in engine.trajectory(shot, config, RANGES)["rows"]]
    assert sum(shot.reads.values()) > 0


def test_a_change_of_the_python_shot_after_preparing_does_not_reach_it(engine):
    shot = make_shot(wind=(10.0, 90.0))
    config = q.Config()
    prepared = engine.prepare(shot, config)
    before = native(engine.trajectory(prepared, at=RANGES, native=True))
    shot.ammo.mv = q.Velocity(2200.0, U.FPS)
    shot.winds = [q.Wind(q.Velocity(30.0, U.MPH), q.Angular(45.0, U.Degree))]
    shot.barrel_elevation = q.Angular(5.0, U.Mil)
    config.cMaximumDrop = -1.0
    assert native(engine.trajectory(prepared, at=RANGES, native=True)) == before
    assert prepared.muzzle_velocity == 2600.0 and prepared.barrel_elevation._rad == 0.0
    # A new prepare sees the change.
    changed = engine.prepare(shot, q.Config())
    assert changed.muzzle_velocity == 2200.0
    assert native(engine.trajectory(changed, at=RANGES, native=True)) != before


def test_with_elevation_makes_a_new_shot_and_checks_the_angle(engine):
    prepared = engine.prepare(make_shot(), q.Config())
    raised = prepared.with_elevation(q.Angular(3.0, U.Mil))
    assert raised is not prepared and prepared.barrel_elevation._rad == 0.0
    assert raised.barrel_elevation._rad == q.Angular(3.0, U.Mil)._rad
    assert raised.with_elevation(0.0).barrel_elevation._rad == 0.0
    with pytest.raises(ValueError, match="NaN"):
        prepared.with_elevation(math.nan)
    with pytest.raises(ValueError):
        prepared.with_elevation(math.inf)
    with pytest.raises(TypeError, match="barrel_elevation must be a number"):
        prepared.with_elevation("high")


@pytest.mark.parametrize("call, error, message", [
    (lambda e, p, s: e.trajectory(p, q.Config(), RANGES), TypeError, "holds its config"),
    (lambda e, p, s: e.zero_elevation(p, q.Config(), ZERO), TypeError, "holds its config"),
    (lambda e, p, s: e.monte_carlo(p, q.Config(), 1000.0, 4, {}, 1), TypeError,
     "holds its config"),
    (lambda e, p, s: e.trajectory(s, at=RANGES), TypeError, "config is required"),
    (lambda e, p, s: e.trajectory(p), TypeError, r"missing required argument 'at' \(pos 3\)"),
    (lambda e, p, s: e.zero_elevation(p), TypeError, "missing required argument 'zero_distance'"),
    (lambda e, p, s: e.monte_carlo(p, None, 1000.0, 4, {}), TypeError,
     "missing required argument 'seed' \\(pos 6\\)"),
    (lambda e, p, s: e._native.trajectories(), TypeError,
     r"missing required argument 'shots' \(pos 1\)"),
    (lambda e, p, s: e.trajectories(p), TypeError, r"missing required argument 'at' \(pos 3\)"),
    (lambda e, p, s: e.trajectory(p, None, RANGES, shot=p), TypeError, "multiple values"),
    (lambda e, p, s: e.prepare(s, None), TypeError, "config is required"),
    (lambda e, p, s: e.prepare(object(), q.Config()), AttributeError, "ammo"),
    (lambda e, p, s: e.PreparedShot(), TypeError, "cannot create"),
])
def test_prepared_shot_errors(engine, call, error, message):
    with pytest.raises(error, match=message):
        call(engine, engine.prepare(make_shot(), q.Config()), make_shot())


def test_a_batch_takes_prepared_shots_each_with_its_own_config(engine):
    config = q.Config()
    shots = [make_shot(), make_shot(velocity=2800.0)]
    prepared = [engine.prepare(s, config) for s in shots]
    expected = native(engine.trajectories(shots, config, RANGES, native=True))
    assert native(engine.trajectories(prepared, None, RANGES, native=True)) == expected
    # Either kind of shot without what it needs fails in its place only.
    for shots_given, config_given, bad, message in (
            ([prepared[0], shots[1]], None, 1, "config is required"),
            ([prepared[0], shots[1]], config, 0, "holds its config")):
        result = engine.trajectories(shots_given, config_given, RANGES, native=True)
        assert isinstance(result["errors"][bad], TypeError)
        assert message in str(result["errors"][bad])
        assert result["errors"][1 - bad] is None
        assert native(result)[1 - bad] == expected[1 - bad]


def test_a_prepared_shot_is_its_own_snapshot(engine):
    prepared = engine.prepare(make_shot(), q.Config())
    again = engine.prepare(prepared, None)
    assert type(again) is engine.PreparedShot
    assert native(engine.trajectory(again, at=RANGES, native=True)) == native(
        engine.trajectory(prepared, at=RANGES, native=True))
    with pytest.raises(AttributeError):
        prepared.muzzle_velocity = 1.0
    assert "2600 ft/s" in repr(prepared)
