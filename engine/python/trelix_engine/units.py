"""Values with a unit as people type them ("59F", "29.92 inHg", "0.75moa")
read into py_orbitalquarry quantities."""

import math
import re

from py_orbitalquarry import Angular, Distance, Pressure, Temperature, Unit, Velocity, Weight

__all__ = ["parse_quantity"]

# Each quantity: its class and its suffixes, the first of each unit the one
# that messages show. Suffixes are matched without case and without spaces
# ("29.92 InHg", "59 °f"), so no two may be equal once lowered.
_SUFFIXES = {
    "distance": (Distance, {
        Unit.Inch: ("in", "inch", "inches", '"'),
        Unit.Foot: ("ft", "foot", "feet", "'"),
        Unit.Yard: ("yd", "yds", "yard", "yards"),
        Unit.Mile: ("mi", "mile", "miles"),
        Unit.Millimeter: ("mm",),
        Unit.Centimeter: ("cm",),
        Unit.Meter: ("m", "meter", "meters", "metre", "metres"),
        Unit.Kilometer: ("km",),
    }),
    "angular": (Angular, {
        Unit.MOA: ("moa",),
        Unit.MRad: ("mrad",),
        Unit.Mil: ("mil", "mils"),
        Unit.Degree: ("deg", "°", "degree", "degrees"),
        Unit.Radian: ("rad",),
    }),
    "velocity": (Velocity, {
        Unit.FPS: ("fps", "ft/s"),
        Unit.MPS: ("mps", "m/s"),
        Unit.MPH: ("mph",),
        Unit.KMH: ("km/h", "kmh", "kph"),
    }),
    "weight": (Weight, {
        Unit.Grain: ("gr", "gn", "grain", "grains"),
        Unit.Gram: ("g", "gram", "grams"),
        Unit.Kilogram: ("kg",),
        Unit.Ounce: ("oz",),
        Unit.Pound: ("lb", "lbs"),
    }),
    "temperature": (Temperature, {
        Unit.Celsius: ("C", "°C", "degC", "℃"),
        Unit.Fahrenheit: ("F", "°F", "degF", "℉"),
        Unit.Kelvin: ("K",),
    }),
    "pressure": (Pressure, {
        Unit.hPa: ("hPa", "mbar", "mb"),
        Unit.inHg: ("inHg",),
        Unit.mmHg: ("mmHg",),
        Unit.PSI: ("psi",),
        Unit.Bar: ("bar",),
    }),
}
# What each quantity is called in messages.
_NOUNS = {"distance": "a distance", "angular": "an angle", "velocity": "a speed",
          "weight": "a weight", "temperature": "a temperature", "pressure": "a pressure"}
_UNITS = {quantity: {suffix.lower(): unit for unit, suffixes in table.items()
                     for suffix in suffixes}
          for quantity, (_, table) in _SUFFIXES.items()}
# A number as float() reads it, then the rest: the unit. Compiled (and kept
# in re's cache) at the first value typed with a unit: bare numbers, as most
# starts of the command are given, never pay for it.
_NUMBER = (r"\s*([-+]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:e[-+]?[0-9]+)?|inf(?:inity)?|nan))"
           r"(.*)")


def _shown(unit):
    return _SUFFIXES[unit.dimension][1][unit][0]


def _accepted(quantity):
    return ", ".join(suffixes[0] for suffixes in _SUFFIXES[quantity][1].values())


def _with_unit(number, unit):
    symbol = {Unit.MOA: "MOA"}.get(unit, unit.symbol)
    return f"{number:g}{symbol}" if unit is Unit.Degree else f"{number:g} {symbol}"


def parse_quantity(text, quantity, default_unit=None, *, plausible=None):
    """The py_orbitalquarry quantity that `text` gives: a number and its
    unit as people type them, without case and with or without spaces
    ("59F", "15 °C", "29.92inHg", "1013 hPa", "0.75 MOA", "3.5cm",
    "800m", "2600fps", "792 m/s", "175gr", "11.3g", "7.82mm", "10mph").

    `quantity` is one of "distance", "angular", "velocity", "weight",
    "temperature" or "pressure", and the result a Distance, Angular,
    Velocity, Weight, Temperature or Pressure in the unit typed. A bare
    number is taken in `default_unit` (a Unit of the quantity); without
    one it is refused. `plausible`, a (low, high) pair of quantities, is
    where a bare number must fall (an air temperature, a station
    pressure): one outside is refused with the units that would make it
    plausible, since it was most likely typed in one of them. A number
    with its unit is taken as typed.

    Raises ValueError, with a one-line message naming the units accepted
    for the quantity, for text that is not a number, not finite, in an
    unknown unit or in a unit of another quantity.
    """
    if quantity not in _SUFFIXES:
        raise ValueError(f"unknown quantity {quantity!r}: one of {', '.join(_SUFFIXES)}")
    kind, table = _SUFFIXES[quantity]
    if default_unit is not None and default_unit not in table:
        raise ValueError(f"{default_unit!r} is not a unit of {quantity}")
    try:
        number, suffix = float(text), ""
    except ValueError:
        match = re.fullmatch(_NUMBER, text, re.I | re.S)
        if match is None:
            raise ValueError(f"not a number: {text!r} ({_NOUNS[quantity]} is a number, its unit"
                             f" one of {_accepted(quantity)})") from None
        number, suffix = float(match[1]), "".join(match[2].split())
    if not math.isfinite(number):
        raise ValueError(f"not a finite number: {text!r}")
    if not suffix:
        if default_unit is None:
            raise ValueError(f"{text!r} needs a unit: one of {_accepted(quantity)}"
                             f" (like {number:g}{_shown(next(iter(table)))})")
        value = kind(number, default_unit)
        if plausible is not None:
            _check_plausible(text, number, value, plausible, quantity)
        return value
    unit = _UNITS[quantity].get(suffix.lower())
    if unit is None:
        other = next((name for name, units in _UNITS.items() if suffix.lower() in units), None)
        if other is not None:
            raise ValueError(f"{text!r} is {_NOUNS[other]}, not {_NOUNS[quantity]}: give it in"
                             f" one of {_accepted(quantity)}")
        raise ValueError(f"unknown unit {suffix!r} in {text!r}: {_NOUNS[quantity]} takes one of"
                         f" {_accepted(quantity)}")
    return kind(number, unit)


def _check_plausible(text, number, value, plausible, quantity):
    low, high = plausible
    if low._core <= value._core <= high._core:
        return
    kind, table = _SUFFIXES[quantity]
    unit = value.unit

    def fits(other):
        try:
            candidate = kind(number, other)
        except ValueError:  # (below absolute zero)
            return False
        return low._core <= candidate._core <= high._core

    meant = [f"for {_with_unit(number, other)} write {number:g}{_shown(other)}"
             for other in table if other is not unit and fits(other)]
    hint = " or ".join(meant) if meant else f"give its unit, one of {_accepted(quantity)}"
    raise ValueError(
        f"a bare {text.strip()} is read as {_with_unit(number, unit)}, outside the plausible"
        f" {low.get_in(unit):g} to {_with_unit(high.get_in(unit), unit)}: {hint}")
