"""Recording stand-ins for the objects the readers walk.

A `Tracker` owns a log of every attribute read ("tag.name") and call
("call tag"). Objects are described by specs (`Node`, `Call`, plain values)
and materialised afresh on every access, each fresh object watched by a
weakref, so a test can check that the reader released everything it got.
`fail_at = i` makes the i-th logged access raise `Injected`.
"""

import gc
import weakref


class Injected(AttributeError):
    """Raised by a recorder at the access chosen with `fail_at`."""


class F(float):
    """A float that can be watched by a weakref (exact floats cannot)."""


class Node:
    """Spec of a recording object: tag for the log and its attributes."""

    def __init__(self, tag, **attrs):
        self.tag = tag
        self.attrs = attrs


class Call:
    """Spec of a callable attribute: logs "call tag" and returns `returns`."""

    def __init__(self, tag, returns):
        self.tag = tag
        self.returns = returns


class Getter:
    """Spec whose value comes from `fn(n)`, n counting its accesses from 0."""

    def __init__(self, fn):
        self.fn = fn
        self.n = 0


class Tracker:
    def __init__(self, fail_at=None):
        self.log = []
        self.calls = []
        self.refs = []
        self.fail_at = fail_at

    def access(self, entry):
        self.log.append(entry)
        if self.fail_at is not None and len(self.log) - 1 == self.fail_at:
            raise Injected(entry)

    def watch(self, obj):
        self.refs.append(weakref.ref(obj))
        return obj

    def make(self, spec):
        if isinstance(spec, Getter):
            value = spec.fn(spec.n)
            spec.n += 1
            return self.make(value)
        if type(spec) is float:
            return self.watch(F(spec))
        if isinstance(spec, Node):
            return self.watch(Rec(self, spec))
        if isinstance(spec, Call):
            return self.watch(self._callable(spec))
        return spec  # static: None, ints, str, lists, tuples, other objects

    def _callable(self, spec):
        def call(*args):
            self.access("call " + spec.tag)
            self.calls.append((spec.tag, tuple(describe(a) for a in args)))
            return self.make(spec.returns)

        return call

    def alive(self):
        """Fresh objects still referenced by someone."""
        gc.collect()
        return [r() for r in self.refs if r() is not None]


class Rec:
    __slots__ = ("_tracker", "_spec", "__weakref__")

    def __init__(self, tracker, spec):
        object.__setattr__(self, "_tracker", tracker)
        object.__setattr__(self, "_spec", spec)

    def __getattribute__(self, name):
        if name.startswith("__") and name.endswith("__"):
            return object.__getattribute__(self, name)
        tracker = object.__getattribute__(self, "_tracker")
        spec = object.__getattribute__(self, "_spec")
        tracker.access(f"{spec.tag}.{name}")
        if name not in spec.attrs:
            raise AttributeError(f"{spec.tag} has no attribute {name}")
        return tracker.make(spec.attrs[name])

    def __repr__(self):
        return f"Rec({object.__getattribute__(self, '_spec').tag})"


def describe(obj):
    if isinstance(obj, Rec):
        return object.__getattribute__(obj, "_spec").tag
    return obj


ZERO_ATMO = {"_t0": 0.0, "_a0": 0.0, "_p0": 0.0, "_mach": 0.0, "density_ratio": 0.0,
             "cLowestTempC": 0.0}
ZERO_CORIOLIS = {"sin_lat": 0.0, "cos_lat": 0.0, "sin_az": 0.0, "cos_az": 0.0,
                 "range_east": 0.0, "range_north": 0.0, "cross_east": 0.0,
                 "cross_north": 0.0, "flat_fire_only": 0, "muzzle_velocity_fps": 0.0}
EMPTY_WIND_SOCK = {"winds": [], "current": 0, "next_range": 1e8,
                   "last_vector_cache": (0.0, 0.0, 0.0)}
SHOT_NUMBERS = ("bc", "look_angle", "twist", "length", "diameter", "weight",
                "barrel_elevation", "barrel_azimuth", "sight_height", "cant_cosine",
                "cant_sine", "altitude", "engine_param", "muzzle_velocity",
                "stability_coefficient")
EMPTY_SHOT = {**{name: 0.0 for name in SHOT_NUMBERS}, "curve": [], "mach_list": [],
              "atmo": ZERO_ATMO, "coriolis": ZERO_CORIOLIS, "wind_sock": EMPTY_WIND_SOCK,
              "traj_flags": 0}
