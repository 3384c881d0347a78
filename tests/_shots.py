"""Shots the engine's tests fly (plain helpers, also for child interpreters)."""

import py_orbitalquarry as q
from _reference import stability_coefficient

U = q.Unit
YD = 3.0  # feet per yard


def make_shot(
    bc=0.243,
    table=None,
    velocity=2600.0,
    twist=10.0,
    sight_height=1.5,
    wind=None,
    latitude=45.0,
    azimuth=90.0,
    atmo=None,
):
    """The .308 175 gr demo shot; `wind` is (mph, direction_from degrees)."""
    dm = q.DragModel(bc, table if table is not None else q.TableG7, weight=175.0,
                     diameter=0.308, length=1.24)
    ammo = q.Ammo(dm, q.Velocity(velocity, U.FPS), powder_temp=q.Temperature(15.0, U.Celsius))
    weapon = q.Weapon(sight_height=q.Distance(sight_height, U.Inch),
                      twist=q.Distance(twist, U.Inch))
    winds = [q.Wind(q.Velocity(wind[0], U.MPH), q.Angular(wind[1], U.Degree))] if wind else None
    return q.Shot(
        weapon,
        ammo,
        atmo=atmo if atmo is not None else q.Atmo.icao(),
        winds=winds,
        latitude=q.Angular(latitude, U.Degree) if latitude is not None else None,
        azimuth=q.Angular(azimuth, U.Degree) if azimuth is not None else None,
    )


def miller_stability(shot):
    dm = shot.ammo.dm
    return stability_coefficient(shot.weapon.twist._inch, dm.length._inch, dm.diameter._inch,
                                 dm.weight._grain, shot.ammo.mv._fps, shot.atmo._t0,
                                 shot.atmo._p0)


# The columns of a native row (a native array's last dimension).
NATIVE_COLUMNS = ("time_s", "distance_ft", "los_distance_ft", "drop_ft", "drop_angle_rad",
                  "windage_ft", "windage_angle_rad", "spin_drift_ft", "speed_fps", "mach",
                  "energy_ftlb", "ogw_lb")


def as_units(native_row):
    """A native row (feet, radians) through the unit objects the dict rows
    carry, whose raw values round the last bit."""
    wrap = {"_ft": lambda v: q.Distance(v, U.Foot)._feet,
            "_rad": lambda v: q.Angular(v, U.Radian)._rad}
    return [next((f(v) for end, f in wrap.items() if name.endswith(end)), v)
            for name, v in zip(NATIVE_COLUMNS, native_row)]
