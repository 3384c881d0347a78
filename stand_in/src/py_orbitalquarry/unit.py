"""Units of measure and the value classes that carry them.

Every value keeps its number twice: as given (with its unit) and in the core
unit of its dimension (inch, radian, ft/s, grain, degree Celsius, hectopascal).
The raw accessors (``_inch``, ``_feet``, ``_rad``, ``_fps``, ``_grain``,
``_celsius``, ``_hpa``) are therefore plain float reads, which is what native
code relies on.
"""

import math
from enum import Enum
from functools import total_ordering

__all__ = [
    "Unit",
    "Distance",
    "Angular",
    "Velocity",
    "Weight",
    "Temperature",
    "Pressure",
]


class Unit(Enum):
    """A unit of measure.

    Each member's value is ``(symbol, dimension, num, den, offset)``; a number
    ``v`` in this unit is ``(v - offset) * num / den`` in the core unit of the
    dimension. Keeping factors as exact decimal ratios (1 in = 25.4 mm,
    1 ft = 12 in, ...) avoids baking rounded reciprocals into the table.
    """

    # distance, core unit: inch
    Inch = ("in", "distance", 1.0, 1.0, 0.0)
    Foot = ("ft", "distance", 12.0, 1.0, 0.0)
    Yard = ("yd", "distance", 36.0, 1.0, 0.0)
    Mile = ("mi", "distance", 63360.0, 1.0, 0.0)
    Millimeter = ("mm", "distance", 1.0, 25.4, 0.0)
    Centimeter = ("cm", "distance", 10.0, 25.4, 0.0)
    Meter = ("m", "distance", 1000.0, 25.4, 0.0)
    Kilometer = ("km", "distance", 1000000.0, 25.4, 0.0)
    # angle, core unit: radian
    Radian = ("rad", "angular", 1.0, 1.0, 0.0)
    Degree = ("°", "angular", math.pi, 180.0, 0.0)
    MOA = ("moa", "angular", math.pi, 10800.0, 0.0)  # 1/60 degree
    Mil = ("mil", "angular", math.pi, 3200.0, 0.0)  # NATO: 2*pi/6400
    MRad = ("mrad", "angular", 1.0, 1000.0, 0.0)
    # velocity, core unit: foot per second
    FPS = ("ft/s", "velocity", 1.0, 1.0, 0.0)
    MPS = ("m/s", "velocity", 1.0, 0.3048, 0.0)
    KMH = ("km/h", "velocity", 1000.0, 1097.28, 0.0)  # 3600 s * 0.3048 m
    MPH = ("mph", "velocity", 22.0, 15.0, 0.0)  # 5280 ft / 3600 s
    # weight, core unit: grain (64.79891 mg)
    Grain = ("gr", "weight", 1.0, 1.0, 0.0)
    Gram = ("g", "weight", 1.0, 0.06479891, 0.0)
    Kilogram = ("kg", "weight", 1000.0, 0.06479891, 0.0)
    Ounce = ("oz", "weight", 437.5, 1.0, 0.0)
    Pound = ("lb", "weight", 7000.0, 1.0, 0.0)
    # temperature, core unit: degree Celsius
    Celsius = ("°C", "temperature", 1.0, 1.0, 0.0)
    Fahrenheit = ("°F", "temperature", 5.0, 9.0, 32.0)
    Kelvin = ("K", "temperature", 1.0, 1.0, 273.15)
    Rankine = ("°R", "temperature", 5.0, 9.0, 491.67)
    # pressure, core unit: hectopascal
    hPa = ("hPa", "pressure", 1.0, 1.0, 0.0)
    inHg = ("inHg", "pressure", 33.863881565591, 1.0, 0.0)
    mmHg = ("mmHg", "pressure", 1.33322387415, 1.0, 0.0)
    PSI = ("psi", "pressure", 68.9475729316836, 1.0, 0.0)
    Bar = ("bar", "pressure", 1000.0, 1.0, 0.0)

    def __init__(self, symbol, dimension, num, den, offset):
        self.symbol = symbol
        self.dimension = dimension
        self._num = num
        self._den = den
        self._offset = offset

    def to_core(self, value):
        """Convert a number in this unit to the core unit of its dimension."""
        return (value - self._offset) * self._num / self._den

    def from_core(self, value):
        """Convert a number in the core unit of this dimension to this unit."""
        return value * self._den / self._num + self._offset

    def __repr__(self):
        return f"Unit.{self.name}"


@total_ordering
class _Measure:
    """A number with a unit; compared and hashed by its core-unit value."""

    __slots__ = ("_value", "_unit", "_core")
    _dimension = ""

    def __init__(self, value, unit):
        self._check_unit(unit)
        value = float(value)
        self._value = value
        self._unit = unit
        self._core = unit.to_core(value)

    @classmethod
    def _check_unit(cls, unit):
        if not isinstance(unit, Unit) or unit.dimension != cls._dimension:
            raise TypeError(
                f"{cls.__name__} needs a {cls._dimension} unit, got {unit!r}"
            )

    @classmethod
    def _from_core(cls, core, unit):
        obj = object.__new__(cls)
        obj._core = float(core)
        obj._unit = unit
        obj._value = unit.from_core(obj._core)
        return obj

    @property
    def unit(self):
        """The unit the value was given in."""
        return self._unit

    @property
    def value(self):
        """The number in the value's own unit."""
        return self._value

    def get_in(self, unit):
        """The number expressed in ``unit``."""
        self._check_unit(unit)
        if unit is self._unit:
            return self._value
        return unit.from_core(self._core)

    value_in = get_in

    def convert(self, unit):
        """The same quantity, displayed in ``unit`` (the core value is kept)."""
        self._check_unit(unit)
        return self._from_core(self._core, unit)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self._core == other._core

    def __lt__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self._core < other._core

    def __hash__(self):
        return hash((type(self).__name__, self._core))

    def __repr__(self):
        return f"{type(self).__name__}({self._value!r}, {self._unit!r})"

    def __str__(self):
        return f"{self._value:g}{self._unit.symbol}"


class _LinearMeasure(_Measure):
    """A measure whose values may be added and scaled."""

    __slots__ = ()

    def _same(self, other):
        if type(other) is not type(self):
            raise TypeError(
                f"cannot combine {type(self).__name__} with {type(other).__name__}"
            )
        return other._core

    def __add__(self, other):
        return self._from_core(self._core + self._same(other), self._unit)

    def __sub__(self, other):
        return self._from_core(self._core - self._same(other), self._unit)

    def __neg__(self):
        return self._from_core(-self._core, self._unit)

    def __mul__(self, factor):
        if not isinstance(factor, (int, float)):
            return NotImplemented
        return self._from_core(self._core * factor, self._unit)

    __rmul__ = __mul__

    def __truediv__(self, divisor):
        if not isinstance(divisor, (int, float)):
            return NotImplemented
        return self._from_core(self._core / divisor, self._unit)


class Distance(_LinearMeasure):
    """A length; core unit inch."""

    __slots__ = ()
    _dimension = "distance"

    @property
    def _inch(self):
        return self._core

    @property
    def _feet(self):
        return self._core / 12.0


class Angular(_LinearMeasure):
    """An angle; core unit radian."""

    __slots__ = ()
    _dimension = "angular"

    @property
    def _rad(self):
        return self._core


class Velocity(_LinearMeasure):
    """A speed; core unit foot per second."""

    __slots__ = ()
    _dimension = "velocity"

    @property
    def _fps(self):
        return self._core


class Weight(_LinearMeasure):
    """A mass; core unit grain."""

    __slots__ = ()
    _dimension = "weight"

    @property
    def _grain(self):
        return self._core


class Pressure(_LinearMeasure):
    """An air pressure; core unit hectopascal."""

    __slots__ = ()
    _dimension = "pressure"

    @property
    def _hpa(self):
        return self._core

    @property
    def _inhg(self):
        return self._core / 33.863881565591


class Temperature(_Measure):
    """A temperature; core unit degree Celsius. Not additive (affine scales)."""

    __slots__ = ()
    _dimension = "temperature"

    def __init__(self, value, unit):
        super().__init__(value, unit)
        if self._core < -273.15:
            raise ValueError(f"temperature below absolute zero: {self}")

    @property
    def _celsius(self):
        return self._core

    @property
    def _fahrenheit(self):
        return self._core * 9.0 / 5.0 + 32.0

    @property
    def _kelvin(self):
        return self._core + 273.15
