"""TRELIX_Coriolis_from_pyobject through the C-API table."""

import math
import sys
import warnings

import pytest

from _reader_recording import ZERO_CORIOLIS, Getter, Injected, Node, Tracker
from _traceback import BIND_FILE, LINE, bind_entries, newest_entry

QUALNAME = "py_orbitalquarry_exts.bind.TRELIX_Coriolis_from_pyobject"

FIELDS = ("sin_lat", "cos_lat", "sin_az", "cos_az", "range_east", "range_north",
          "cross_east", "cross_north", "flat_fire_only", "muzzle_velocity_fps")
OPTIONAL = ("sin_az", "cos_az", "range_east", "range_north", "cross_east", "cross_north")
LINES = {name: getattr(LINE, "coriolis_" + name) for name in FIELDS}

VALUES = dict(sin_lat=0.5, cos_lat=0.866, sin_az=0.25, cos_az=-0.75, range_east=0.125,
              range_north=-0.375, cross_east=0.625, cross_north=-0.875, flat_fire_only=0,
              muzzle_velocity_fps=2800.0)


def coriolis_spec(**overrides):
    return Node("cor", **{**VALUES, **overrides})


def full_log():
    log = []
    for name in FIELDS:
        log += [f"cor.{name}"] * (2 if name in OPTIONAL else 1)
    return log


def assert_failed(result, exc, exc_type, line):
    assert result == ZERO_CORIOLIS
    assert type(exc) is exc_type
    assert newest_entry(exc) == (BIND_FILE, QUALNAME, line)


def test_reads_every_field_in_order_and_releases_what_it_got(tm):
    tracker = Tracker()
    obj = tracker.make(coriolis_spec())
    before = sys.getrefcount(obj)
    record = tm.coriolis_from_pyobject(obj)
    assert record == VALUES
    # Orientation values that are not None are fetched twice, the others once.
    assert tracker.log == full_log()
    assert sys.getrefcount(obj) == before
    assert tracker.alive() == [obj]


@pytest.mark.parametrize("false_obj", [None, False, 0, "", ()], ids=repr)
def test_false_builtin_objects_give_the_zero_record(tm, false_obj):
    assert tm.coriolis_from_pyobject_ex(false_obj) == (ZERO_CORIOLIS, None)


class Falsy:
    """Records every plain attribute looked up on it."""

    def __init__(self):
        self.reads = []

    def __getattribute__(self, name):
        if not name.startswith("__") and name != "reads":
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


class FalsyByBool(Falsy):
    def __bool__(self):
        return False


class FalsyByLen(Falsy):
    def __len__(self):
        return 0


@pytest.mark.parametrize("cls", [FalsyByBool, FalsyByLen])
def test_false_object_is_not_read(tm, cls):
    obj = cls()
    assert tm.coriolis_from_pyobject_ex(obj) == (ZERO_CORIOLIS, None)
    assert obj.reads == []


def test_raising_truth_test_fails_at_the_truth_line(tm):
    class Broken:
        def __bool__(self):
            raise KeyError("no truth")

    result, exc = tm.coriolis_from_pyobject_ex(Broken())
    assert_failed(result, exc, KeyError, LINE.coriolis_truth)
    assert bind_entries(exc) == [(QUALNAME, LINE.coriolis_truth)]


def test_flat_fire_record_with_orientation_none(tm):
    spec = coriolis_spec(**{name: None for name in OPTIONAL}, flat_fire_only=True)
    tracker = Tracker()
    record = tm.coriolis_from_pyobject(tracker.make(spec))
    assert record == {**ZERO_CORIOLIS, "sin_lat": 0.5, "cos_lat": 0.866,
                      "flat_fire_only": 1, "muzzle_velocity_fps": 2800.0}
    # None is seen on the first fetch, so no second one.
    assert tracker.log == [f"cor.{name}" for name in FIELDS]


def test_stand_in_factory_objects(tm):
    from py_orbitalquarry import Angular, Coriolis, Unit

    full = Coriolis.create(Angular(47, Unit.Degree), Angular(200, Unit.Degree), 2650)
    expected = {name: float(getattr(full, name)) for name in FIELDS}
    expected["flat_fire_only"] = 0
    assert tm.coriolis_from_pyobject(full) == expected

    flat = Coriolis.create(Angular(-30, Unit.Degree), None, 900)
    assert tm.coriolis_from_pyobject(flat) == {
        **ZERO_CORIOLIS, "sin_lat": math.sin(math.radians(-30)),
        "cos_lat": math.cos(math.radians(-30)), "flat_fire_only": 1,
        "muzzle_velocity_fps": 900.0}


class IntSub(int):
    pass


class IntReturning:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexOnly:
    def __index__(self):
        return 1


@pytest.mark.parametrize("value, stored", [
    (True, 1), (False, 0), (0.7, 0), (-2.9, -2), (-1, -1), (IntSub(7), 7),
    (2**31 - 1, 2**31 - 1), (-(2**31), -(2**31)), (IntReturning(5), 5),
], ids=repr)
def test_flat_fire_only_integer_conversion(tm, value, stored):
    record = tm.coriolis_from_pyobject(Tracker().make(coriolis_spec(flat_fire_only=value)))
    assert record["flat_fire_only"] == stored


@pytest.mark.parametrize("value, exc_type, message", [
    ("1", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (IndexOnly(), TypeError, "an integer is required"),
    (IntReturning(1.5), TypeError, "__int__ returned non-int (type float)"),
    (2**31, OverflowError, None),
    (-(2**31) - 1, OverflowError, None),
], ids=repr)
def test_flat_fire_only_conversion_failures(tm, value, exc_type, message):
    tracker = Tracker()
    result, exc = tm.coriolis_from_pyobject_ex(
        tracker.make(coriolis_spec(flat_fire_only=value)))
    assert_failed(result, exc, exc_type, LINE.coriolis_flat_fire_only)
    if message is not None:
        assert str(exc) == message
    assert tracker.log == full_log()[:-1]  # muzzle_velocity_fps never read


DEPRECATION = ("__int__ returned non-int (type IntSub).  The ability to return an instance "
               "of a strict subclass of int is deprecated, and may be removed in a future "
               "version of Python.")


def test_int_subclass_from_dunder_int_warns(tm):
    spec = coriolis_spec(flat_fire_only=IntReturning(IntSub(3)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        record = tm.coriolis_from_pyobject(Tracker().make(spec))
    assert record["flat_fire_only"] == 3
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, DEPRECATION)]

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result, exc = tm.coriolis_from_pyobject_ex(Tracker().make(spec))
    assert_failed(result, exc, DeprecationWarning, LINE.coriolis_flat_fire_only)
    assert str(exc) == DEPRECATION


@pytest.mark.parametrize("index", range(len(full_log())))
def test_failure_at_each_read_stops_there(tm, index):
    tracker = Tracker(fail_at=index)
    obj = tracker.make(coriolis_spec())
    before = sys.getrefcount(obj)
    result, exc = tm.coriolis_from_pyobject_ex(obj)
    name = full_log()[index].split(".")[1]
    assert_failed(result, exc, Injected, LINES[name])
    assert bind_entries(exc) == [(QUALNAME, LINES[name])]
    assert tracker.log == full_log()[:index + 1]
    del exc
    assert sys.getrefcount(obj) == before
    assert tracker.alive() == [obj]


def test_missing_cross_north_after_seven_reads(tm):
    attrs = dict(VALUES)
    del attrs["cross_north"]
    tracker = Tracker()
    result, exc = tm.coriolis_from_pyobject_ex(tracker.make(Node("cor", **attrs)))
    assert_failed(result, exc, AttributeError, LINE.coriolis_cross_north)
    # Seven attributes (the six optional ones fetched twice) before it.
    assert tracker.log == full_log()[:13]
    assert tracker.log[-1] == "cor.cross_north"


@pytest.mark.parametrize("name", ["sin_lat", "cos_lat", "muzzle_velocity_fps", "sin_az"])
def test_non_number_fails_with_float_conversion_error(tm, name):
    result, exc = tm.coriolis_from_pyobject_ex(Tracker().make(coriolis_spec(**{name: "x"})))
    assert_failed(result, exc, TypeError, LINES[name])
    assert str(exc) == "must be real number, not str"


@pytest.mark.parametrize("name", ["sin_lat", "cos_lat", "muzzle_velocity_fps"])
def test_required_value_none_fails(tm, name):
    result, exc = tm.coriolis_from_pyobject_ex(Tracker().make(coriolis_spec(**{name: None})))
    assert_failed(result, exc, TypeError, LINES[name])


def test_range_east_getter_runs_twice_for_a_number_once_for_none(tm):
    for value, reads in ((0.3, 2), (None, 1)):
        tracker = Tracker()
        tm.coriolis_from_pyobject(tracker.make(coriolis_spec(range_east=value)))
        assert tracker.log.count("cor.range_east") == reads


def test_second_fetch_is_the_one_converted(tm):
    # A getter that changes between its two fetches: the second value counts,
    # and None on the second fetch is a conversion error, not 0.0.
    spec = coriolis_spec(sin_az=Getter(lambda n: [0.1, 0.2][n]))
    assert tm.coriolis_from_pyobject(Tracker().make(spec))["sin_az"] == 0.2
    spec = coriolis_spec(cos_az=Getter(lambda n: [0.1, None][n]))
    result, exc = tm.coriolis_from_pyobject_ex(Tracker().make(spec))
    assert_failed(result, exc, TypeError, LINE.coriolis_cos_az)


def test_ints_and_dunder_float_are_accepted_without_range_checks(tm):
    class Half:
        def __float__(self):
            return 0.5

    spec = coriolis_spec(sin_lat=3, cos_lat=Half(), range_north=-7, muzzle_velocity_fps=-1)
    record = tm.coriolis_from_pyobject(Tracker().make(spec))
    assert (record["sin_lat"], record["cos_lat"], record["range_north"],
            record["muzzle_velocity_fps"]) == (3.0, 0.5, -7.0, -1.0)
