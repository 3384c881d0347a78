"""What a user would write instead of the native shot reader.

`read_shot` reads the same attribute paths of the shot object in the same
order as `TRELIX_ShotProps_from_pyobject` and builds the same numbers with
the same arithmetic: the monotone cubic curve coefficients, the Mach list,
the atmosphere, Coriolis and wind values, the cosine and sine of the cant
and the stability coefficient. `flatten` lays its result out like the
native bench module's `reader_result`, so the two can be compared number
for number.
"""

import importlib.util
import math
import os

from py_orbitalquarry.conditions import Coriolis


def _load_reference():
    # The tests' reference formulas, loaded by path: the curve coefficients
    # and the stability coefficient in the core's order of operations.
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "tests", "_reference.py")
    spec = importlib.util.spec_from_file_location("_trelix_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_reference = _load_reference()
pchip_coefficients = _reference.pchip_coefficients
stability_coefficient = _reference.stability_coefficient


def _as_float(value):
    return value if type(value) is float else float(value)


def _optional(obj, name):
    # Read once to test for None, then again for the value.
    if getattr(obj, name) is None:
        return 0.0
    return _as_float(getattr(obj, name))


def read_shot(shot, engine_param=1.0):
    velocity = shot.ammo.get_velocity_for_temp(shot.atmo.powder_temp)
    muzzle_velocity = _as_float(velocity._fps)
    coriolis_obj = Coriolis.create(shot.latitude, shot.azimuth, muzzle_velocity)
    table = shot.ammo.dm.drag_table
    if type(table) is not list:
        raise TypeError(f"Expected list, got {type(table).__name__:.200s}")
    bc = _as_float(shot.ammo.dm.BC)
    look_angle = _as_float(shot.look_angle._rad)
    twist = _as_float(shot.weapon.twist._inch)
    length = _as_float(shot.ammo.dm.length._inch)
    diameter = _as_float(shot.ammo.dm.diameter._inch)
    weight = _as_float(shot.ammo.dm.weight._grain)
    barrel_elevation = _as_float(shot.barrel_elevation._rad)
    barrel_azimuth = _as_float(shot.barrel_azimuth._rad)
    sight_height = _as_float(shot.weapon.sight_height._feet)
    cant_cosine = math.cos(_as_float(shot.cant_angle._rad))
    cant_sine = math.sin(_as_float(shot.cant_angle._rad))
    altitude = _as_float(shot.atmo.altitude._feet)

    if len(table) < 2:
        raise ValueError("TRELIX_Curve requires at least 2 data points.")
    xs = []
    ys = []
    for point in table:
        mach = point.Mach
        cd = point.CD
        xs.append(_as_float(mach))
        ys.append(_as_float(cd))
    curve = pchip_coefficients(xs, ys)
    mach_list = [_as_float(point.Mach) for point in table]

    atmo = shot.atmo
    atmosphere = (
        _as_float(atmo._t0),
        _as_float(atmo._a0),
        _as_float(atmo._p0),
        _as_float(atmo._mach),
        _as_float(atmo.density_ratio),
        _as_float(atmo.cLowestTempC),
    )

    if coriolis_obj:
        coriolis = (
            _as_float(coriolis_obj.sin_lat),
            _as_float(coriolis_obj.cos_lat),
            _optional(coriolis_obj, "sin_az"),
            _optional(coriolis_obj, "cos_az"),
            _optional(coriolis_obj, "range_east"),
            _optional(coriolis_obj, "range_north"),
            _optional(coriolis_obj, "cross_east"),
            _optional(coriolis_obj, "cross_north"),
            int(coriolis_obj.flat_fire_only),
            _as_float(coriolis_obj.muzzle_velocity_fps),
        )
    else:
        coriolis = (0.0,) * 8 + (0, 0.0)

    winds_obj = shot.winds
    if type(winds_obj) is not tuple:
        raise TypeError(f"Expected tuple, got {type(winds_obj).__name__:.200s}")
    winds = []
    for wind in winds_obj:
        winds.append((
            _as_float(wind.velocity._fps),
            _as_float(wind.direction_from._rad),
            _as_float(wind.until_distance._feet),
            _as_float(wind.MAX_DISTANCE_FEET),
        ))
    if winds:
        v, d, until, _ = winds[0]
        next_range = until
        wind_cache = (v * math.cos(d), 0.0, v * math.sin(d))
    else:
        next_range = 1e8
        wind_cache = (0.0, 0.0, 0.0)

    stability = stability_coefficient(
        twist, length, diameter, weight, muzzle_velocity, atmosphere[0], atmosphere[2]
    )
    return (
        bc, look_angle, twist, length, diameter, weight, barrel_elevation,
        barrel_azimuth, sight_height, cant_cosine, cant_sine, altitude,
        engine_param, muzzle_velocity, stability, curve, mach_list, atmosphere,
        coriolis, winds, next_range, wind_cache,
    )


def flatten(result):
    """(scalars, curve, mach_list, winds) in the native bench module's layout."""
    scalars = list(result[:15]) + list(result[17]) + [float(v) for v in result[18]]
    scalars += [result[20], *result[21]]
    curve = [c for segment in result[15] for c in segment]
    winds = [v for wind in result[19] for v in wind]
    return scalars, curve, list(result[16]), winds
