"""Property-based hostile input for every reader of the C-API table.

Shot, atmosphere, wind, Coriolis, config and drag-table objects are built
from random parts: attributes missing or of the wrong type, NaN, infinities,
huge and negative-zero numbers, ints beyond 64 bits, objects whose number
conversions or truth test raise or return the wrong type, getters that raise
(some leaving the answer to a __getattr__ fallback), drag-table points whose
getters (or the number conversions of their values) take themselves or
others out of the table, or grow, shrink or reorder it between the readers'
passes, str subclasses with odd equality, module globals deleted or
shadowed by keys whose hash collides and whose comparison answers oddly or
raises, sequences of every small length. Whatever the input, each call
either succeeds with no exception pending or returns the function's failure
value with one exception pending whose newest traceback entry is the
function's own; it never crashes (the sanitizer run checks memory safety
on the same cases).

CI runs a fixed, derandomized set of examples; TRELIX_FUZZ_EXAMPLES (as set
by `make fuzz`) runs that many random examples per test instead.
"""

import contextlib
import math
import os
import warnings
import weakref

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis.control import currently_in_test_context
from hypothesis import strategies as st

import py_orbitalquarry as pq
import py_orbitalquarry_exts.bind as bind
from _hostile_objects import (
    NS,
    DragDataPoint,
    check_contract,
    ns_atmo,
    ns_config,
    ns_coriolis,
    standard_shot,
)

_FUZZ = os.environ.get("TRELIX_FUZZ_EXAMPLES")
if _FUZZ:
    SETTINGS = settings(max_examples=int(_FUZZ), deadline=None,
                        suppress_health_check=list(HealthCheck))
    SHOT_SETTINGS = SETTINGS
else:
    SETTINGS = settings(max_examples=int(os.environ.get("TRELIX_HOSTILE_EXAMPLES", "120")),
                        derandomize=True, deadline=None, database=None,
                        suppress_health_check=list(HealthCheck))
    # The shot reader has the most paths: more cases for it.
    SHOT_SETTINGS = settings(SETTINGS, max_examples=4 * SETTINGS.max_examples)


class Boom(Exception):
    pass


# ---- Hostile scalars -----------------------------------------------------------


class FloatSub(float):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


class Converts:
    """An object whose number conversions and truth test are given by the
    case: each slot returns its value, or raises when the value is Boom."""

    def __init__(self, **slots):
        self.slots = slots

    def _slot(self, name):
        value = self.slots[name]
        if value is Boom:
            raise Boom(name)
        return value

    def __repr__(self):
        return "Converts(%r)" % (self.slots,)


def converting_class(slots):
    methods = {}
    for name in slots:
        methods["__%s__" % name] = (lambda n: lambda self: self._slot(n))(name)
    return type("Converts_" + "_".join(sorted(slots)), (Converts,), methods)


@st.composite
def converting_objects(draw):
    returns = st.one_of(
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(min_value=-(2**70), max_value=2**70),
        st.builds(FloatSub, st.floats(-10, 10)),
        st.builds(IntSub, st.integers(-10, 10)),
        st.just(True),
        st.just("1.5"),
        st.just(None),
        st.just(Boom),
    )
    names = draw(st.lists(st.sampled_from(["float", "index", "int", "bool"]),
                          min_size=1, max_size=3, unique=True))
    slots = {name: draw(returns) for name in names}
    return converting_class(slots)(**slots)


special_floats = st.sampled_from(
    [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, 1e-200,
     2.0**63, -1.0, 0.5, 1.0]
)
big_ints = st.sampled_from([0, 1, -1, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63,
                            2**64 + 1, -(2**100), 10**400])

hostile_scalars = st.one_of(
    special_floats,
    st.floats(allow_nan=True, allow_infinity=True),
    big_ints,
    st.integers(),
    st.booleans(),
    st.builds(FloatSub, special_floats),
    st.builds(IntSub, st.integers(-(2**40), 2**40)),
    st.sampled_from(["", "1", "nan", b"1", None, (), [], {}, object()]),
    st.builds(StrSub, st.sampled_from(["2.5", "x"])),
    converting_objects(),
)

plain_numbers = st.one_of(st.floats(-1e4, 1e4), st.integers(-10000, 10000))

# ---- Objects from random parts ---------------------------------------------------

MISSING = object()


class Counter:
    """Hands out the values of a list in turn (a getter that changes)."""

    def __init__(self, values):
        self.values = values
        self.calls = 0

    def next(self):
        value = self.values[self.calls % len(self.values)]
        self.calls += 1
        if value is Boom:
            raise Boom("getter")
        return value


@st.composite
def attribute_specs(draw, value_strategy, plain_weight=6):
    """One attribute: a plain value, or (with odds 5 : plain_weight) a
    hostile one: missing, a raising getter, a getter that returns a
    different value on each read, a getter that raises AttributeError so
    that the class's __getattr__ answers instead, or a hostile scalar."""
    kind = draw(st.integers(0, 4 + plain_weight))
    if kind >= 5:
        return ("value", draw(value_strategy))
    if kind == 4:
        return ("fallback", draw(st.one_of(value_strategy, hostile_scalars, st.just(Boom))))
    if kind == 0:
        return ("missing", None)
    if kind == 1:
        return ("getter", Counter([Boom]))
    if kind == 2:
        return ("getter", Counter(draw(st.lists(st.one_of(value_strategy, hostile_scalars),
                                                min_size=1, max_size=3))))
    return ("value", draw(hostile_scalars))


def _raise(exc):
    raise exc


def build_object(specs):
    """An object with the attributes of `specs` (name -> spec)."""
    props = {}
    plain = {}
    fallback = {}
    for name, (kind, value) in specs.items():
        if kind == "value":
            plain[name] = value
        elif kind == "getter":
            props[name] = property((lambda c: lambda self: c.next())(value))
        elif kind == "fallback":
            props[name] = property((lambda n: lambda self: _raise(AttributeError(n)))(name))
            fallback[name] = value
    if fallback:
        props["__getattr__"] = lambda self, name: (
            _raise(Boom(name)) if fallback.get(name) is Boom else
            fallback[name] if name in fallback else _raise(AttributeError(name)))
    cls = type("Part", (NS,), props) if props else NS
    obj = cls()
    obj.__dict__.update(plain)
    return obj


@st.composite
def objects_with(draw, names, value_strategy=plain_numbers, plain_weight=6):
    return build_object({n: draw(attribute_specs(value_strategy, plain_weight)) for n in names})


@st.composite
def unit_values(draw, accessor, value_strategy=plain_numbers, plain_weight=4):
    """A unit value: an object with the one raw accessor (itself plain or
    hostile), or a hostile thing in its place."""
    if draw(st.integers(0, plain_weight)) == 0:
        return draw(st.one_of(st.none(), hostile_scalars, st.just(NS())))
    return draw(objects_with([accessor], value_strategy, plain_weight=plain_weight))


ATMO_FIELDS = ["_t0", "_a0", "_p0", "_mach", "density_ratio", "cLowestTempC"]
CONFIG_FIELDS = ["cStepMultiplier", "cZeroFindingAccuracy", "cMinimumVelocity", "cMaximumDrop",
                 "cMaxIterations", "cGravityConstant", "cMinimumAltitude"]
CORIOLIS_FIELDS = ["sin_lat", "cos_lat", "sin_az", "cos_az", "range_east", "range_north",
                   "cross_east", "cross_north", "flat_fire_only", "muzzle_velocity_fps"]


@st.composite
def coriolis_objects(draw):
    kind = draw(st.integers(0, 9))
    if kind == 0:
        return draw(st.sampled_from([None, False, True, 0, "", (), [0]]))
    if kind == 1:
        return draw(converting_objects())  # a truth test that may raise
    values = st.one_of(plain_numbers, st.none(), st.booleans())
    obj = draw(objects_with(CORIOLIS_FIELDS, values, plain_weight=30))
    if kind == 2:
        # A Coriolis object that is false in a truth test is never read.
        obj.__class__ = type("FalsePart", (type(obj),), {"__bool__": lambda self: False})
    return obj


# What a changing point's getter does to the table it sits in.
TABLE_CHANGES = ["remove self", "remove first", "clear", "append", "insert first", "pop",
                 "reverse"]


def change_table(points, point, change):
    if change == "remove self":
        if point in points:
            points.remove(point)
    elif change == "remove first":
        if points:
            del points[0]
    elif change == "clear":
        points.clear()
    elif change == "append":
        points.append(DragDataPoint(9.0, 0.1))
    elif change == "insert first":
        points.insert(0, DragDataPoint(0.1, 0.5))
    elif change == "pop":
        if points:
            points.pop()
    else:
        points.reverse()


@st.composite
def changing_points(draw, points_holder):
    """A point whose `Mach` or `CD` getter changes the table on one read
    (0: the curve pass, 1: the Mach-list pass for `Mach`) or on every read,
    then answers or raises; when it raises AttributeError the class's
    __getattr__ fallback, if any, answers or raises in its place. The table
    holds the point's only reference, so "remove self" frees it inside the
    host's attribute lookup unless the reader holds it."""
    on = draw(st.sampled_from(["Mach", "CD"]))
    change = draw(st.sampled_from(TABLE_CHANGES))
    when = draw(st.sampled_from(["every", 0, 1, 2]))
    then = draw(st.sampled_from(["answer", "answer", AttributeError, Boom]))
    fallback = draw(st.sampled_from([None, "answer", "answer", AttributeError, Boom, "text"]))
    values = {"Mach": draw(st.floats(0, 5)), "CD": draw(st.floats(0, 1))}

    def getter(self):
        reads = self.reads
        self.reads += 1
        if when == "every" or when == reads:
            change_table(points_holder[0], self, change)
            if then != "answer":
                raise then(on)
        return values[on]

    if draw(st.integers(0, 3)) == 0:
        return converting_point(points_holder, on, change, when, then, values)
    attrs = {"reads": 0, on: property(getter)}
    other = "CD" if on == "Mach" else "Mach"
    attrs[other] = values[other]
    if fallback is not None:
        def __getattr__(self, name):
            if fallback == "answer":
                return values.get(name, 0.5)
            if fallback == "text":
                return "fast"
            raise fallback(name)

        attrs["__getattr__"] = __getattr__
    return type("Changing", (), attrs)()


def converting_point(points_holder, on, change, when, then, values):
    """A package point with plain attributes, no getter: its `on` value is a
    number whose __float__ changes the table (on the conversion counted by
    `when`), then answers or raises. The reader has read the point by then
    and converts its values; the number refers to the point weakly, so the
    table holds the point's only reference."""

    class ChangesTable:
        def __init__(self, point):
            self.point = weakref.ref(point)
            self.conversions = 0

        def __float__(self):
            conversions = self.conversions
            self.conversions += 1
            point = self.point()
            if point is not None and (when == "every" or when == conversions):
                change_table(points_holder[0], point, change)
                del point
                if then != "answer":
                    raise then(on)
            return values[on]

    point = DragDataPoint(values["Mach"], values["CD"])
    object.__setattr__(point, on, ChangesTable(point))
    return point


@st.composite
def drag_points(draw, points_holder):
    kind = draw(st.integers(0, 9))
    if kind == 0:
        return draw(st.sampled_from([None, 0, "point", NS()]))
    if kind == 1:
        return draw(changing_points(points_holder))
    if kind <= 4:
        return draw(objects_with(["Mach", "CD"], plain_numbers, plain_weight=12))
    return DragDataPoint(draw(st.floats(0, 5)), draw(st.floats(0, 1)))


@st.composite
def changing_tables(draw):
    """A sound table with one or two changing points: the readers would read
    it whole if nothing changed, so whatever a change does shows."""
    holder = [None]
    points = [DragDataPoint(0.5 + 0.25 * i, 0.3 - 0.01 * i)
              for i in range(draw(st.integers(2, 6)))]
    for _ in range(draw(st.integers(1, 2))):
        points.insert(draw(st.integers(0, len(points))), draw(changing_points(holder)))
    holder[0] = points
    return points


@st.composite
def drag_tables(draw, allow_non_list=True):
    if allow_non_list and draw(st.integers(0, 9)) == 0:
        return draw(st.sampled_from([None, (), (DragDataPoint(0.5, 0.2),), {}, 3,
                                     "table"]))
    if draw(st.booleans()):
        return draw(changing_tables())
    holder = [None]
    points = draw(st.lists(drag_points(holder), max_size=6))
    if draw(st.integers(0, 9)) == 0:
        points = type("ListSub", (list,), {})(points)
    holder[0] = points
    return points


@st.composite
def wind_objects(draw):
    if draw(st.integers(0, 9)) == 0:
        return draw(st.sampled_from([None, 1.0, "wind", NS()]))
    wind = draw(objects_with(["MAX_DISTANCE_FEET"], plain_numbers, plain_weight=12))
    wind.velocity = draw(unit_values("_fps", plain_weight=12))
    wind.direction_from = draw(unit_values("_rad", plain_weight=12))
    wind.until_distance = draw(unit_values("_feet", plain_weight=12))
    return wind


@st.composite
def winds(draw):
    kind = draw(st.integers(0, 9))
    if kind == 0:
        return draw(st.sampled_from([None, [], "winds", 0]))
    items = draw(st.lists(wind_objects(), max_size=4))
    if kind == 1:
        return type("TupleSub", (tuple,), {})(items)
    if kind == 2:
        return list(items)
    return tuple(items)


def raising(what):
    def fn(*args):
        raise Boom(what)

    return fn


@st.composite
def coriolis_factories(draw):
    """What the module global `Coriolis` is replaced with for one call."""
    kind = draw(st.integers(0, 4))
    if kind == 0:
        return NS()  # no `create`
    if kind == 1:
        return NS(create=raising("create"))
    if kind == 2:
        return NS(create=42)  # not callable
    made = draw(coriolis_objects())
    return NS(create=lambda latitude, azimuth, velocity: made)


@st.composite
def shots(draw):
    """The standard shot with a few of its parts replaced by hostile ones."""
    shot = standard_shot()
    ammo, dm, weapon = shot.ammo, shot.ammo.dm, shot.weapon
    # Taken now: a "drop" drawn before "atmo" may remove the shot's atmo.
    powder_temp = shot.atmo.powder_temp

    def velocity_method():
        velocity = draw(st.one_of(unit_values("_fps"), st.just(Boom)))
        if velocity is Boom:
            return raising("velocity")
        return lambda temp: velocity

    def hostile_atmo():
        atmo = draw(objects_with(ATMO_FIELDS, plain_numbers, plain_weight=20))
        atmo.powder_temp = powder_temp
        atmo.altitude = draw(unit_values("_feet"))
        return atmo

    def drop_attribute():
        name = draw(st.sampled_from(["ammo", "atmo", "weapon", "latitude", "azimuth",
                                     "look_angle", "barrel_azimuth", "cant_angle"]))
        return name

    parts = {
        "drag_table": (dm, lambda: draw(drag_tables())),
        "BC": (dm, lambda: draw(st.one_of(plain_numbers, hostile_scalars))),
        "length": (dm, lambda: draw(unit_values("_inch"))),
        "diameter": (dm, lambda: draw(unit_values("_inch"))),
        "weight": (dm, lambda: draw(unit_values("_grain"))),
        "twist": (weapon, lambda: draw(unit_values(
            "_inch", st.one_of(plain_numbers, special_floats)))),
        "sight_height": (weapon, lambda: draw(unit_values("_feet"))),
        "look_angle": (shot, lambda: draw(unit_values("_rad"))),
        "_barrel_elevation": (shot, lambda: draw(unit_values("_rad"))),
        "barrel_azimuth": (shot, lambda: draw(unit_values("_rad"))),
        "cant_angle": (shot, lambda: draw(unit_values("_rad", st.one_of(
            plain_numbers, special_floats)))),
        "latitude": (shot, lambda: draw(st.one_of(st.none(), unit_values("_rad")))),
        "azimuth": (shot, lambda: draw(st.one_of(st.none(), unit_values("_rad")))),
        "_winds": (shot, lambda: draw(winds())),
        "atmo": (shot, hostile_atmo),
        "get_velocity_for_temp": (ammo, velocity_method),
        # Inputs whose stability computation divides by zero in the core.
        "stability": (weapon, lambda: draw(st.sampled_from([
            ("twist", NS(_inch=1e-200)), ("twist", NS(_inch=-5e-324)),
            ("atmo", ns_atmo(_p0=1e-323))]))),
        # Values that are fine on the first read and fail on the second.
        "second_read": (shot, lambda: draw(st.sampled_from([
            ("cant_angle", build_object({"_rad": ("getter", Counter([0.1, Boom]))})),
            ("drag_table", [DragDataPoint(0.5, 0.2), build_object(
                {"Mach": ("getter", Counter([1.0, Boom])), "CD": ("value", 0.3)})]),
        ]))),
    }
    chosen = draw(st.lists(st.sampled_from(sorted(parts) + ["drop"]), max_size=3,
                           unique=True))
    if draw(st.integers(0, 3)) == 0:
        # Often a changing table alone: the reader then gets as far as
        # pairing curve and Mach list.
        dm.drag_table = draw(changing_tables())
    for name in chosen:
        if name == "drop":
            shot.__dict__.pop(drop_attribute(), None)
        elif name in ("stability", "second_read"):
            attr, value = parts[name][1]()
            target = dm if attr == "drag_table" else weapon if attr == "twist" else shot
            setattr(target, attr, value)
        else:
            target, make = parts[name]
            setattr(target, name, make())
    return shot


@contextlib.contextmanager
def warnings_as(action):
    # "error" turns the deprecation warnings of odd number conversions into
    # the failure of the conversion.
    with warnings.catch_warnings():
        warnings.simplefilter(action)
        yield


def record(fname, exc):
    # Shown by --hypothesis-show-statistics: which paths the cases reached.
    if not currently_in_test_context():
        return
    if exc is None:
        event("%s: ok" % fname)
    else:
        event("%s: %s at line %d" % (fname, type(exc).__name__, exc.__traceback__.tb_lineno))


def call(tm, fname, arg, warn, opt=None):
    with warnings_as(warn):
        outcome = tm.rel_call(fname, arg, opt)
    exc = check_contract(fname, outcome)
    record(fname, exc)
    return exc, outcome


warn_actions = st.sampled_from(["ignore", "error"])


# ---- The properties ---------------------------------------------------------------


@SETTINGS
@given(obj=objects_with(CONFIG_FIELDS, st.integers(-(2**31), 2**31 - 1), plain_weight=30),
       warn=warn_actions)
def test_config_reader(tm, obj, warn):
    call(tm, "TRELIX_Config_from_pyobject", obj, warn)


@SETTINGS
@given(obj=objects_with(ATMO_FIELDS, plain_weight=20), warn=warn_actions)
def test_atmosphere_reader(tm, obj, warn):
    call(tm, "TRELIX_Atmosphere_from_pyobject", obj, warn)


@SETTINGS
@given(obj=coriolis_objects(), warn=warn_actions)
def test_coriolis_reader(tm, obj, warn):
    exc, (view, _, _) = call(tm, "TRELIX_Coriolis_from_pyobject", obj, warn)
    if exc is None and obj is None:
        assert view == tm.rel_call("TRELIX_Coriolis_from_pyobject", None)[0]


@SETTINGS
@given(points=drag_tables(), warn=warn_actions)
def test_drag_table_readers(tm, points, warn):
    for fname in ("TRELIX_Curve_from_pylist", "TRELIX_MachList_from_pylist"):
        exc, (view, _, _) = call(tm, fname, points, warn)
        if exc is None:
            assert isinstance(points, list)
        if isinstance(exc, SystemError):
            # The only host misuse the readers may leave: not a list.
            assert not isinstance(points, list)


@SETTINGS
@given(items=winds(), warn=warn_actions)
def test_wind_reader(tm, items, warn):
    exc, (view, _, _) = call(tm, "TRELIX_WindSock_from_pytuple", items, warn)
    if exc is None:
        assert isinstance(items, tuple)
        assert len(view["winds"]) == len(items)


KEY_NAMES = ["time", "mach", "position.x", "position.y", "position.z", "velocity.x",
             "velocity.y", "velocity.z"]


class OddEq(str):
    """A str subclass whose equality answers from a script."""

    def __new__(cls, text, answers):
        self = super().__new__(cls, text)
        self.answers = answers
        self.calls = 0
        return self

    def __eq__(self, other):
        answer = self.answers[self.calls % len(self.answers)]
        self.calls += 1
        if answer is Boom:
            raise Boom("eq")
        return answer

    __hash__ = str.__hash__


names = st.one_of(
    st.sampled_from(KEY_NAMES),
    st.sampled_from(KEY_NAMES).map(lambda s: "".join(list(s))),
    st.sampled_from(KEY_NAMES).map(lambda s: s.upper()),
    st.text(max_size=12),
    st.builds(StrSub, st.sampled_from(KEY_NAMES + ["nope"])),
    st.builds(OddEq, st.text(max_size=5),
              st.lists(st.one_of(st.booleans(), st.just(Boom), st.just(NotImplemented),
                                 converting_objects(), st.integers()),
                       min_size=1, max_size=4)),
    st.sampled_from([None, 0, b"time", 1.5]),
)


@SETTINGS
@given(name=names, key=st.integers(-(2**31), 2**31 - 1), warn=warn_actions)
def test_key_functions(tm, name, key, warn):
    exc, (value, _, _) = call(tm, "_attribute_to_key", name, warn)
    if exc is None:
        assert 0 <= value <= 7
    exc, (value, _, _) = call(tm, "_key_to_attribute", key, warn)
    assert (exc is None) == (0 <= key <= 7)


@SETTINGS
@given(
    v=st.tuples(special_floats, st.floats(), st.floats()),
    replacement=st.sampled_from(["keep", "raise", "delete", "not callable", "weird"]),
    target=st.sampled_from(["Vector", "Distance", "Angular", "Unit"]),
)
def test_converters(tm, v, replacement, target):
    original = getattr(bind, target)
    try:
        if replacement == "raise":
            setattr(bind, target, lambda *a: (_ for _ in ()).throw(Boom("ctor")))
        elif replacement == "delete":
            delattr(bind, target)
        elif replacement == "not callable":
            setattr(bind, target, 42.5)
        elif replacement == "weird":
            setattr(bind, target, NS(Foot=None, Radian=None))
        for fname, arg in (("v3d_to_vector", v), ("feet_from_c", v[0]), ("rad_from_c", v[0])):
            exc, _ = call(tm, fname, arg, "error")
            if replacement == "keep":
                assert exc is None
    finally:
        setattr(bind, target, original)


class Halt(BaseException):
    """Not an Exception: what a KeyboardInterrupt looks like to the lookup."""


class RaisingBool:
    def __bool__(self):
        raise Boom("bool")


class Colliding(str):
    """A module-dict key with the hash of `name`, so that lookups of `name`
    compare it. Armed, its __eq__ answers `answer` (an exception class is
    raised); disarmed it compares as a plain str."""

    def __new__(cls, name, answer):
        self = super().__new__(cls, name + "'")
        self.name, self.answer, self.armed = name, answer, False
        return self

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return str.__eq__(self, other)
        if isinstance(self.answer, type):
            raise self.answer("eq")
        return self.answer


GLOBAL_NAMES = ["__builtins__", "Vector", "Distance", "Angular", "Unit", "Coriolis"]
QUIET_ANSWERS = [False, True, NotImplemented, 0, "yes"]


@st.composite
def tamperings(draw):
    """(name, delete it, answer of a colliding key or None, key probed first)
    for a few of the names that the module looks up in its dict. A raising
    comparison for `__builtins__` makes the traceback frame impossible, which
    the contract reports without an entry, so its keys only answer."""
    specs = []
    for name in draw(st.lists(st.sampled_from(GLOBAL_NAMES), min_size=1, max_size=3,
                              unique=True)):
        answers = QUIET_ANSWERS + ([] if name == "__builtins__" else
                                   [Boom, Halt, RaisingBool()])
        specs.append((name, draw(st.booleans()),
                      draw(st.one_of(st.none(), st.sampled_from(answers))),
                      draw(st.booleans())))
    return specs


@contextlib.contextmanager
def tampered_globals(specs):
    g = vars(bind)
    original = dict(g)
    keys = []
    try:
        for name, delete, answer, first in specs:
            value = g.pop(name, MISSING) if delete or first else MISSING
            if answer is not None:
                keys.append(Colliding(name, answer))
                g[keys[-1]] = 0
            if not delete and value is not MISSING:
                g[name] = value  # after the key, so that lookups meet the key first
        for key in keys:
            key.armed = True
        yield
    finally:
        for key in keys:
            key.armed = False
        g.clear()
        g.update(original)


# The module globals each function looks up, in the order it looks them up.
LOOKUPS = {"v3d_to_vector": ["Vector"], "feet_from_c": ["Distance", "Unit"],
           "rad_from_c": ["Angular", "Unit"], "TRELIX_ShotProps_from_pyobject": ["Coriolis"]}


def lookup_failure(specs, fname):
    """The exception class a call must fail with when one of its lookups
    meets a tampered name first: the colliding key's own error, or NameError
    for a deleted name; None when the outcome depends on more than that."""
    tampered = {name: (delete, answer, first) for name, delete, answer, first in specs}
    for name in LOOKUPS.get(fname, []):
        if name not in tampered:
            continue
        delete, answer, first = tampered[name]
        meets_key = answer is not None and (delete or first)
        if meets_key and isinstance(answer, type):
            return answer
        if meets_key and isinstance(answer, RaisingBool):
            return Boom
        # NotImplemented leaves it to str's comparison, which finds no match.
        if meets_key and answer is not NotImplemented and answer:
            return None  # the key's value is taken for the name
        if delete:
            return NameError
    return None


GLOBAL_CALLS = [
    ("v3d_to_vector", (1.0, -2.0, 0.5)),
    ("feet_from_c", 3.0),
    ("rad_from_c", -0.25),
    ("TRELIX_Config_from_pyobject", NS()),  # fails: an entry is built
    ("_key_to_attribute", 99),              # fails: an entry is built
]


@SETTINGS
@given(specs=tamperings(), calls=st.lists(st.sampled_from(range(len(GLOBAL_CALLS) + 1)),
                                          min_size=1, max_size=3))
def test_tampered_module_globals(tm, specs, calls):
    # Names deleted, keys whose hash collides with a looked-up name and
    # whose comparison answers oddly or raises: every call still keeps the
    # contract, and a lookup's own error is what the caller gets.
    with tampered_globals(specs):
        for i in calls:
            fname, arg = GLOBAL_CALLS[i] if i < len(GLOBAL_CALLS) else (
                "TRELIX_ShotProps_from_pyobject", standard_shot(winds=False))
            exc, _ = call(tm, fname, arg, "error")
            expected = lookup_failure(specs, fname)
            if expected is not None:
                assert type(exc) is expected, (fname, exc)


@SHOT_SETTINGS
@given(shot=shots(), warn=warn_actions,
       opt=st.one_of(st.none(), st.tuples(st.integers(-1, 2), special_floats)),
       factory=st.one_of(st.none(), st.none(), st.none(), coriolis_factories()))
def test_shot_props_reader(tm, shot, warn, opt, factory):
    original = bind.Coriolis
    try:
        if factory is not None:
            bind.Coriolis = factory
        exc, (view, _, _) = call(tm, "TRELIX_ShotProps_from_pyobject", shot, warn, opt)
    finally:
        bind.Coriolis = original
    if exc is None:
        if opt is not None and opt[0] > 0:
            assert repr(view["engine_param"]) == repr(opt[1])
        else:
            assert view["engine_param"] == 1.0
        # The core's rule: one Mach number more than curve segments.
        assert len(view["mach_list"]) == len(view["curve"]) + 1


def test_a_getter_that_drops_its_own_point(tm):
    # The curve reader reads CD after Mach: the point must stay alive even
    # when its Mach getter takes it out of the list and nothing else holds it.
    points = [DragDataPoint(0.5, 0.2), DragDataPoint(1.0, 0.3)]

    class Vanishing:
        CD = 0.25

        @property
        def Mach(self):
            points.remove(self)
            return 2.0

    points.append(Vanishing())
    exc, (view, _, _) = call(tm, "TRELIX_Curve_from_pylist", points, "error")
    assert exc is None and len(view) == 2
    points.append(Vanishing())
    exc, (view, _, _) = call(tm, "TRELIX_MachList_from_pylist", points, "error")
    assert exc is None and view == [0.5, 1.0, 2.0]


# Each reader given an argument that only a list owns (as an engine may pass
# an item it took no reference to); the argument's first getter empties the
# list, its last one notes that it still runs on a live object.
LAST_REFERENCE = """
import sys
sys.path.insert(0, {tests_dir!r})
import _trelix_test as tm
from _hostile_objects import NS, ns_atmo, ns_config, ns_coriolis, ns_wind, standard_shot
from py_orbitalquarry import DragDataPoint

events = []
holder = []

def clear_holder():
    holder.clear()
    events.append("cleared")

def first(value):
    return property(lambda self: (clear_holder(), value)[1])

def last(value):
    return property(lambda self: (events.append("last read"), value)[1])

def noting_del(base, **attrs):
    attrs["__del__"] = lambda self: events.append("del")
    return type("Owned", (base,), attrs)

def ns_with(fields, owned=True, **props):
    # An NS whose named fields are the given properties instead.
    cls = noting_del(NS, **props) if owned else type("Part", (NS,), props)
    return cls(**{{k: v for k, v in fields.__dict__.items() if k not in props}})

def make(fname):
    if fname == "TRELIX_Config_from_pyobject":
        return ns_with(ns_config(), cStepMultiplier=first(1.0), cMinimumAltitude=last(-1500.0))
    if fname == "TRELIX_Atmosphere_from_pyobject":
        return ns_with(ns_atmo(), _t0=first(15.0), cLowestTempC=last(-90.0))
    if fname == "TRELIX_Coriolis_from_pyobject":
        return ns_with(ns_coriolis(), __bool__=lambda self: (clear_holder(), True)[1],
                       muzzle_velocity_fps=last(2800.0))
    if fname in ("TRELIX_Curve_from_pylist", "TRELIX_MachList_from_pylist"):
        start = type("P", (), {{"Mach": first(0.5), "CD": 0.2}})
        end = type("Q", (), {{"Mach": last(1.5), "CD": 0.4}})
        return noting_del(list)([start(), DragDataPoint(1.0, 0.3), end()])
    if fname == "TRELIX_WindSock_from_pytuple":
        return noting_del(tuple)((
            ns_with(ns_wind(), owned=False, MAX_DISTANCE_FEET=first(1e8)),
            ns_with(ns_wind(until=2000.0), owned=False, MAX_DISTANCE_FEET=last(1e8))))
    if fname == "TRELIX_ShotProps_from_pyobject":
        shot = standard_shot()
        ammo, winds = shot.__dict__.pop("ammo"), shot.winds
        reads = []
        def ammo_once(self):
            if not reads:
                clear_holder()
            reads.append(1)
            return ammo
        shot.__class__ = noting_del(type(shot), ammo=property(ammo_once), winds=last(winds))
        return shot
    # _attribute_to_key: a str subclass whose comparisons run Python code
    calls = []
    def eq(self, other):
        calls.append(other)
        if len(calls) == 1:
            clear_holder()
        if len(calls) == 8:
            events.append("last read")
        return False
    return noting_del(str, __eq__=eq, __hash__=str.__hash__)("speed")

holder.append(make({fname!r}))
view, exc, failure = tm.rel_call_last_ref({fname!r}, holder)
events.append("returned")
print(repr((failure, None if exc is None else (type(exc).__name__, str(exc)), events)))
"""


@pytest.mark.parametrize("fname, error", [
    ("TRELIX_Config_from_pyobject", None),
    ("TRELIX_Atmosphere_from_pyobject", None),
    ("TRELIX_Coriolis_from_pyobject", None),
    ("TRELIX_Curve_from_pylist", None),
    ("TRELIX_MachList_from_pylist", None),
    ("TRELIX_WindSock_from_pytuple", None),
    ("TRELIX_ShotProps_from_pyobject", None),
    ("_attribute_to_key", ("AttributeError", "Cannot interpolate on 'speed'")),
])
def test_reader_holds_its_argument(python_subprocess, fname, error):
    proc = python_subprocess(LAST_REFERENCE.format(
        tests_dir=os.path.dirname(os.path.abspath(__file__)), fname=fname))
    assert proc.returncode == 0, proc.stderr
    failure, exc, events = eval(proc.stdout)
    assert exc == error and failure == (error is not None)
    # Released by the reader when it was done with it, not before.
    assert events == ["cleared", "last read", "del", "returned"]
