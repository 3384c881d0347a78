"""Config and atmosphere objects to core records, through the C-API table."""

import sys
import types

import pytest

from py_orbitalquarry.conditions import Atmo
from py_orbitalquarry.config import Config

from _traceback import LINE, bind_entries as module_entries

CONFIG_FIELDS = [
    "cStepMultiplier",
    "cZeroFindingAccuracy",
    "cMinimumVelocity",
    "cMaximumDrop",
    "cMaxIterations",
    "cGravityConstant",
    "cMinimumAltitude",
]
ATMO_FIELDS = ["_t0", "_a0", "_p0", "_mach", "density_ratio", "cLowestTempC"]
READERS = {
    "config": ("config_from_pyobject_ex", CONFIG_FIELDS,
               "py_orbitalquarry_exts.bind.TRELIX_Config_from_pyobject", LINE.config),
    "atmo": ("atmosphere_from_pyobject_ex", ATMO_FIELDS,
             "py_orbitalquarry_exts.bind.TRELIX_Atmosphere_from_pyobject", LINE.atmosphere),
}


def recording(values):
    """An object whose attributes are properties that log each read; the
    lookup of a missing attribute is logged too."""
    log = []

    def prop(name):
        def get(self):
            log.append(name)
            return values[name]
        return property(get)

    def missing(self, name):
        log.append(name)
        raise AttributeError(f"'Recording' object has no attribute '{name}'")

    namespace = {name: prop(name) for name in values}
    namespace["__getattr__"] = missing
    return type("Recording", (), namespace)(), log


def fresh_values(fields):
    """Distinct, non-immortal values the test owns (ints above the cache)."""
    return {
        name: (int("1000") + i if name == "cMaxIterations" else float(f"{i}.125") * -1.5)
        for i, name in enumerate(fields)
    }


def assert_failed(record, exc, reader, exc_type):
    _, fields, qualname, line = READERS[reader]
    assert list(record) == fields
    assert all(v == 0 for v in record.values())
    assert type(exc) is exc_type
    assert module_entries(exc) == [(qualname, line)]


# ---- success -------------------------------------------------------------------------


@pytest.mark.parametrize("reader", ["config", "atmo"])
def test_values_in_field_order_each_read_once_and_released(tm, reader):
    wrapper, fields, _, _ = READERS[reader]
    values = fresh_values(fields)
    obj, log = recording(values)
    refs = {name: sys.getrefcount(v) for name, v in values.items()}

    record, exc = getattr(tm, wrapper)(obj)

    assert exc is None
    assert list(record.items()) == list(values.items())
    assert log == fields
    assert {name: sys.getrefcount(v) for name, v in values.items()} == refs


def test_stand_in_objects_are_read(tm):
    atmo = Atmo()
    assert tm.atmosphere_from_pyobject(atmo) == {
        "_t0": atmo._t0, "_a0": atmo._a0, "_p0": atmo._p0, "_mach": atmo._mach,
        "density_ratio": atmo.density_ratio, "cLowestTempC": atmo.cLowestTempC,
    }
    config = Config(cMaxIterations=7, cMinimumAltitude=-1.0)
    assert tm.config_from_pyobject(config) == {name: getattr(config, name) for name in CONFIG_FIELDS}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class AsFloat:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "reader, field, given, expected",
    [
        ("atmo", "_a0", 0, 0.0),
        ("atmo", "_p0", True, 1.0),
        ("atmo", "_t0", Index(-4), -4.0),
        ("atmo", "_mach", AsFloat(), 2.5),
        ("config", "cMaxIterations", Index(12), 12),
        ("config", "cMaxIterations", 2**31 - 1, 2**31 - 1),
        ("config", "cMaxIterations", -(2**31), -(2**31)),
        ("config", "cMaxIterations", True, 1),
    ],
)
def test_host_conversions_accept(tm, reader, field, given, expected):
    wrapper, fields, _, _ = READERS[reader]
    values = dict.fromkeys(fields, 1.0)
    values[field] = given
    record, exc = getattr(tm, wrapper)(types.SimpleNamespace(**values))
    assert exc is None
    assert record[field] == expected
    assert type(record[field]) is type(expected)


# ---- failure -------------------------------------------------------------------------


class Broken:
    def __float__(self):
        raise ZeroDivisionError("own conversion")


@pytest.mark.parametrize(
    "reader, field, given, exc_type",
    [
        ("config", "cMaxIterations", 10.0, TypeError),
        ("config", "cMaxIterations", "5", TypeError),
        ("config", "cMaxIterations", 2**31, OverflowError),
        ("config", "cMaxIterations", -(2**31) - 1, OverflowError),
        ("config", "cMaxIterations", 2**64, OverflowError),
        ("config", "cStepMultiplier", "1.0", TypeError),
        ("config", "cMinimumAltitude", None, TypeError),
        ("atmo", "density_ratio", Broken(), ZeroDivisionError),
        ("atmo", "cLowestTempC", [], TypeError),
    ],
)
def test_bad_value_stops_with_zero_record(tm, reader, field, given, exc_type):
    wrapper, fields, _, _ = READERS[reader]
    values = fresh_values(fields)
    values[field] = given
    obj, log = recording(values)
    refs = sys.getrefcount(given)

    record, exc = getattr(tm, wrapper)(obj)

    assert_failed(record, exc, reader, exc_type)
    assert log == fields[: fields.index(field) + 1]
    del exc
    assert sys.getrefcount(given) == refs


@pytest.mark.parametrize(
    "reader, missing", [("atmo", "_p0"), ("atmo", "cLowestTempC"), ("config", "cMaxIterations"),
                        ("config", "cStepMultiplier")],
)
def test_missing_attribute_stops_the_reader(tm, reader, missing):
    wrapper, fields, _, _ = READERS[reader]
    values = fresh_values(fields)
    del values[missing]
    obj, log = recording(values)

    record, exc = getattr(tm, wrapper)(obj)

    assert_failed(record, exc, reader, AttributeError)
    assert missing in str(exc)
    assert log == fields[: fields.index(missing) + 1]


def test_atmosphere_without_p0_stops_at_the_third_attribute(tm):
    obj, log = recording({"_t0": 15.0, "_a0": 0.0, "_mach": 1.0, "density_ratio": 1.0,
                          "cLowestTempC": -90.0})
    with pytest.raises(AttributeError) as info:
        tm.atmosphere_from_pyobject(obj)
    assert log == ["_t0", "_a0", "_p0"]
    assert module_entries(info.value) == [
        ("py_orbitalquarry_exts.bind.TRELIX_Atmosphere_from_pyobject", LINE.atmosphere)]


def test_zero_record_is_a_valid_success(tm):
    obj = types.SimpleNamespace(**dict.fromkeys(ATMO_FIELDS, 0.0))
    assert tm.atmosphere_from_pyobject_ex(obj) == (dict.fromkeys(ATMO_FIELDS, 0.0), None)
