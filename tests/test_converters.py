"""Core vectors, feet and radians back to Python objects."""

import builtins
import math
import sys
import types
import weakref

import pytest

import py_orbitalquarry_exts.bind as bind
from py_orbitalquarry.unit import Angular, Distance, Unit
from py_orbitalquarry.vector import Vector

from _traceback import BIND_FILE, LINE, entries, last_entry


class Recorder:
    """Callable that records its calls and returns a marker object."""

    def __init__(self):
        self.calls = []
        self.result = object()

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result

    def method(self, *args, **kwargs):
        self.calls.append(((self,) + args, kwargs))
        return self.result


# ---- real classes -------------------------------------------------------------------


def test_vector_keeps_component_order_and_sign(tm):
    v = tm.v3d_to_vector((1.0, -2.0, 0.5))
    assert type(v) is Vector
    assert (v.x, v.y, v.z) == (1.0, -2.0, 0.5)


@pytest.mark.parametrize(
    "convert, cls, unit, raw",
    [("feet_from_c", Distance, Unit.Foot, "_feet"), ("rad_from_c", Angular, Unit.Radian, "_rad")],
)
@pytest.mark.parametrize("value", [0.0, -3.25, 1e300])
def test_measure_in_its_unit(tm, convert, cls, unit, raw, value):
    result = getattr(tm, convert)(value)
    assert type(result) is cls
    assert result.unit is unit
    assert result == cls(value, unit)
    assert getattr(result, raw) == pytest.approx(value, rel=1e-15)


# ---- what is called, with what --------------------------------------------------------


def test_vector_call_gets_three_positional_floats(tm, monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(bind, "Vector", rec)
    assert tm.v3d_to_vector((1.0, -2.0, 0.5)) is rec.result
    assert rec.calls == [((1.0, -2.0, 0.5), {})]
    assert all(type(a) is float for a in rec.calls[0][0])


@pytest.mark.parametrize(
    "convert, class_name, member",
    [("feet_from_c", "Distance", "Foot"), ("rad_from_c", "Angular", "Radian")],
)
@pytest.mark.parametrize("value", [0.0, -0.0, -12.5, math.inf, math.nan])
def test_measure_call_gets_value_and_unit_member(tm, monkeypatch, convert, class_name, member, value):
    rec = Recorder()
    monkeypatch.setattr(bind, class_name, rec)
    assert getattr(tm, convert)(value) is rec.result
    [(args, kwargs)] = rec.calls
    assert kwargs == {}
    assert len(args) == 2
    number, unit_member = args
    assert type(number) is float
    if math.isnan(value):
        assert math.isnan(number)
    else:
        assert number == value and math.copysign(1.0, number) == math.copysign(1.0, value)
    assert unit_member is getattr(Unit, member)


@pytest.mark.parametrize(
    "convert, class_name, member",
    [("feet_from_c", "Distance", "Foot"), ("rad_from_c", "Angular", "Radian")],
)
def test_every_name_is_looked_up_at_each_call(tm, monkeypatch, convert, class_name, member):
    fn = getattr(tm, convert)
    first, second = Recorder(), Recorder()
    monkeypatch.setattr(bind, class_name, first)
    fn(1.0)
    monkeypatch.setattr(bind, class_name, second.method)  # a bound method works too
    marker = object()
    unit = types.SimpleNamespace(**{member: marker})
    unit_refs = sys.getrefcount(unit)
    monkeypatch.setattr(bind, "Unit", unit)
    assert fn(2.0) is second.result
    assert first.calls == [((1.0, getattr(Unit, member)), {})]
    assert second.calls == [((second, 2.0, marker), {})]
    # Unit is released again after the member is read.
    assert sys.getrefcount(unit) == unit_refs + 1  # + the module dict's reference


def test_builtins_are_the_fallback_for_a_missing_global(tm, monkeypatch):
    rec = Recorder()
    monkeypatch.delattr(bind, "Vector")
    monkeypatch.setattr(builtins, "Vector", rec, raising=False)
    assert tm.v3d_to_vector((3.0, 2.0, 1.0)) is rec.result
    assert rec.calls == [((3.0, 2.0, 1.0), {})]


# ---- failures -------------------------------------------------------------------------

CONVERTERS = {
    "v3d_to_vector": (lambda tm: tm.v3d_to_vector((1.0, 2.0, 3.0)), LINE.vector),
    "feet_from_c": (lambda tm: tm.feet_from_c(1.0), LINE.feet),
    "rad_from_c": (lambda tm: tm.rad_from_c(1.0), LINE.rad),
}


@pytest.mark.parametrize(
    "convert, missing",
    [
        ("v3d_to_vector", "Vector"),
        ("feet_from_c", "Distance"),
        ("feet_from_c", "Unit"),
        ("rad_from_c", "Angular"),
        ("rad_from_c", "Unit"),
    ],
)
def test_deleted_global_is_a_name_error(tm, monkeypatch, convert, missing):
    call, line = CONVERTERS[convert]
    monkeypatch.delattr(bind, missing)
    assert not hasattr(builtins, missing)
    with pytest.raises(NameError) as info:
        call(tm)
    assert type(info.value) is NameError
    assert info.value.args == (f"name '{missing}' is not defined",)
    assert last_entry(info.value) == (BIND_FILE, f"py_orbitalquarry_exts.bind.{convert}", line)


@pytest.mark.parametrize("convert, class_name", [
    ("v3d_to_vector", "Vector"), ("feet_from_c", "Distance"), ("rad_from_c", "Angular"),
])
def test_constructor_exception_passes_through(tm, monkeypatch, convert, class_name):
    call, line = CONVERTERS[convert]
    error = ValueError("refused")

    def refuse(*args):
        raise error

    monkeypatch.setattr(bind, class_name, refuse)
    with pytest.raises(ValueError) as info:
        call(tm)
    assert info.value is error
    # The module's entry is the caller of the raising Python function.
    found = entries(info.value)
    assert found[-2] == (BIND_FILE, f"py_orbitalquarry_exts.bind.{convert}", line)
    assert found[-1][1].endswith("refuse")


def test_missing_unit_member_releases_everything(tm, monkeypatch):
    class Angle:
        def __call__(self, *args):
            raise AssertionError("must not be called")

    class Units:
        Foot = Unit.Foot  # no Radian

    angular, unit = Angle(), Units()
    monkeypatch.setattr(bind, "Angular", angular)
    monkeypatch.setattr(bind, "Unit", unit)
    angular_refs, unit_refs = sys.getrefcount(angular), sys.getrefcount(unit)

    with pytest.raises(AttributeError) as info:
        tm.rad_from_c(0.25)
    assert "Radian" in str(info.value)
    assert last_entry(info.value) == (BIND_FILE, "py_orbitalquarry_exts.bind.rad_from_c", LINE.rad)
    del info
    assert (sys.getrefcount(angular), sys.getrefcount(unit)) == (angular_refs, unit_refs)

    # The floats made for the call must not pile up either.
    blocks = sys.getallocatedblocks()
    for i in range(5000):
        try:
            tm.rad_from_c(i + 0.5)
        except AttributeError:
            pass
    assert sys.getallocatedblocks() - blocks < 500

    # Once the module lets go, the replacements die.
    refs = weakref.ref(angular), weakref.ref(unit)
    monkeypatch.undo()
    del angular, unit
    assert [r() for r in refs] == [None, None]
