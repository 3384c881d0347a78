"""The shots the benchmarks fly beyond the trelix command's demo shot: a
realistic match shot, drag tables of any size and many winds."""


def realistic_shot(table=None, winds=None):
    """A .308 match load at 1000 ft with two winds and Coriolis."""
    from py_orbitalquarry import (
        Ammo, Angular, Atmo, Distance, DragModel, Pressure, Shot, TableG7, Temperature,
        Unit, Velocity, Weapon, Weight, Wind,
    )

    dm = DragModel(
        0.243, TableG7 if table is None else table,
        weight=Weight(175, Unit.Grain), diameter=Distance(0.308, Unit.Inch),
        length=Distance(1.24, Unit.Inch),
    )
    ammo = Ammo(dm, Velocity(2600, Unit.FPS), powder_temp=Temperature(15, Unit.Celsius),
                temp_modifier=0.0123, use_powder_sensitivity=True)
    weapon = Weapon(sight_height=Distance(2, Unit.Inch), twist=Distance(11.25, Unit.Inch))
    atmo = Atmo(altitude=Distance(1000, Unit.Foot), pressure=Pressure(29.6, Unit.inHg),
                temperature=Temperature(24, Unit.Celsius), humidity=0.45,
                powder_temp=Temperature(27, Unit.Celsius))
    if winds is None:
        winds = (
            Wind(Velocity(6, Unit.MPH), Angular(90, Unit.Degree), Distance(500, Unit.Yard)),
            Wind(Velocity(9, Unit.MPH), Angular(60, Unit.Degree), Distance(1200, Unit.Yard)),
        )
    return Shot(weapon, ammo, atmo, winds, look_angle=Angular(1.5, Unit.Degree),
                relative_angle=Angular(30, Unit.MOA), cant_angle=Angular(0.5, Unit.Degree),
                latitude=Angular(45, Unit.Degree), azimuth=Angular(75, Unit.Degree))


def table_of(n):
    """n points of the G7 curve, evenly spaced over its Mach range."""
    import numpy as np
    from py_orbitalquarry import DragDataPoint, TableG7
    from scipy.interpolate import PchipInterpolator

    if n == len(TableG7):
        return list(TableG7)
    x = [p.Mach for p in TableG7]
    y = [p.CD for p in TableG7]
    machs = np.linspace(x[0], x[-1], n)
    cds = PchipInterpolator(x, y)(machs)
    return [DragDataPoint(float(m), float(c)) for m, c in zip(machs, cds)]


def many_winds(k):
    from py_orbitalquarry import Angular, Distance, Unit, Velocity, Wind

    return tuple(
        Wind(Velocity(3 + i % 7, Unit.MPH), Angular(i % 360, Unit.Degree),
             Distance(30 * (i + 1), Unit.Foot))
        for i in range(k)
    )
