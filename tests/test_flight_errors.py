"""Flights and zero searches that give no result: the engine's FlightError
carries its reason and quantities, and the Python layer says them in the
caller's units from those, whatever the engine's wording."""

import math
import pickle

import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
YD = q.Distance(1, U.Yard)._feet
M = q.Distance(1, U.Meter)._feet


def _steep_shot():
    shot = make_shot(latitude=None)
    shot.look_angle = q.Angular(89.9999, U.Degree)
    return shot


# (native call, kind, stop, limit, argument, wanted in ft): one of each kind
# the engine gives, and of each stop a flight can end short with.
KINDS = [
    (lambda n: n.trajectory(make_shot(), q.Config(cMinimumVelocity=2000.0),
                            [q.Distance(1000, U.Yard)]),
     "not_reached", "minimum_velocity", 2000.0, "at", 3000.0),
    (lambda n: n.trajectory(make_shot(), q.Config(cMinimumAltitude=-10.0),
                            [q.Distance(1000, U.Meter)]),
     "not_reached", "minimum_altitude", -10.0, "at", 1000 * M),
    (lambda n: n.trajectory(make_shot(), q.Config(cMaximumDrop=-5.0), [3000.0]),
     "not_reached", "maximum_drop", -5.0, "at", 3000.0),
    (lambda n: n.zero_elevation(make_shot(), q.Config(), q.Distance(20000, U.Yard)),
     "beyond_reach", "minimum_altitude", q.Config().cMinimumAltitude, "zero_distance", 60000.0),
    (lambda n: n.zero_elevation(make_shot(), q.Config(cMaxIterations=2), q.Distance(3000, U.Yard)),
     "no_zero", None, q.Config().cZeroFindingAccuracy, "zero_distance", 9000.0),
    (lambda n: n.zero_elevation(make_shot(), q.Config(cZeroFindingAccuracy=0.0,
                                                      cMaxIterations=100000),
                                q.Distance(100, U.Yard)),
     "accuracy_out_of_reach", None, 0.0, "zero_distance", 300.0),
    (lambda n: n.zero_elevation(_steep_shot(), q.Config(), q.Distance(100, U.Yard)),
     "too_steep", None, None, "zero_distance", 300.0),
]


@pytest.mark.parametrize("call, kind, stop, limit, argument, wanted", KINDS,
                         ids=[f"{k[1]}-{k[2]}" for k in KINDS])
def test_each_failure_carries_its_reason_and_quantities(engine, call, kind, stop, limit,
                                                        argument, wanted):
    with pytest.raises(engine.FlightError) as caught:
        call(engine._native)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.kind, error.stop, error.limit, error.argument) == (kind, stop, limit, argument)
    assert error.wanted == pytest.approx(wanted, rel=1e-12)
    if kind == "not_reached":
        assert error.key == "position.x"
        assert 0.0 < error.reached < error.wanted and error.time > 0.0
    if kind == "beyond_reach":
        assert 0.0 < error.reached < error.wanted
    if kind in ("no_zero", "accuracy_out_of_reach"):
        assert error.trials >= 2
    if kind in ("accuracy_out_of_reach", "too_steep"):
        assert error.miss > 0.0
    if kind == "too_steep":
        assert error.reached == pytest.approx(300.0 * math.cos(math.radians(89.9999)), rel=1e-9)
    # Sent to another process (a Dask worker's result), it keeps all of it.
    back = pickle.loads(pickle.dumps(error))
    assert type(back) is type(error) and vars(back) == vars(error)
    assert str(back) == str(error)


def test_the_quantities_are_where_the_flight_ended(engine):
    config = q.Config(cMinimumVelocity=2000.0)
    with pytest.raises(engine.FlightError) as caught:
        engine._native.trajectory(make_shot(), config, [3000.0])
    error = caught.value
    # The flight ended at the first step below the limit, at the time given.
    row = engine._native.trajectory(make_shot(), config, [error.reached * (1 - 1e-9)])["rows"][0]
    assert 0.95 * error.limit < row["speed"] < error.limit
    assert row["time"] == pytest.approx(error.time, rel=1e-6)


# (package call, its message), with the distances given in yards, metres and
# feet: said from the error's quantities in the caller's unit.
def _fly(engine, unit, at, **config):
    return engine.trajectory(make_shot(), q.Config(**config), [q.Distance(at, unit)])


IN_UNITS = [
    (lambda e: _fly(e, U.Yard, 1000, cMinimumVelocity=2000.0),
     lambda x: f"the bullet slows below the minimum velocity (2000 ft/s) at "
               f"{x.reached / YD:,.0f} yd, before 1,000 yd"),
    (lambda e: _fly(e, U.Meter, 1000, cMinimumVelocity=2000.0),
     lambda x: f"the bullet slows below the minimum velocity ({2000 * 0.3048:g} m/s) at "
               f"{x.reached / M:,.0f} m, before 1,000 m"),
    (lambda e: _fly(e, U.Meter, 2000, cMaximumDrop=-5.0),
     lambda x: f"the bullet drops more than the maximum drop ({5 / M:.3g} m) at "
               f"{x.reached / M:,.0f} m, before 2,000 m"),
    (lambda e: _fly(e, U.Foot, 3000, cMaximumDrop=-5.0),
     lambda x: f"the bullet drops more than the maximum drop (5 ft) at "
               f"{x.reached:,.0f} ft, before 3,000 ft"),
    (lambda e: e.zero_elevation(make_shot(), q.Config(), q.Distance(20000, U.Yard)),
     lambda x: f"zero distance 20,000 yd is beyond the reach of this shot: the bullet gets no "
               f"farther than {x.reached / YD:,.0f} yd, where it falls below the minimum altitude"),
    (lambda e: e.elevation_for_zero(make_shot(), q.Config(), e.Zero(q.Distance(20, U.Kilometer))),
     lambda x: f"zero distance 20 km is beyond the reach of this shot: the bullet gets no "
               f"farther than {x.reached / M / 1000:.3g} km, where it falls below the minimum "
               f"altitude"),
    (lambda e: _raise(e.trajectories([make_shot()], q.Config(), [q.Distance(6000, U.Meter)])[0]),
     lambda x: f"the bullet falls below the minimum altitude at {x.reached / M:,.0f} m, "
               f"before 6,000 m"),
    (lambda e: _raise(e.trajectories([make_shot()], q.Config(), [q.Distance(6000, U.Yard)],
                                     native=True)["errors"][0]),
     lambda x: f"the bullet falls below the minimum altitude at {x.reached / YD:,.0f} yd, "
               f"before 6,000 yd"),
]


def _raise(error):
    raise error


@pytest.mark.parametrize("call, said", IN_UNITS,
                         ids=["velocity-yd", "velocity-m", "drop-m", "drop-ft", "zero-yd",
                              "zero-km", "batch-m", "batch-native-yd"])
def test_the_python_layer_says_them_in_the_callers_units(engine, call, said):
    with pytest.raises(engine.FlightError) as caught:
        call(engine)
    error = caught.value
    assert str(error) == said(error)
    # The same quantities for callers that say it their own way.
    assert error.kind in ("not_reached", "beyond_reach") and error.reached > 0.0


@pytest.mark.parametrize("call, said", IN_UNITS[:6],
                         ids=["velocity-yd", "velocity-m", "drop-m", "drop-ft", "zero-yd",
                              "zero-km"])
def test_rewording_the_engine_changes_nothing_the_caller_sees(engine, monkeypatch, call, said):
    # The engine's error as it is, then the same quantities in other words:
    # the Python layer says the same.
    with pytest.raises(engine.FlightError) as caught:
        call(engine)
    shown = str(caught.value)
    native = engine._native

    def reworded(real):
        def call_it(*args, **kwargs):
            try:
                return real(*args, **kwargs)
            except native.FlightError as error:
                other = native.FlightError("Flug endete: " + repr(vars(error)))
                other.__dict__.update(vars(error))
                raise other from None
        return call_it

    for name in ("trajectory", "zero_elevation"):
        monkeypatch.setattr(native, name, reworded(getattr(native, name)))
    with pytest.raises(engine.FlightError) as again:
        call(engine)
    assert str(again.value) == shown
