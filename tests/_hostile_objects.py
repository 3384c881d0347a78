"""Objects for the leak, hostile-input and thread tests: duck-typed stand-ins
for the package's shot parts, and helpers that check a reader's outcome
against the C-API error contract."""

import gc
import sys

import py_orbitalquarry as pq
from py_orbitalquarry import (
    Ammo,
    Angular,
    Atmo,
    Distance,
    DragDataPoint,
    DragModel,
    Shot,
    Unit,
    Velocity,
    Weapon,
    Weight,
    Wind,
)

from _traceback import BIND_FILE, newest_entry

QUALNAME = {
    name: "py_orbitalquarry_exts.bind." + name
    for name in (
        "_key_to_attribute",
        "v3d_to_vector",
        "feet_from_c",
        "rad_from_c",
        "_attribute_to_key",
        "TRELIX_Atmosphere_from_pyobject",
        "TRELIX_Config_from_pyobject",
        "TRELIX_Coriolis_from_pyobject",
        "TRELIX_Curve_from_pylist",
        "TRELIX_MachList_from_pylist",
        "TRELIX_ShotProps_from_pyobject",
        "TRELIX_WindSock_from_pytuple",
    )
}


class NS:
    """A plain attribute bag (its attributes live in its __dict__)."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __repr__(self):
        return "NS(%s)" % ", ".join("%s=%r" % kv for kv in self.__dict__.items())


def with_properties(base=NS, **props):
    """An instance of a fresh subclass of `base` whose named attributes are
    properties calling the given functions with the instance."""
    cls = type("Hostile", (base,), {name: property(fn) for name, fn in props.items()})
    return cls()


def unit(accessor, value):
    return NS(**{accessor: value})


def standard_shot(winds=True, latitude=True, twist=10.0):
    dm = DragModel(0.223, pq.TableG7, weight=Weight(175, Unit.Grain),
                   diameter=Distance(0.308, Unit.Inch), length=Distance(1.2, Unit.Inch))
    ammo = Ammo(dm, Velocity(2800, Unit.FPS))
    weapon = Weapon(sight_height=Distance(2, Unit.Inch), twist=Distance(twist, Unit.Inch))
    wind_list = (
        [
            Wind(Velocity(10, Unit.FPS), Angular(1.0, Unit.Radian), Distance(300, Unit.Foot)),
            Wind(Velocity(5, Unit.FPS), Angular(-0.5, Unit.Radian), Distance(900, Unit.Foot)),
        ]
        if winds
        else None
    )
    return Shot(
        weapon,
        ammo,
        atmo=Atmo(altitude=Distance(500, Unit.Foot)),
        winds=wind_list,
        look_angle=Angular(0.01, Unit.Radian),
        cant_angle=Angular(0.05, Unit.Radian),
        latitude=Angular(45, Unit.Degree) if latitude else None,
        azimuth=Angular(30, Unit.Degree) if latitude else None,
    )


def ns_wind(velocity=10.0, direction=0.0, until=1000.0, max_distance=1e8):
    return NS(velocity=unit("_fps", velocity), direction_from=unit("_rad", direction),
              until_distance=unit("_feet", until), MAX_DISTANCE_FEET=max_distance)


def ns_atmo(**over):
    fields = dict(_t0=15.0, _a0=0.0, _p0=1013.25, _mach=1116.45, density_ratio=1.0,
                  cLowestTempC=-90.0, powder_temp=NS(), altitude=unit("_feet", 0.0))
    fields.update(over)
    return NS(**fields)


def ns_config(**over):
    fields = dict(cStepMultiplier=1.0, cZeroFindingAccuracy=5e-6, cMinimumVelocity=50.0,
                  cMaximumDrop=-15000.0, cMaxIterations=20, cGravityConstant=-32.17405,
                  cMinimumAltitude=-1500.0)
    fields.update(over)
    return NS(**fields)


def ns_coriolis(**over):
    fields = dict(sin_lat=0.5, cos_lat=0.866, sin_az=1.0, cos_az=0.0, range_east=1.0,
                  range_north=0.0, cross_east=0.0, cross_north=-1.0, flat_fire_only=0,
                  muzzle_velocity_fps=2800.0)
    fields.update(over)
    return NS(**fields)


def table(n=3):
    return [DragDataPoint(0.5 + i * 0.5, 0.2 + 0.05 * i) for i in range(n)]


# ---- Contract checks ----------------------------------------------------------


def traceback_head(exc):
    """(file name, function name) of the entry added last to `exc`."""
    assert exc.__traceback__ is not None, "no traceback entry on %r" % (exc,)
    return newest_entry(exc)[:2]


def check_contract(fname, outcome):
    """Success with nothing pending, or the failure value with an exception
    whose newest traceback entry names `fname`. Returns the exception."""
    view, exc, failure_value = outcome
    if exc is None:
        return None
    assert isinstance(exc, BaseException)
    assert failure_value, "%s failed with %r but returned %r" % (fname, exc, view)
    assert traceback_head(exc) == (BIND_FILE, QUALNAME[fname]), (fname, exc)
    return exc


# ---- Ownership -------------------------------------------------------------------

_IMMORTAL = sys.getrefcount(None)


def owned_objects(*roots, limit=2000):
    """The mortal objects reachable from `roots` through instance dicts,
    lists, tuples and dicts: the references a reader must give back."""
    seen = {}
    stack = list(roots)
    while stack and len(seen) < limit:
        obj = stack.pop()
        if id(obj) in seen or sys.getrefcount(obj) >= _IMMORTAL:
            continue
        if isinstance(obj, (type, type(sys))):
            continue
        seen[id(obj)] = obj
        if isinstance(obj, (list, tuple)):
            stack.extend(obj)
        elif isinstance(obj, dict):
            stack.extend(obj.values())
        d = getattr(obj, "__dict__", None)
        if isinstance(d, dict) and not isinstance(obj, type):
            stack.extend(d.values())
    return list(seen.values())


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def settle():
    gc.collect()
    gc.collect()
