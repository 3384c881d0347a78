"""A SciPy reference integration of one shot, for the engine benchmark.

The same point-mass equations as the example engine, in the shot's local
frame (x down range, y up, z cross range; feet, seconds):

    v_rel = v - wind(x)
    a     = -(density(y) * drag(|v_rel| / sound(y)) * |v_rel|) * v_rel
            + (0, g, 0) + coriolis(v)

integrated by `scipy.integrate.solve_ivp` (adaptive RK45) up to a down-range
distance. Everything is read from the Python shot object on every call, as
the engine does: the drag curve is SciPy's monotone cubic through the drag
table, evaluated per call with a bisection and its own coefficients (much
faster than calling the interpolator on one number at a time), the
atmosphere through the stand-in's own `density_and_mach_at`.
"""

import bisect
import math

from py_orbitalquarry.conditions import Coriolis
from scipy.integrate import solve_ivp
from scipy.interpolate import PchipInterpolator

MINUS_TWO_OMEGA = -0.000145842318


def drop_at(shot, config, x_stop_ft, rtol=1e-6, atol=1e-6):
    """(time, y, z) in s and ft where the trajectory reaches x_stop_ft."""
    ammo = shot.ammo
    dm = ammo.dm
    mv = ammo.get_velocity_for_temp(shot.atmo.powder_temp)._fps
    table = dm.drag_table
    spline = PchipInterpolator([p.Mach for p in table], [p.CD for p in table])
    knots = spline.x.tolist()
    coefficients = spline.c.T.tolist()  # (a, b, c, d) per segment
    last_segment = len(coefficients) - 1
    scale = 2.08551e-4 / dm.BC
    atmo = shot.atmo
    base_altitude = atmo.altitude._feet
    winds = []
    for wind in shot.winds:
        v = wind.vector()
        winds.append((wind.until_distance._feet, v.x, v.z))
    gravity = config.cGravityConstant
    c = Coriolis.create(shot.latitude, shot.azimuth, mv)
    full_coriolis = bool(c) and not c.flat_fire_only
    if full_coriolis:
        sin_lat, cos_lat = c.sin_lat, c.cos_lat
        range_east, range_north = c.range_east, c.range_north
        cross_east, cross_north = c.cross_east, c.cross_north

    def rhs(_t, s):
        x, y, _z, vx, vy, vz = s
        density, sound = atmo.density_and_mach_at(base_altitude + y)
        wx = wz = 0.0
        for until, ux, uz in winds:
            if x < until:
                wx, wz = ux, uz
                break
        ax_, ay_, az_ = vx - wx, vy, vz - wz
        speed = math.sqrt(ax_ * ax_ + ay_ * ay_ + az_ * az_)
        mach = speed / sound
        i = min(max(bisect.bisect_left(knots, mach) - 1, 0), last_segment)
        a, b, cc, d = coefficients[i]
        dx = mach - knots[i]
        k = density * ((((a * dx + b) * dx + cc) * dx + d) * scale) * speed
        accel_x = -k * ax_
        accel_y = -k * ay_ + gravity
        accel_z = -k * az_
        if full_coriolis:
            east = vz * cross_east + vx * range_east
            north = vz * cross_north + vx * range_north
            a_east = (cos_lat * vy - north * sin_lat) * MINUS_TWO_OMEGA
            a_north = (sin_lat * MINUS_TWO_OMEGA) * east
            accel_x += range_north * a_north + range_east * a_east
            accel_z += cross_north * a_north + cross_east * a_east
            accel_y += -(cos_lat * east) * MINUS_TWO_OMEGA
        return (vx, vy, vz, accel_x, accel_y, accel_z)

    # Launch as the engine does: cant turns sight offset and barrel angle.
    look = shot.look_angle._rad
    cant = shot.cant_angle._rad
    cant_cos, cant_sin = math.cos(cant), math.sin(cant)
    relative = shot.barrel_elevation._rad - look
    elevation = look + relative * cant_cos
    azimuth = shot.barrel_azimuth._rad + relative * cant_sin
    sight = shot.weapon.sight_height._feet
    start = (
        0.0, -sight * cant_cos, -sight * cant_sin,
        mv * math.cos(elevation) * math.cos(azimuth),
        mv * math.sin(elevation),
        mv * math.cos(elevation) * math.sin(azimuth),
    )

    def reached(_t, s):
        return s[0] - x_stop_ft

    reached.terminal = True
    reached.direction = 1
    result = solve_ivp(rhs, (0.0, 60.0), start, method="RK45", rtol=rtol, atol=atol,
                       events=reached)
    if not result.t_events[0].size:
        raise RuntimeError(f"the reference trajectory never reached {x_stop_ft} ft")
    state = result.y_events[0][0]
    return float(result.t_events[0][0]), float(state[1]), float(state[2])
