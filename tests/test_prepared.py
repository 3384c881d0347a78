"""A shot read once: prepare(shot, config) and the calls that take the
PreparedShot in place of the shot."""

import collections
import copy
import gc
import math
import os
import pickle
import struct
import weakref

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


# ---- Every public call of the package --------------------------------------------------

def plain(value):
    """A call's result as plain values that compare bit for bit: unit values
    by their raw numbers, arrays by their bytes, errors by kind and text."""
    if isinstance(value, q.Distance):
        return ("ft", value._feet)
    if isinstance(value, q.Angular):
        return ("rad", value._rad)
    if isinstance(value, q.Vector):
        return (value.x, value.y, value.z)
    if isinstance(value, memoryview):
        return bytes(value)
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value))
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (int, float, str, type(None))):
        return value
    # A shot the call hands back flies as its barrel elevation says.
    return ("shot", value.barrel_elevation._rad)


def elsewhere(e):
    """A zero in conditions of its own: another slope, air and cant."""
    return e.Zero(q.Distance(100, U.Yard), look_angle=q.Angular(3.0, U.Degree),
                  atmo=q.Atmo.icao(altitude=q.Distance(4000, U.Foot)),
                  cant=q.Angular(2.0, U.Degree))


FAR_DISTANCES = [q.Distance(300, U.Yard), q.Distance(700, U.Yard)]
# The package's calls that take a shot, each as a prepared shot and as its
# Python shot may be given (the prepared one with config None).
PUBLIC_CALLS = {
    "zero_elevation": lambda e, s, c: e.zero_elevation(s, c, ZERO),
    "elevation_for_zero level": lambda e, s, c: e.elevation_for_zero(s, c, e.Zero(ZERO)),
    "elevation_for_zero elsewhere": lambda e, s, c: e.elevation_for_zero(s, c, elsewhere(e)),
    "trajectory zero": lambda e, s, c: e.trajectory(s, c, RANGES, zero=elsewhere(e)),
    "trajectory los_distance": lambda e, s, c: e.trajectory(s, c, RANGES, key="los_distance"),
    "trajectory los_distance zero native": lambda e, s, c: e.trajectory(
        s, c, RANGES, key="los_distance", zero=e.Zero(ZERO), native=True),
    "trajectories zero": lambda e, s, c: e.trajectories([s, s], c, RANGES, zero=elsewhere(e)),
    "trajectories variations zero": lambda e, s, c: e.trajectories(
        s, c, RANGES, zero=e.Zero(ZERO), variations=[{}, {"muzzle_velocity": 2700.0}]),
    "trajectories los_distance": lambda e, s, c: e.trajectories(
        [s, s], c, RANGES, key="los_distance", zero=e.Zero(ZERO)),
    "trajectories los_distance variations": lambda e, s, c: e.trajectories(
        s, c, RANGES, key="los_distance",
        variations=[{}, {"barrel_elevation": q.Angular(1.0, U.Mil)}]),
    "trajectories los_distance zero_distance": lambda e, s, c: e.trajectories(
        s, c, RANGES, key="los_distance", zero_distance=ZERO, variations=[{}, {}]),
    "monte_carlo": lambda e, s, c: e.monte_carlo(s, c, 1800.0, 64, SPREADS, 5, target=1.0),
    "aimed_at": lambda e, s, c: e.aimed_at(s, c, q.Distance(600, U.Yard)),
    "hit_probability_over_range": lambda e, s, c: e.hit_probability_over_range(
        s, c, FAR_DISTANCES, 256, SPREADS, 3, q.Distance(10, U.Inch)),
    "prepare": lambda e, s, c: e.trajectory(e.prepare(s, c), at=RANGES, native=True),
}
# The rest of __all__ takes no shot (values, results, parts) or is no call.
TAKE_NO_SHOT = {"MONTE_CARLO_BLOCK", "EXTREME_SPREAD_FACTOR", "DEFAULT_BREAKPOINTS",
                "PreparedShot", "Zero", "DragBand", "Observation", "Prediction", "Residual",
                "Truing", "FlightError", "derivative_evaluations", "group_spread",
                "monte_carlo_merge", "parse_quantity", "scaled_table", "table", "to_pandas",
                "to_xarray"}
# Calls that fly copies of the shot changed, which a prepared shot cannot give.
REFUSE_A_PREPARED_SHOT = {"predict", "true_shot"}


def sloped_shot():
    shot = make_shot(wind=(10.0, 90.0), latitude=30.0)
    shot.look_angle = q.Angular(4.0, U.Degree)
    shot.barrel_elevation = q.Angular(2.0, U.Mil)
    return shot


def test_every_call_that_takes_a_shot_is_in_the_table(engine):
    covered = {name.split()[0] for name in PUBLIC_CALLS}
    assert covered | TAKE_NO_SHOT | REFUSE_A_PREPARED_SHOT == set(engine.__all__)
    assert not covered & TAKE_NO_SHOT and not REFUSE_A_PREPARED_SHOT & (covered | TAKE_NO_SHOT)


@pytest.mark.parametrize("call", PUBLIC_CALLS.values(), ids=PUBLIC_CALLS.keys())
def test_every_public_call_flies_a_prepared_shot_as_its_python_shot(engine, call):
    shot, config = sloped_shot(), q.Config()
    prepared = engine.prepare(shot, config)
    expected = plain(call(engine, shot, config))
    assert plain(call(engine, prepared, None)) == expected
    # ... and the same once it has been pickled and prepared again.
    assert plain(call(engine, pickle.loads(pickle.dumps(prepared)), None)) == expected


@pytest.mark.parametrize("call, message", [
    (lambda e, p: e.table(p), r"^table\(\) takes the result of trajectory\(\) .*got PreparedShot$"),
    (lambda e, p: e.to_pandas(p), r"^to_pandas\(\) takes the result of trajectory\(\) .*got "
                                  r"PreparedShot$"),
    (lambda e, p: e.group_spread(p, 5), r"^the group's extreme spread must be a number "
                                        r"\(radians\) or an Angular, got PreparedShot$"),
    (lambda e, p: e.monte_carlo_merge(p), r"^parts must be a sequence of monte_carlo\(\) parts, "
                                          r"got trelix_engine._native.PreparedShot$"),
    (lambda e, p: e.elevation_for_zero(p, q.Config(), e.Zero(ZERO)),
     r"^a prepared shot holds its config: leave config out or pass None, got Config$"),
    (lambda e, p: e.true_shot(p, None, ZERO, [e.Observation(ZERO, come_up=0.001)]),
     r"^true_shot\(\) flies copies of the shot with other velocities and drag: give it the "
     r"Shot, not a PreparedShot$"),
    (lambda e, p: e.predict(p, None, ZERO, e.Observation(ZERO, come_up=0.001)),
     r"^predict\(\) flies copies of the shot .*not a PreparedShot$"),
], ids=["table", "to_pandas", "group_spread", "monte_carlo_merge", "zero-with-config",
        "true_shot", "predict"])
def test_calls_that_take_no_shot_refuse_one_in_one_line(engine, call, message):
    with pytest.raises(TypeError, match=message):
        call(engine, engine.prepare(make_shot(), q.Config()))


# ---- Pickled: the shot and config it was read from, prepared again --------------------

def test_a_pickled_prepared_shot_is_read_again_from_its_shot(engine):
    shot, config = sloped_shot(), q.Config()
    prepared = engine.prepare(shot, config)
    raised = prepared.with_elevation(q.Angular(3.0, U.Mil))
    again = engine.prepare(raised, None)
    for one in (prepared, raised, again):
        back = pickle.loads(pickle.dumps(one))
        assert type(back) is engine.PreparedShot and back is not one
        assert back.barrel_elevation._rad == one.barrel_elevation._rad
        assert native(engine.trajectory(back, at=RANGES, native=True)) == native(
            engine.trajectory(one, at=RANGES, native=True))
    # It never changes: a copy is the object itself.
    assert copy.copy(prepared) is prepared and copy.deepcopy(raised) is raised
    # The barrel elevation travels as the prepared shot's own, whatever the
    # Python shot says by now.
    shot.barrel_elevation = q.Angular(9.0, U.Mil)
    back = pickle.loads(pickle.dumps(prepared))
    assert back.barrel_elevation._rad == q.Angular(2.0, U.Mil)._rad


@pytest.mark.parametrize("value, tampered, message", [
    (2600.0, -2600.0, r"^muzzle velocity must be a finite number > 0, got -2600 ft/s$"),
    (0.00125, math.nan, r"^barrel_elevation must not be NaN$"),
], ids=["muzzle-velocity", "barrel-elevation"])
def test_a_tampered_pickle_is_refused_on_arrival(engine, value, tampered, message):
    # The numbers travel as the pickle's 8-byte floats: changed there, they
    # meet the checks of prepare() and with_elevation() when they arrive.
    prepared = engine.prepare(make_shot(), q.Config()).with_elevation(0.00125)
    sent = pickle.dumps(prepared)
    assert struct.pack(">d", value) in sent
    with pytest.raises(ValueError, match=message):
        pickle.loads(sent.replace(struct.pack(">d", value), struct.pack(">d", tampered)))


CHANGED = r"and these have changed since it was prepared: prepare it again$"


@pytest.mark.parametrize("change", [
    lambda s, c: setattr(s.ammo, "mv", q.Velocity(2200.0, U.FPS)),
    lambda s, c: setattr(s, "winds", [q.Wind(q.Velocity(3.0, U.MPH), q.Angular(0, U.Degree))]),
    lambda s, c: setattr(c, "cMaximumDrop", -100.0),
], ids=["muzzle-velocity", "winds", "config"])
def test_a_changed_python_shot_is_not_sent_or_zeroed_as_the_prepared_one(engine, change):
    shot, config = make_shot(wind=(10.0, 90.0)), q.Config()
    prepared = engine.prepare(shot, config)
    rows = native(engine.trajectory(prepared, at=RANGES, native=True))
    change(shot, config)
    with pytest.raises(ValueError, match=r"^a PreparedShot is pickled as the shot and config it "
                                         r"was read from \(and read again from them on arrival\), "
                                         + CHANGED):
        pickle.dumps(prepared)
    with pytest.raises(ValueError, match=r"^elevation_for_zero\(\) zeroes a prepared shot in the "
                                         r"zero's conditions .*" + CHANGED):
        engine.trajectory(prepared, at=RANGES, zero=elsewhere(engine))
    # What reads nothing again still flies the snapshot.
    assert native(engine.trajectory(prepared, at=RANGES, native=True)) == rows


def test_a_shot_that_no_longer_reads_says_why(engine):
    shot = make_shot()
    prepared = engine.prepare(shot, q.Config())
    shot.ammo.mv = q.Velocity(-5.0, U.FPS)
    with pytest.raises(ValueError, match=r"changed since it was prepared \(they now read: muzzle "
                                         r"velocity must be a finite number > 0, got -5 ft/s\)"):
        pickle.dumps(prepared)


def test_a_shot_that_holds_its_prepared_shot_is_collected(engine):
    class Holding(q.Shot):
        pass

    s = make_shot()
    shot = Holding(s.weapon, s.ammo, atmo=s.atmo)
    shot.prepared = engine.prepare(shot, q.Config())
    gone = weakref.ref(shot)
    del shot
    gc.collect()
    assert gone() is None


# ---- Another load of the engine ---------------------------------------------------------

def test_a_prepared_shot_outlives_a_new_load_of_the_engine(python_subprocess):
    done = python_subprocess("""
        import importlib, sys
        import py_orbitalquarry as q
        from _shots import make_shot
        import trelix_engine._native as first
        prepared = first.prepare(make_shot(wind=(10.0, 90.0)), q.Config())
        rows = first.trajectory(prepared, at=[0.0, 1500.0], native=True)["rows"].tolist()
        del sys.modules["trelix_engine._native"]
        import trelix_engine._native as second
        assert second is not first
        reloaded = importlib.reload(second)
        for engine in (first, second, reloaded):
            assert engine.trajectory(prepared, at=[0.0, 1500.0], native=True)["rows"].tolist() == rows
            assert engine.zero_elevation(prepared, zero_distance=300.0)._rad == \\
                first.zero_elevation(make_shot(wind=(10.0, 90.0)), q.Config(), 300.0)._rad
        print("flown")
    """, env={"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["flown"]


def test_a_prepared_shot_of_another_copy_of_the_engine_is_refused_by_name(python_subprocess,
                                                                          tmp_path):
    done = python_subprocess(f"""
        import importlib.util, shutil
        import py_orbitalquarry as q
        from _shots import make_shot
        import trelix_engine
        copied = shutil.copy(trelix_engine._native.__file__, {str(tmp_path)!r})
        spec = importlib.util.spec_from_file_location("trelix_engine._native", copied)
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(other)
        prepared = other.prepare(make_shot(), q.Config())
        for call in (lambda: trelix_engine.trajectory(prepared, at=[100.0]),
                     lambda: trelix_engine.zero_elevation(prepared, None, 300.0),
                     lambda: trelix_engine.monte_carlo(prepared, None, 300.0, 4, {{}}, 1),
                     lambda: trelix_engine.trajectories([prepared], at=[100.0])[0]):
            try:
                error = call()
            except TypeError as raised:
                error = raised
            print(type(error).__name__, error)
    """, env={"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "TypeError a PreparedShot of another copy of the engine (trelix_engine._native loaded "
        "from another file): prepare the shot again with this one"] * 4
