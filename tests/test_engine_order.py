"""The example engine's integration, measured from outside: the order of
convergence of each method (halving the step must cut the error by the
method's order), and steps that end where the equations change (a change
of wind down range, the atmosphere's switch from its stored base values to
its formula), checked through the rows right after each change."""

import math

import numpy as np
import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit


def smooth_shot():
    """Constant drag, no wind, no Coriolis, level within the atmosphere's
    base band for its first second: equations with smooth right-hand sides."""
    table = [q.DragDataPoint(mach, 0.3) for mach in (0.0, 1.0, 2.0, 3.0, 5.0)]
    return make_shot(table=table, latitude=None, azimuth=None)


def demo_shot():
    return make_shot(wind=(10.0, 90.0))


def state(engine, shot, config=None, **options):
    """Position (ft) and velocity (ft/s) one second after the shot."""
    row = engine.trajectory(shot, config or q.Config(), [1.0], key="time", **options)["rows"][0]
    return np.array([*row["position"], *row["velocity"]])


def rk4_error(engine, shot, multiplier, reference):
    config = q.Config(cStepMultiplier=multiplier)
    return np.abs(state(engine, shot, config, method="rk4") - reference).max()


def rk4_reference(engine, shot):
    return state(engine, shot, q.Config(cStepMultiplier=0.02), method="rk4")


def test_rk4_is_fourth_order_on_a_smooth_problem(engine):
    shot = smooth_shot()
    reference = rk4_reference(engine, shot)
    errors = [rk4_error(engine, shot, m, reference) for m in (8, 4, 2, 1)]
    ratios = [a / b for a, b in zip(errors, errors[1:])]
    assert all(12.0 < r < 20.0 for r in ratios), ratios  # 2**4 per halving


def test_rk4_converges_at_its_order_on_the_engine_shot(engine):
    """The drag curve is only C1 at its knots, so single halvings are noisy
    here; over three halvings the error falls by 2**3.5 per halving or more
    (a method of order 3 falls by 8)."""
    shot = demo_shot()
    reference = rk4_reference(engine, shot)
    coarse, fine = (rk4_error(engine, shot, m, reference) for m in (32, 4))
    assert (coarse / fine) ** (1 / 3) > 2 ** 3.5, coarse / fine


@pytest.mark.parametrize("make", [smooth_shot, demo_shot], ids=["smooth", "engine-shot"])
def test_default_method_is_third_order(engine, make):
    """The step control sets the steps from the tolerance: the error must
    fall as the third power of the number of steps."""
    shot = make()
    reference = rk4_reference(engine, shot)
    steps, errors = [], []
    for tolerance in (1e-3, 1e-4, 1e-5, 1e-6):
        result = engine.trajectory(shot, q.Config(), [1.0], key="time", tolerance=tolerance,
                                   points=True)
        row = result["rows"][0]
        steps.append(len(result["points"]))
        errors.append(np.abs(np.array([*row["position"], *row["velocity"]]) - reference).max())
    slope = np.polyfit(np.log(steps), np.log(errors), 1)[0]
    assert -3.7 < slope < -2.7, (steps, errors)


# ---- Steps that end where the equations change -----------------------------------------

def converged_rows(engine, shot, at, fields):
    """The rows of RK4 with 10 us steps (a step that straddles a change
    flies at most that long in the wrong equations), and the default
    method's rows at a tight and at the default tolerance, as {field: array}."""
    def rows(config, **options):
        found = engine.trajectory(shot, config, at, **options)["rows"]
        return {name: np.array([get(r) for r in found]) for name, get in fields.items()}

    return (rows(q.Config(cStepMultiplier=0.004), method="rk4"),
            rows(q.Config(), tolerance=1e-6), rows(q.Config()))


def winds_changing_twice():
    shot = make_shot(latitude=None, azimuth=None)
    shot.winds = [q.Wind(q.Velocity(0, U.MPH), q.Angular(90, U.Degree), q.Distance(200, U.Yard)),
                  q.Wind(q.Velocity(20, U.MPH), q.Angular(90, U.Degree), q.Distance(400, U.Yard)),
                  q.Wind(q.Velocity(20, U.MPH), q.Angular(270, U.Degree))]
    return shot


def test_steps_end_at_each_change_of_wind(engine):
    """Calm to 200 yd, 20 mph from the right to 400 yd, then from the left:
    the windage right after each change follows the converged solution
    (a step flown partly in the previous wind, a slope of the previous wind
    reused, or a schedule that does not advance, each miss it by 1e-2 in or
    more)."""
    at = [q.Distance(y, U.Yard) for y in (201, 210, 250, 401, 410, 450, 600)]
    inches = {"windage": lambda r: r["windage"].get_in(U.Inch),
              "drop": lambda r: r["drop"].get_in(U.Inch)}
    converged, tight, default = converged_rows(engine, winds_changing_twice(), at, inches)
    assert np.abs(tight["windage"] - converged["windage"]).max() < 2e-3
    assert np.abs(tight["drop"] - converged["drop"]).max() < 1e-5
    # At the default tolerance, up to 50 yd after each change: 2e-3 in off.
    assert np.abs(default["windage"] - converged["windage"])[:-1].max() < 4e-3
    # The last wind acts: without it the drift at 600 yd is inches larger.
    steady = winds_changing_twice()
    steady.winds = steady.winds[:2]
    unturned = engine.trajectory(steady, q.Config(), at[-1:])["rows"][0]["windage"].get_in(U.Inch)
    assert unturned - converged["windage"][-1] > 1.0


def climbing_through_the_switch():
    """A warm, humid atmosphere 5000 ft up, whose stored base density (with
    the humidity) differs from its formula's: the bullet climbs through
    30 ft above the base at about 190 yd, where the two meet."""
    atmo = q.Atmo(altitude=q.Distance(5000, U.Foot), temperature=q.Temperature(35, U.Celsius),
                  humidity=1.0)
    shot = make_shot(atmo=atmo, latitude=None, azimuth=None)
    shot.look_angle = q.Angular(3.0, U.Degree)
    shot.barrel_elevation = q.Angular(3.04, U.Degree)
    return shot


def test_steps_end_at_the_atmosphere_switch(engine):
    at = [q.Distance(y, U.Yard) for y in (150, 180, 200, 210, 250, 300, 600)]
    fields = {"speed": lambda r: r["speed"],
              "height": lambda r: r["position"].y}
    converged, default, _ = converged_rows(engine, climbing_through_the_switch(), at, fields)
    assert converged["height"][0] < 30.0 < converged["height"][2]  # the switch is crossed
    # A step across the switch: 2e-6 ft/s off.
    assert np.abs(default["speed"] - converged["speed"]).max() < 1e-6
