"""The example engine against two independent engines, both test
dependencies: the demo shot and a table of variants flown by
`ballistics-engine` (a Rust engine with its own Python bindings), and the
shot stripped of wind, spin and Coriolis by `openballistics` (a C++
point-mass engine that knows no ballistic coefficient, only a projectile's
mass, diameter, form factor and drag curve), compared at 1000 yd.

The peer is given the shot as a user states it (bullet, velocity, twist,
temperature, pressure, humidity, wind, latitude and direction of fire) and
zeroes the rifle itself; it computes its own air density (CIPM formula),
speed of sound, drag, wind and Coriolis accelerations. Its integrator
(`fast_integrate`) carries no spin drift, so the peer's Litz spin drift
(`compute_spin_drift`) is added with the Miller stability computed here from
the Python objects."""

import math

import numpy as np
import pytest
from scipy.optimize import brentq

import ballistics_engine as peer
import openballistics
import py_orbitalquarry as q
from _shots import make_shot, miller_stability

U = q.Unit
YD_M = 0.9144
IN_M = 0.0254
FT_M = 0.3048

# Tolerances at 1000 yd, with where they come from. Today's differences
# are at most 0.43 in of drop, 0.21 in of windage, 0.9 ft/s and 1.1 ms; the
# smallest effects a fault would remove or turn round are larger: the
# vertical Coriolis (Eotvos) term is 2.8 in of drop, the horizontal one
# 2.8 in of windage, a 1 % error of the air density about 3 in of drop
# and 3 ft/s.
DROP_IN = 1.0
WINDAGE_IN = 0.5
VELOCITY_FPS = 2.0
TIME_S = 0.002


def _peer_inputs(case, shot):
    dm = shot.ammo.dm
    inputs = {
        "bc": dm.BC, "drag_model": case.get("table", "G7"), "bullet_weight_grains": 175.0,
        "muzzle_velocity_fps": case.get("velocity", 2600.0), "bullet_diameter_inches": 0.308,
        "bullet_length_inches": 1.24, "sight_height_inches": 1.5,
        "twist_rate_inches": abs(case.get("twist", 10.0)),
        "is_right_twist": case.get("twist", 10.0) > 0,
    }
    if case.get("latitude", 45.0) is not None:
        inputs.update(enable_coriolis=True, latitude=case.get("latitude", 45.0),
                      shot_direction=case.get("azimuth", 90.0))
    return inputs


def _peer_atmosphere(shot):
    atmo = shot.atmo
    density = peer.calculate_air_density_cipm(atmo._t0, atmo._p0, atmo._humidity * 100.0)
    return np.array([atmo._a0 * FT_M, atmo._t0, atmo._p0, density / 1.225])


def _peer_winds(case):
    mph, direction_from = case.get("wind", (10.0, 90.0))
    # The peer counts from a head wind (0) clockwise to the right (90); the
    # shot counts from a tail wind (0) clockwise to the left (90).
    return [(mph * 1.609344, (direction_from + 180.0) % 360.0, 1e6)]


def _peer_flight(inputs, winds, atmo, elevation, x_m, start=(0.0, -1.5 * IN_M)):
    """The peer's flight from the muzzle at `start` (down range and up,
    metres from the sight) to `x_m` metres down range."""
    v = inputs["muzzle_velocity_fps"] * FT_M
    state = np.array([start[0], start[1], 0.0, v * math.cos(elevation), v * math.sin(elevation),
                      0.0])
    done = peer.fast_integrate(inputs, winds, x_m, 0.0, state, (0.0, 10.0), atmo)
    assert done["success"]
    end = np.asarray(done["y"])[:, -1]
    assert end[0] == pytest.approx(x_m, abs=1e-6)
    return float(np.asarray(done["t"])[-1]), end


def fly_peer(case, shot):
    inputs, winds, atmo = _peer_inputs(case, shot), _peer_winds(case), _peer_atmosphere(shot)
    zero_m = case.get("zero", 100.0) * YD_M
    elevation = brentq(lambda e: _peer_flight(inputs, winds, atmo, e, zero_m)[1][1], 0.0, 0.02,
                       xtol=1e-12)
    time, end = _peer_flight(inputs, winds, atmo, elevation, 1000 * YD_M)
    spin = 0.0
    if case.get("twist", 10.0):
        spin = peer.compute_spin_drift(time, miller_stability(shot), inputs["twist_rate_inches"],
                                       inputs["is_right_twist"])
    return {"drop": end[1] / IN_M, "windage": (end[2] + spin) / IN_M, "time": time,
            "speed": float(np.linalg.norm(end[3:])) / FT_M}


def shot_of(case):
    """The demo shot with the changes of `case` (keys as in CASES)."""
    latitude = case.get("latitude", 45.0)
    return make_shot(
        bc=case.get("bc", 0.243), table=q.TableG1 if case.get("table") == "G1" else None,
        velocity=case.get("velocity", 2600.0), twist=case.get("twist", 10.0),
        wind=case.get("wind", (10.0, 90.0)), latitude=latitude,
        azimuth=case.get("azimuth", 90.0) if latitude is not None else None,
        atmo=case["atmo"]() if "atmo" in case else None,
    )


def fly_ours(engine, case, shot):
    config = q.Config()
    shot.barrel_elevation = engine.zero_elevation(shot, config,
                                                  q.Distance(case.get("zero", 100.0), U.Yard))
    row = engine.trajectory(shot, config, [q.Distance(1000, U.Yard)])["rows"][0]
    return {"drop": row["drop"].get_in(U.Inch), "windage": row["windage"].get_in(U.Inch),
            "time": row["time"], "speed": row["speed"]}


CASES = {
    "demo-shot": {},
    "altitude-5000ft": {"atmo": lambda: q.Atmo.icao(altitude=q.Distance(5000, U.Foot))},
    "cold": {"atmo": lambda: q.Atmo(temperature=q.Temperature(-15, U.Celsius))},
    "hot-dry": {"atmo": lambda: q.Atmo(temperature=q.Temperature(35, U.Celsius))},
    "latitude-south": {"latitude": -45.0},
    "firing-north": {"azimuth": 0.0},
    "firing-south": {"azimuth": 180.0},
    "firing-west": {"azimuth": 270.0},
    "left-twist": {"twist": -10.0},
    "quartering-wind": {"wind": (10.0, 45.0)},
    "head-wind": {"wind": (10.0, 180.0)},
    "wind-from-the-right": {"wind": (15.0, 270.0)},
    "zero-300yd": {"zero": 300.0},
    "velocity-2800": {"velocity": 2800.0},
    "g1": {"table": "G1", "bc": 0.475},
    "no-coriolis": {"latitude": None},
    # Humid air is lighter: the peer's density formula takes the humidity
    # (both engines take the speed of sound from the temperature alone).
    "hot-humid": {"atmo": lambda: q.Atmo(temperature=q.Temperature(35, U.Celsius), humidity=0.9)},
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_engine_agrees_with_an_independent_engine(engine, case):
    shot = shot_of(case)
    ours, theirs = fly_ours(engine, case, shot), fly_peer(case, shot)
    assert ours["drop"] == pytest.approx(theirs["drop"], abs=DROP_IN)
    assert ours["windage"] == pytest.approx(theirs["windage"], abs=WINDAGE_IN)
    assert ours["speed"] == pytest.approx(theirs["speed"], abs=VELOCITY_FPS)
    assert ours["time"] == pytest.approx(theirs["time"], abs=TIME_S)


# ---- The stripped shot in a second engine -----------------------------------------------


def fly_point_mass_peer(case, shot):
    """The shot in openballistics (SI units, z up): its drag is
    rho v^2 / 2 * area * form factor * Cd(Mach), with the form factor
    sectional density / BC; the air is constant over the few feet of
    height, at the shot's temperature and pressure."""
    dm, atmo = shot.ammo.dm, shot.atmo
    sectional_density = 175.0 / 7000.0 / 0.308**2  # lb/in^2
    projectile = openballistics.Projectile(
        mass=175.0 * 6.479891e-5, diameter=0.308 * IN_M, form_factor=sectional_density / dm.BC,
        drag_force_coefficient=openballistics.Table([p.Mach for p in dm.drag_table],
                                                    [p.CD for p in dm.drag_table]))
    air = openballistics.Environment(temperature=atmo._t0 + 273.15, pressure=atmo._p0 * 100.0,
                                     gravity=[0.0, 0.0, q.Config().cGravityConstant * FT_M])
    steps = openballistics.RK45(absolute_tolerance=1e-11, relative_tolerance=1e-11)
    flight = openballistics.Ballistics(model="pm", integrator=steps, environment=air,
                                       projectile=projectile)
    speed = case.get("velocity", 2600.0) * FT_M

    def position(elevation, time):
        return flight.compute_final_position(
            launch_position=[0.0, 0.0, -1.5 * IN_M], launch_direction=openballistics.Angles(0.0, elevation),
            muzzle_velocity=speed, time_of_flight=time)

    def arrival(elevation, x_m):
        time = brentq(lambda t: position(elevation, t)[0] - x_m, 1e-6, 10.0, xtol=1e-12)
        return time, position(elevation, time)

    zero_m = case.get("zero", 100.0) * YD_M
    elevation = brentq(lambda e: arrival(e, zero_m)[1][2], 0.0, 0.02, xtol=1e-13)
    time, end = arrival(elevation, 1000 * YD_M)
    h = 1e-3  # the velocity from positions a moment before and after
    velocity = (position(elevation, time + h) - position(elevation, time - h)) / (2 * h)
    return {"drop": end[2] / IN_M, "time": time, "speed": float(np.linalg.norm(velocity)) / FT_M}


STRIPPED = {
    "demo-shot": {},
    "hot": {"atmo": lambda: q.Atmo(temperature=q.Temperature(35, U.Celsius))},
    "zero-300yd": {"zero": 300.0},
    "velocity-2800": {"velocity": 2800.0},
    "g1": {"table": "G1", "bc": 0.475},
}


@pytest.mark.parametrize("case", STRIPPED.values(), ids=STRIPPED.keys())
def test_stripped_shot_agrees_with_a_point_mass_engine(engine, case):
    case = dict(case, twist=0.0, wind=None, latitude=None)
    shot = shot_of(case)
    ours, theirs = fly_ours(engine, case, shot), fly_point_mass_peer(case, shot)
    # Same tolerances: today's differences are within 0.03 in, 0.5 ft/s and 0.1 ms.
    assert ours["drop"] == pytest.approx(theirs["drop"], abs=DROP_IN)
    assert ours["speed"] == pytest.approx(theirs["speed"], abs=VELOCITY_FPS)
    assert ours["time"] == pytest.approx(theirs["time"], abs=TIME_S)


# ---- A level zero shot up and down a slope ------------------------------------------------


def _peer_paths_on_a_slope(engine, look, yards, config):
    """Ours and the peer's paths (inches across the line of sight) at
    `yards` along a `look` degree line of sight, the rifle zeroed at 100 yd
    on level ground: the peer zeroes level and flies the slope with the same
    raise of the barrel above the line of sight, its bore the sight height
    below the line of sight, square to it, as on level ground."""
    case = {"twist": 0.0, "wind": None, "latitude": None}
    shot = shot_of(case)
    inputs, atmo = _peer_inputs(case, shot), _peer_atmosphere(shot)
    tilt = math.radians(look)
    muzzle = (1.5 * IN_M * math.sin(tilt), -1.5 * IN_M * math.cos(tilt))

    def flight(elevation, x_m):
        return _peer_flight(inputs, [], atmo, elevation, x_m, start=muzzle)[1]

    level_raise = brentq(lambda e: _peer_flight(inputs, [], atmo, e, 100 * YD_M)[1][1], 0.0,
                         0.02, xtol=1e-13)
    shot.look_angle = q.Angular(look, U.Degree)
    ours = engine.trajectory(shot, config, [q.Distance(d, U.Yard) for d in yards],
                             key="los_distance", zero=engine.Zero(q.Distance(100, U.Yard)))
    theirs = []
    for d in yards:
        if d == 0:  # the muzzle
            theirs.append((muzzle[1] * math.cos(tilt) - muzzle[0] * math.sin(tilt)) / IN_M)
            continue

        def along(x_m, d=d):
            end = flight(tilt + level_raise, x_m)
            return x_m * math.cos(tilt) + end[1] * math.sin(tilt) - d * YD_M

        x_m = brentq(along, 0.98 * d * YD_M * math.cos(tilt), 1.02 * d * YD_M * math.cos(tilt),
                     xtol=1e-10)
        end = flight(tilt + level_raise, x_m)
        theirs.append((end[1] * math.cos(tilt) - x_m * math.sin(tilt)) / IN_M)
    return [row["drop"].get_in(U.Inch) for row in ours["rows"]], theirs


@pytest.mark.parametrize("look", [15.0, -15.0])
def test_level_zero_on_a_slope_agrees_with_an_independent_engine(engine, look):
    """Both paths are measured across the line of sight at distances along
    it. Zeroed on the slope itself (what the engine did before) the path is
    off the peer's by 0.09 in at 100 yd and 0.74 in at 800 yd, past these
    tolerances."""
    yards = [100, 300, 500, 800, 1000]
    ours, theirs = _peer_paths_on_a_slope(engine, look, yards, q.Config())
    for d, path, peer_path in zip(yards, ours, theirs):
        # Today's differences: within 0.15 in at 1000 yd.
        assert path == pytest.approx(peer_path, abs=0.02 + 0.0002 * d), d
    assert ours[0] > 0.05  # high at the zero distance


@pytest.mark.parametrize("look", [45.0, -45.0])
def test_the_sight_stays_square_to_a_steep_line_of_sight(engine, look):
    """Up or down 45 degrees the bore starts 1.5 in below the line of
    sight, square to it, and the path agrees with the peer's: with the bore
    1.5 in straight below the sight (1.06 in across the line) every row
    would be 0.44 in high."""
    yards = [0, 300, 600, 1000]
    config = q.Config(cMinimumAltitude=-1e5)  # 1000 yd down 45 degrees is 2121 ft below
    ours, theirs = _peer_paths_on_a_slope(engine, look, yards, config)
    assert ours[0] == pytest.approx(-1.5, abs=1e-9) == theirs[0]
    for d, path, peer_path, tolerance in zip(yards[1:], ours[1:], theirs[1:], (0.3, 0.3, 0.6)):
        assert path == pytest.approx(peer_path, abs=tolerance), d
