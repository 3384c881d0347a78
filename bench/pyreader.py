"""What a user would write instead of the native shot reader.

`read_shot` reads the same attribute paths of the shot object in the same
order as `TRELIX_ShotProps_from_pyobject` and builds the same numbers with
the same arithmetic: the monotone cubic curve coefficients, the Mach list,
the atmosphere, Coriolis and wind values, the cosine and sine of the cant
and the stability coefficient. `flatten` lays its result out like the
native bench module's `reader_result`, so the two can be compared number
for number.
"""

import math

from py_orbitalquarry.conditions import Coriolis


def _as_float(value):
    return value if type(value) is float else float(value)


def pchip_coefficients(x, y):
    """(a, b, c, d) of each segment of the monotone cubic through (x, y)."""
    m = len(x) - 1
    h = [x[j + 1] - x[j] for j in range(m)]
    s = [(y[j + 1] - y[j]) / h[j] for j in range(m)]
    t = [0.0] * (m + 1)
    if m == 1:
        t[0] = s[0]
        t[1] = s[0]
    else:
        for k in range(1, m):
            left = s[k - 1]
            right = s[k]
            if left == 0 or right == 0 or right * left < 0:
                t[k] = 0.0
            else:
                w1 = 2 * h[k] + h[k - 1]
                w2 = 2 * h[k - 1] + h[k]
                t[k] = (w1 + w2) / (w1 / left + w2 / right)
        first = ((2 * h[0] + h[1]) * s[0] - h[0] * s[1]) / (h[0] + h[1])
        if first * s[0] <= 0:
            first = 0.0
        elif s[0] * s[1] < 0 and abs(first) > 3 * abs(s[0]):
            first = 3 * s[0]
        t[0] = first
        last = ((2 * h[m - 1] + h[m - 2]) * s[m - 1] - h[m - 1] * s[m - 2]) / (
            h[m - 1] + h[m - 2]
        )
        if s[m - 1] * last <= 0:
            last = 0.0
        elif s[m - 1] * s[m - 2] < 0 and abs(last) > 3 * abs(s[m - 1]):
            last = 3 * s[m - 1]
        t[m] = last
    curve = []
    for i in range(m):
        v = ((y[i + 1] - y[i]) - t[i] * h[i]) / (h[i] * h[i])
        w = (t[i + 1] - t[i]) / h[i]
        curve.append(((w - 2 * v) / h[i], 3 * v - w, t[i], y[i]))
    return curve


def stability_coefficient(twist, length, diameter, weight, muzzle_velocity, t0, p0):
    if twist == 0 or length == 0 or diameter == 0 or p0 == 0:
        return 0.0
    tc = twist / diameter
    lc = length / diameter
    d3 = math.pow(diameter, 3.0)
    if tc * tc == 0 or d3 == 0 or lc == 0 or 1 + lc * lc == 0:
        raise ZeroDivisionError("Division by zero in stability coefficient calculation.")
    sd = (weight * 30) / (((tc * tc * d3) * lc) * (1 + lc * lc))
    fv = math.pow(muzzle_velocity / 2800, 0.3333333333333333)
    ft = (t0 * 9) / 5 + 32
    pt = p0 / 33.863881565591
    if pt == 0:
        raise ZeroDivisionError("Division by zero in ftp calculation.")
    ftp = ((ft + 460) / 519) * (29.92 / pt)
    return ftp * (sd * fv)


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
