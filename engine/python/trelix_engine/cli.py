"""The trelix command: the dope card of a rifle shot, computed by trelix_engine.

The shot is described with py_orbitalquarry objects; the engine reads it
through the C-API table of py_orbitalquarry_exts.bind, integrates natively
and hands the rows back as Distance/Angular/Vector values.

Default shot: .308 Winchester, 175 gr bullet on G7 (BC 0.243), 2600 ft/s at
15 °C powder temperature, 1:10 in twist, 1.5 in sight height, 100 yd zero
made on level ground in the shot's air, ICAO standard atmosphere, 10 mph
full-value wind from the left; the Earth's rotation only with --latitude
(make demo fires at 45° N, east).

    trelix
    trelix --zero 200 --wind 5 --wind-direction 270 --click 0.25moa
    trelix --temperature 59F --pressure 29.92inHg --velocity 792mps --weight 11.3g
    trelix --units metric --zero 100 --max-range 800 --wind-card 2 4 6 8
    trelix --look-angle 15 --zero-altitude 0 --altitude 5000 --csv dope.csv
    trelix --monte-carlo 10000 --target 12 --rifle-group 1 --hit-table --plot hits.png
    trelix --monte-carlo 10000000 --target 12 --dask tcp://scheduler:8786

The rifle keeps the barrel elevation of its zero: made level (unless
--zero-look-angle) and in the shot's atmosphere (unless one of the
--zero-altitude, --zero-temperature, --zero-pressure, --zero-humidity
options gives the zero's own), so an inclined shot or another day's air
hits off the zero, as the table shows. Corrections are what to dial or
hold, as positive numbers: U up / D down, L left / R right, in the angle
unit of --angle-unit and in clicks of --click. Rows of an inclined shot
are keyed by the distance along the line of sight, as a rangefinder reads
it, unless --rows-by horizontal asks for the horizontal distance.

With --monte-carlo N the rifle is dialled for the target distance and held
off for the nominal wind; N shots with spreads in muzzle velocity, BC, wind,
range, the rifle's precision and the shooter's aim give the hit probability
on the target (and, with --plot, the impacts with the target and their 50 %
and 90 % ellipses); --hit-table gives it at every distance of the table.

Every value with a unit may be typed with its own (59F, 29.92inHg, 800m,
0.75moa); a bare number keeps the unit the option's help gives, and the
header shows what was typed in another unit beside the card's.
"""

import argparse
import contextlib
import copy
import csv
import errno
import functools
import math
import os
import re
import secrets
import stat
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass

from py_orbitalquarry import (
    Ammo,
    Angular,
    Atmo,
    Config,
    Distance,
    DragModel,
    Pressure,
    Shot,
    TableG1,
    TableG7,
    Temperature,
    Unit,
    Velocity,
    Weapon,
    Weight,
    Wind,
)

import trelix_engine
from trelix_engine.units import parse_quantity

PROG = "trelix"
SHOT_NAME = ".308 Winchester 175 gr"
TABLES = {"G1": TableG1, "G7": TableG7}
ANGLE_UNITS = {"moa": Unit.MOA, "mrad": Unit.MRad, "mil": Unit.Mil}
ANGLE_LABELS = {"moa": "MOA", "mrad": "mrad", "mil": "mil"}
FT_LB_TO_J = 1.3558179483314004


def _symbol(unit):
    return {Unit.MOA: "MOA"}.get(unit, unit.value[0])


@dataclass(frozen=True)
class Units:
    """The units of a unit system, for input and output."""

    name: str
    length: Unit    # ranges, zero
    small: Unit     # drop, windage, sight height, targets
    speed: Unit     # muzzle velocity
    wind: Unit      # wind speed
    altitude: Unit
    energy: str
    energy_factor: float  # from ft-lb

    def symbol(self, unit):
        return _symbol(unit)


UNIT_SYSTEMS = {
    "imperial": Units("imperial", Unit.Yard, Unit.Inch, Unit.FPS, Unit.MPH, Unit.Foot, "ft-lb",
                      1.0),
    "metric": Units("metric", Unit.Meter, Unit.Centimeter, Unit.MPS, Unit.MPS, Unit.Meter, "J",
                    FT_LB_TO_J),
}


# ---- Output ----------------------------------------------------------------------------


class _OutputFailed(Exception):
    """Standard output did not take the command's output (the OSError of
    the write that failed is the argument)."""


def _say(*parts, end="\n"):
    """print() to standard output, its failure an _OutputFailed: the card
    did not get out, and the command must not end as if it had."""
    try:
        print(*parts, end=end)
    except OSError as error:
        raise _OutputFailed(error) from None


def _flush_output():
    try:
        sys.stdout.flush()
    except OSError as error:
        raise _OutputFailed(error) from None


def _silence_output():
    """Points standard output at /dev/null: what is still buffered for it
    then goes there at exit, instead of failing again in Python's last
    flush with an "Exception ignored" report."""
    with contextlib.suppress(OSError, ValueError):
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, sys.stdout.fileno())
        finally:
            os.close(null)


def _create_beside(target, mode):
    """A new file under a hidden temporary name in `target`'s directory (so
    that the rename stays on one file system), with the permissions open()
    would leave `target` with: `mode`, those of the file it replaces, or for
    a new file 0o666 less the umask (which os.open applies)."""
    directory, name = os.path.split(target)
    for _ in range(100):
        temporary = os.path.join(directory, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        if mode is not None:
            try:
                os.fchmod(fd, mode)
            except OSError:
                os.close(fd)
                os.unlink(temporary)
                raise
        return fd, temporary
    raise FileExistsError(errno.EEXIST, "no free temporary name", directory)


@contextlib.contextmanager
def _output_file(path, mode, **options):
    """`path` opened for writing (open()'s `mode` and `options`) that is
    written whole or not at all: the file is written under another name
    beside it, flushed to the disk, and only then renamed over `path`. A
    write that fails part-way (a full disk, a quota, a file-size limit)
    removes it and leaves `path` as it was; the failure ends the command
    with a message naming `path`."""
    try:
        try:
            existing = os.stat(path)
        except FileNotFoundError:
            existing = None
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            # A device or a pipe (/dev/stdout, a FIFO) cannot be renamed
            # over, nor does it keep a card: written as it is.
            with open(path, mode, **options) as handle:
                yield handle
            return
        # Through a symbolic link to its file, as open() writes.
        target = os.path.realpath(path)
        if existing is not None and not os.access(target, os.W_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        fd, temporary = _create_beside(
            target, None if existing is None else stat.S_IMODE(existing.st_mode))
        try:
            with os.fdopen(fd, mode, **options) as handle:
                yield handle
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temporary, target)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise
    except OSError as error:
        raise SystemExit(f"{PROG}: error: cannot write {path}: {error.strerror or error}") from None


# ---- Options -------------------------------------------------------------------------


def _number(kind, low=None, high=None, low_open=False):
    """argparse type: a float within [low, high] (low excluded if low_open)."""

    def convert(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
        if low is not None and (value < low or (low_open and value == low)):
            bound = "greater than" if low_open else "at least"
            raise argparse.ArgumentTypeError(f"{kind} must be {bound} {low:g}, got {value:g}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"{kind} must be at most {high:g}, got {value:g}")
        return value

    return convert


# A unit of each quantity, to try a text in while the unit of a bare number
# is not known yet.
_KINDS = {"distance": (Distance, Unit.Inch), "angular": (Angular, Unit.Degree),
          "velocity": (Velocity, Unit.FPS), "weight": (Weight, Unit.Grain),
          "temperature": (Temperature, Unit.Celsius), "pressure": (Pressure, Unit.hPa)}


def _with_unit(option, typed):
    """argparse type of `option`'s value with a unit: the text itself, once
    it reads as one, noted in `typed` in the order of the command line. A
    bare number's unit is known only once every option is read (--units,
    --angle-unit): _read_values() reads the values then, in that order."""

    def convert(text):
        try:
            parse_quantity(text, option.quantity, _KINDS[option.quantity][1])
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
        typed.append((option, text))
        return text

    return convert


def _shown(number, unit):
    """A number with its unit as the header and the messages show it."""
    symbol = _symbol(unit)
    return f"{number:g}{symbol}" if unit is Unit.Degree else f"{number:g} {symbol}"


def _bound(number, unit):
    # 0 of a size or an angle is 0 in every unit (not so for a temperature).
    return "0" if number == 0 and unit.dimension != "temperature" else _shown(number, unit)


def _for_system(bound, metric):
    return bound[metric] if isinstance(bound, tuple) else bound


def _within(kind, low=None, high=None, low_open=False):
    """Check of a value: within [low, high] in its option's unit (low
    excluded if low_open); a bound may be a pair (imperial, metric)."""

    def check(value, unit, metric):
        lowest, highest = _for_system(low, metric), _for_system(high, metric)
        if lowest is not None and (value < lowest or (low_open and value == lowest)):
            bound = "greater than" if low_open else "at least"
            return f"{kind} must be {bound} {_bound(lowest, unit)}, got {value:g}"
        if highest is not None and value > highest:
            return f"{kind} must be at most {_bound(highest, unit)}, got {value:g}"
        return None

    return check


def _size_or_unknown(kind, low, signed=False):
    """Check of a value: 0 for unknown, else of at least `low` (in size, of
    either sign if `signed`)."""
    positive = _within(kind, None if signed else 0.0)

    def check(value, unit, metric):
        problem = positive(value, unit, metric)
        if problem is None and value != 0.0 and abs(value) < low:
            either = " either way" if signed else ""
            problem = (f"{kind} must be 0 (unknown) or at least {_bound(low, unit)}{either},"
                       f" got {value:g}")
        return problem

    return check


_CLICK = re.compile(r"^\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(moa|mrad|mil)\s*$", re.I)
# The smallest click: a correction up to 90° still counts at most 540 000
# clicks of 0.01 MOA, which fit the table's six-wide columns.
SMALLEST_CLICK = 0.01


def _click(text):
    """argparse type: a click value with its unit, '0.1mrad' or '0.25moa'."""
    match = _CLICK.match(text)
    if not match:
        raise argparse.ArgumentTypeError(
            f"expected a click value with its unit, like 0.1mrad, 0.25moa or 0.1mil, got {text!r}")
    value, unit = float(match[1]), match[2].lower()
    if not (math.isfinite(value) and value >= SMALLEST_CLICK):
        raise argparse.ArgumentTypeError(
            f"a click must be a finite size of at least {SMALLEST_CLICK:g} {ANGLE_LABELS[unit]},"
            f" got {text!r}")
    return value, unit


def _seed(text):
    """argparse type: a seed of the engine's 64-bit random streams."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    # The engine keeps only the low 64 bits: another seed would be reported
    # as given but fly as a different one.
    if not 0 <= value < 2**64:
        raise argparse.ArgumentTypeError(
            f"a seed is a whole number from 0 to {2**64 - 1}, got {value}")
    return value


def _shots(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    low, high = min(trelix_engine.EXTREME_SPREAD_FACTOR), max(trelix_engine.EXTREME_SPREAD_FACTOR)
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"a group has {low} to {high} shots, got {value}")
    return value


def _bc_band_text(text):
    """argparse type of --bc-band: VELOCITY:BC (the velocity read once
    --units is known)."""
    velocity, colon, bc = text.partition(":")
    try:
        parse_quantity(velocity, "velocity", Unit.FPS)
        value = float(bc) if colon else None
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{text!r}: {error}") from None
    if value is None or not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(
            f"expected VELOCITY:BC with a positive BC, like 2000:0.235, got {text!r}")
    return text


def _wind_band_text(text):
    """argparse type of --wind-band: UNTIL:SPEED:DIRECTION, each part a
    number with or without its unit (read once --units is known)."""
    parts = text.split(":")
    if len(parts) != 3:
        raise argparse.ArgumentTypeError(
            f"expected UNTIL:SPEED:DIRECTION, like 300yd:5mph:90, got {text!r}")
    for part, quantity in zip(parts, ("distance", "velocity", "angular")):
        try:
            parse_quantity(part, quantity, _KINDS[quantity][1])
        except ValueError as error:
            raise argparse.ArgumentTypeError(f"{text!r}: {error}") from None
    return text


class Option:
    """One of the command's options, declared once. A value with a unit
    (`quantity`, one of parse_quantity's) is held as that quantity; a bare
    number is in `unit`: a Unit, a unit of the --units system ("length",
    "small", "speed", "wind", "altitude") or "angle", the card's
    --angle-unit. `default` is in that unit, a pair (imperial, metric) for
    a unit of the system; None leaves the option unset. `check(value in
    unit, unit, metric)` returns what is wrong with a value, or None;
    `plausible` is the (low, high) in `unit` where a bare number must fall.
    `needs` names the options without which this one does nothing; the
    other keywords are argparse's own (type, choices, nargs, metavar,
    action)."""

    # A plain record: a dataclass would cost every start of the command
    # the making of its methods.
    __slots__ = ("flag", "dest", "group", "help", "quantity", "unit", "default", "check",
                 "plausible", "needs", "add")

    def __init__(self, flag, group, help, *, quantity=None, unit=None, default=None, check=None,
                 plausible=None, needs=(), **add):
        self.flag, self.dest, self.group, self.help = (flag, flag[2:].replace("-", "_"), group,
                                                       help)
        self.quantity, self.unit, self.default, self.check = quantity, unit, default, check
        self.plausible, self.add = plausible, add
        self.needs = (needs,) if isinstance(needs, str) else needs

    def default_for(self, metric):
        return _for_system(self.default, metric)

    def __repr__(self):
        return f"Option({self.flag!r})"


# Air as it has been measured on Earth: a bare number outside was most
# likely typed in another unit (59 meant °F, 29.92 inHg).
AIR_TEMPERATURE = (-90.0, 57.0)  # °C
STATION_PRESSURE = (300.0, 1100.0)  # hPa
ALTITUDES = ((-1000.0, -300.0), (30000.0, 9000.0))  # ft, m
WIND_SPEEDS = (100.0, 45.0)  # mph, m/s
FARTHEST = (5000.0, 4500.0)  # yd, m
MC = "monte_carlo"

GROUPS = {
    None: None,  # the parser's own
    "load": "cartridge and rifle",
    "zero": "zero (made level, in the shot's atmosphere, unless given)",
    "aiming": "aiming",
    "air": "atmosphere (ICAO standard unless given)",
    "wind": "wind and Earth",
    "output": "output",
    "mc": "hit probability (Monte Carlo; the options below need it)",
}

OPTIONS = [
    Option("--units", None, "unit system of input and output (default imperial)",
           default="imperial", choices=sorted(UNIT_SYSTEMS)),
    Option("--load", None, "a saved load: a TOML file of [rifle], [load], [zero] and [turret] "
           "tables (see the command's page); options given here override it",
           metavar="FILE.toml"),
    Option("--load-name", None, "name of the load shown in the header, the CSV and the plot "
           f"(default {SHOT_NAME!r} for the default load, else its bullet and BC)", metavar="NAME"),
    # cartridge and rifle; bullets of a rifle's sizes: within these the
    # stability estimate stays a finite number (beyond them it overflows or
    # divides by zero)
    Option("--velocity", "load", "muzzle velocity at the reference powder temperature (default "
           "2600 ft/s, 792.48 m/s)", quantity="velocity", unit="speed", default=(2600.0, 792.48),
           check=_within("muzzle velocity", 0, low_open=True), metavar="FPS|MPS"),
    Option("--drag-model", "load", "standard drag table (default G7)", default="G7",
           choices=sorted(TABLES), type=str.upper),
    Option("--drag-file", "load", "the bullet's own drag curve instead of --drag-model: a CSV "
           "file of Mach and Cd rows (as makers publish them from Doppler radar), a header row "
           "allowed; its BC is the bullet's sectional density unless --bc is given",
           metavar="FILE.csv"),
    Option("--bc", "load", "ballistic coefficient for the drag table (default 0.243)",
           default=0.243, type=_number("ballistic coefficient", 0, low_open=True)),
    Option("--bc-band", "load", "a BC of the drag table below a velocity: VELOCITY:BC "
           "(2000:0.235 or 610mps:0.235); repeatable, --bc above the highest; flown as a drag "
           "curve at the shot's speed of sound", type=_bc_band_text, action="append",
           metavar="VELOCITY:BC"),
    Option("--weight", "load", "bullet weight, in grains unless given (11.3g), at most 10000 gr "
           "(default 175)", quantity="weight", unit=Unit.Grain, default=175.0,
           check=_within("bullet weight", 0, 10000, low_open=True), metavar="GR"),
    Option("--diameter", "load", "bullet diameter, in inches unless given (7.82mm), 0.01 to 2 in "
           "(default 0.308)", quantity="distance", unit=Unit.Inch, default=0.308,
           check=_within("bullet diameter", 0.01, 2), metavar="IN"),
    Option("--length", "load", "bullet length, in inches unless given (31.5mm), for the stability "
           "estimate, 0 for unknown (default 1.24)", quantity="distance", unit=Unit.Inch,
           default=1.24, check=_size_or_unknown("bullet length", 0.01), metavar="IN"),
    Option("--twist", "load", "inches per turn unless given (254mm), at least 1 in, negative for "
           "a left-hand twist, 0 for unknown (default 10)", quantity="distance", unit=Unit.Inch,
           default=10.0, check=_size_or_unknown("twist", 1, signed=True), metavar="IN"),
    Option("--chrono-distance", "load", "--velocity was measured this far from the muzzle (ft "
           "or m unless given, at most 100 yd): the muzzle velocity is solved for (default 0: "
           "at the muzzle)", quantity="distance", unit="altitude",
           check=_within("chronograph distance", 0, (300.0, 91.44)), metavar="FT|M"),
    Option("--sight-height", "load", "sight above the bore (default 1.5 in, 3.81 cm)",
           quantity="distance", unit="small", default=(1.5, 3.81),
           check=_within("sight height", 0), metavar="IN|CM"),
    Option("--powder-temp", "load", "powder temperature, °C unless given (86F) (default 15, the "
           "reference; needs --powder-sensitivity)", quantity="temperature", unit=Unit.Celsius,
           default=15.0, check=_within("powder temperature", -60, 80),
           needs="powder_sensitivity", metavar="C"),
    Option("--powder-sensitivity", "load", "velocity change in %% per 15 °C away from 15 °C "
           "(default 0: off)", default=0.0, type=_number("powder sensitivity", 0, 20),
           metavar="PCT"),
    # zero
    Option("--zero", "zero", "zero distance (default 100)", quantity="distance", unit="length",
           default=(100.0, 100.0), check=_within("zero distance", 0, low_open=True),
           metavar="YD|M"),
    Option("--zero-look-angle", "zero", "slope of the line of sight at the zero (default 0: "
           "level)", quantity="angular", unit=Unit.Degree, default=0.0,
           check=_within("zero look angle", -60, 60), metavar="DEG"),
    Option("--zero-altitude", "zero", "altitude of the zero range (default: the shot's)",
           quantity="distance", unit="altitude", check=_within("zero altitude", *ALTITUDES),
           metavar="FT|M"),
    Option("--zero-temperature", "zero", "air temperature at the zero, °C unless given (77F) "
           "(default: ICAO at the zero altitude)", quantity="temperature", unit=Unit.Celsius,
           check=_within("zero temperature", -60, 60), plausible=AIR_TEMPERATURE, metavar="C"),
    Option("--zero-pressure", "zero", "station pressure at the zero, hPa unless given (29.92inHg) "
           "(default: ICAO at the zero altitude)", quantity="pressure", unit=Unit.hPa,
           check=_within("zero pressure", *STATION_PRESSURE), plausible=STATION_PRESSURE,
           metavar="HPA"),
    Option("--zero-offset", "zero", "where the bullet hits from the point of aim at the zero, "
           "up and right (+), in in or cm unless given: a rifle zeroed 2 in high at 100 yd is "
           "--zero-offset 2 0 (default 0 0)", quantity="distance", unit="small",
           check=_within("zero offset", -100, 100), nargs=2, metavar=("UP", "RIGHT")),
    Option("--zero-humidity", "zero", "relative humidity at the zero (default: the shot's)",
           type=_number("zero humidity", 0, 100), metavar="PCT"),
    # aiming
    Option("--look-angle", "aiming", "uphill (+) or downhill (-) line of sight (default 0)",
           quantity="angular", unit=Unit.Degree, default=0.0,
           check=_within("look angle", -60, 60), metavar="DEG"),
    Option("--cant", "aiming", "rifle cant, clockwise positive (default 0)", quantity="angular",
           unit=Unit.Degree, default=0.0, check=_within("cant", -45, 45), metavar="DEG"),
    # atmosphere
    Option("--altitude", "air", "altitude of the shooting site (default 0)", quantity="distance",
           unit="altitude", default=(0.0, 0.0), check=_within("altitude", *ALTITUDES),
           metavar="FT|M"),
    Option("--temperature", "air", "air temperature, °C unless given (59F; a bare number above "
           "57 is refused) (default: ICAO at the altitude)", quantity="temperature",
           unit=Unit.Celsius, check=_within("temperature", -60, 60), plausible=AIR_TEMPERATURE,
           metavar="C"),
    Option("--pressure", "air", "station pressure, hPa unless given (29.92inHg; a bare number "
           "must be 300 to 1100) (default: ICAO at the altitude)", quantity="pressure",
           unit=Unit.hPa, check=_within("pressure", *STATION_PRESSURE), plausible=STATION_PRESSURE,
           metavar="HPA"),
    Option("--density-altitude", "air", "density altitude instead of --pressure: the air has "
           "the density of the ICAO atmosphere at this altitude (dry), at --temperature if "
           "given, else at that atmosphere's temperature", quantity="distance", unit="altitude",
           check=_within("density altitude", *ALTITUDES), metavar="FT|M"),
    Option("--humidity", "air", "relative humidity (default 0)", default=0.0,
           type=_number("humidity", 0, 100), metavar="PCT"),
    # wind and Earth
    Option("--wind", "wind", "wind speed, 0 for calm (default 10 mph, 4.5 m/s)",
           quantity="velocity", unit="wind", default=(10.0, 4.5),
           check=_within("wind speed", 0, WIND_SPEEDS), metavar="MPH|MPS"),
    Option("--wind-direction", "wind", "where the wind blows from: 0 behind the shooter (tail "
           "wind), 90 from the left (full value), 180 head wind, 270 from the right (default 90)",
           quantity="angular", unit=Unit.Degree, default=90.0,
           check=_within("wind direction", -360, 360), metavar="DEG"),
    Option("--wind-band", "wind", "a wind down range instead of --wind: UNTIL:SPEED:DIRECTION "
           "(300yd:5mph:90), blowing from the previous band's end (the muzzle) to UNTIL; "
           "repeatable, in increasing UNTIL; the last band's wind holds beyond it",
           type=_wind_band_text, action="append", metavar="UNTIL:SPEED:DIR"),
    Option("--latitude", "wind", "latitude, negative south: the Earth's rotation is included "
           "only when it is given (default: ignored)", quantity="angular", unit=Unit.Degree,
           check=_within("latitude", -90, 90), metavar="DEG"),
    Option("--azimuth", "wind", "direction of fire, clockwise from north (default 90: east; "
           "needs --latitude)", quantity="angular", unit=Unit.Degree, default=90.0,
           check=_within("azimuth", -360, 360), needs="latitude", metavar="DEG"),
    Option("--no-coriolis", "wind", "ignore the Earth's rotation (as without --latitude)",
           action="store_true"),
    # output
    Option("--max-range", "output", "last row of the table (default 1000)", quantity="distance",
           unit="length", default=(1000.0, 1000.0),
           check=_within("maximum range", 0, FARTHEST, low_open=True), metavar="YD|M"),
    Option("--step", "output", "distance between rows (default 100)", quantity="distance",
           unit="length", default=(100.0, 100.0), check=_within("table step", 1, FARTHEST),
           metavar="YD|M"),
    Option("--angle-unit", "output", "unit of the corrections: mrad (milliradian, default), moa or "
           "mil (NATO, 1/6400 turn)", default="mrad", choices=sorted(ANGLE_UNITS)),
    Option("--click", "output", "the turret's click, like 0.1mrad or 0.25moa: the corrections in "
           "clicks", type=_click, metavar="VALUE"),
    Option("--rows-by", "output", "distance that keys the rows of an inclined shot (needs "
           "--look-angle): los (along the line of sight, as a rangefinder reads it; default) or "
           "horizontal", default="los", needs="look_angle", choices=["los", "horizontal"]),
    Option("--wind-card", "output", "also print the windage holds for these wind speeds (mph or "
           "m/s unless given) from --wind-direction", quantity="velocity", unit="wind",
           check=_within("wind card speed", 0, WIND_SPEEDS), nargs="+", metavar="SPEED"),
    Option("--csv", "output", "also write the table as CSV (a dope card), one header row naming "
           "each column and its unit", metavar="FILE.csv"),
    Option("--point-blank", "output", "also give the point-blank range for a target of this "
           "size (in or cm unless given): the distances where the path stays within half of it "
           "above or below the line of sight, with this zero and with the best one",
           quantity="distance", unit="small", check=_within("point-blank target", 0, 100,
                                                            low_open=True), metavar="IN|CM"),
    Option("--plot", "output", "also draw drop and windage against range into this PNG file",
           metavar="FILE.png"),
    # hit probability
    Option("--monte-carlo", "mc", "fly N shots with the spreads below and print the hit "
           "probability", type=int, metavar="N"),
    Option("--target", "mc", "diameter of a round target (default 10 in, 25 cm)",
           quantity="distance", unit="small", default=(10.0, 25.0),
           check=_within("target size", 0, low_open=True), needs=MC, metavar="IN|CM"),
    Option("--target-rect", "mc", "a rectangular target instead (in or cm unless given)",
           quantity="distance", unit="small", check=_within("target size", 0, low_open=True),
           needs=MC, nargs=2, metavar=("WIDTH", "HEIGHT")),
    Option("--target-distance", "mc", "target distance (default: --max-range)",
           quantity="distance", unit="length",
           check=_within("target distance", 0, FARTHEST, low_open=True), needs=MC,
           metavar="YD|M"),
    Option("--hit-table", "mc", "the hit probability at every distance of the table, each dialled "
           "and held for (with --plot: drawn against range)", needs=MC, action="store_true"),
    Option("--sd-velocity", "mc", "muzzle velocity spread, one standard deviation (default 10 "
           "ft/s, 3 m/s)", quantity="velocity", unit="speed", default=(10.0, 3.0),
           check=_within("velocity spread", 0), needs=MC, metavar="FPS|MPS"),
    Option("--sd-bc", "mc", "ballistic coefficient spread (default 0.003)", default=0.003,
           needs=MC, type=_number("BC spread", 0)),
    Option("--sd-wind", "mc", "wind speed spread (default 2 mph, 1 m/s)", quantity="velocity",
           unit="wind", default=(2.0, 1.0), check=_within("wind speed spread", 0), needs=MC,
           metavar="MPH|MPS"),
    Option("--sd-wind-direction", "mc", "wind direction spread (default 15)", quantity="angular",
           unit=Unit.Degree, default=15.0, check=_within("wind direction spread", 0), needs=MC,
           metavar="DEG"),
    Option("--sd-range", "mc", "range estimation spread (default 0: a laser rangefinder)",
           quantity="distance", unit="length", default=(0.0, 0.0),
           check=_within("range spread", 0), needs=MC, metavar="YD|M"),
    Option("--sd-rifle", "mc", "the rifle's precision: angular spread, one standard deviation on "
           "each axis, in --angle-unit unless given (0.2moa) (default 0)", quantity="angular",
           unit="angle", default=0.0, check=_within("rifle spread", 0), needs=MC,
           metavar="ANGLE"),
    Option("--rifle-group", "mc", "the rifle's precision as the extreme spread of a group of "
           "--group-shots shots, in --angle-unit unless given (0.75moa) (instead of --sd-rifle)",
           quantity="angular", unit="angle", check=_within("group size", 0), needs=MC,
           metavar="ANGLE"),
    Option("--group-shots", "mc", "shots in the --rifle-group group (default 5)", default=5,
           needs=(MC, "rifle_group"), type=_shots, metavar="N"),
    Option("--sd-aim-vertical", "mc", "the shooter's aiming error up and down, one standard "
           "deviation, in --angle-unit unless given (0.3moa) (default 0)", quantity="angular",
           unit="angle", default=0.0, check=_within("aiming spread", 0), needs=MC,
           metavar="ANGLE"),
    Option("--sd-aim-horizontal", "mc", "the shooter's aiming error left and right, in "
           "--angle-unit unless given (default 0)", quantity="angular", unit="angle", default=0.0,
           check=_within("aiming spread", 0), needs=MC, metavar="ANGLE"),
    Option("--seed", "mc", "random seed, 0 to 2**64 - 1 (default 1)", default=1, needs=MC,
           type=_seed),
    Option("--dask", "mc", "fly the shots on a Dask cluster: the scheduler's address "
           "(tcp://host:8786), or 'local' for worker processes on this machine; the same results "
           "as without (needs 'trelix-engine[dask]')", needs=MC, metavar="SCHEDULER"),
]
OPTION = {option.dest: option for option in OPTIONS}


class _Parser(argparse.ArgumentParser):
    """argparse's parser, with --help written as the rest of the output is:
    argparse drops a failed write of it without a word."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # A negative value with its unit (-0.5in, -15deg) is a value, not
        # an option: no option of the command starts with a digit.
        self._negative_number_matcher = re.compile(r"^-\.?[0-9]")

    def print_help(self, file=None):
        if file is not None:
            super().print_help(file)
        else:
            _say(self.format_help(), end="")


def make_parser():
    """The command's options; the documentation site's page of the command
    is generated from this parser."""
    parser = _Parser(
        prog=PROG,
        description=f"Dope card of a rifle shot (default: {SHOT_NAME} on G7) computed by "
        "trelix_engine. A value with a unit may be given with its own (59F, 29.92inHg, 800m, "
        "2600fps, 792mps, 175gr, 11.3g, 7.82mm, 0.75moa); a bare number is in the --units "
        "system: imperial (yd, in, ft/s, mph, ft) or metric (m, cm, m/s, m/s, m), except "
        "bullet sizes, always in inches and grains, temperatures in °C, pressures in hPa, "
        "angles in degrees and angular spreads in --angle-unit.",
    )
    groups = {None: parser}
    parser.typed = []
    for option in OPTIONS:
        if option.group not in groups:
            groups[option.group] = parser.add_argument_group(GROUPS[option.group])
        keywords = dict(option.add)
        if option.quantity is not None:
            keywords["type"] = _with_unit(option, parser.typed)
        groups[option.group].add_argument(option.flag, help=option.help, **keywords)
    return parser


def _unit(option, args):
    """The unit of a bare number of `option`."""
    if option.unit == "angle":
        return ANGLE_UNITS[args.angle_unit]
    if isinstance(option.unit, str):
        return getattr(UNIT_SYSTEMS[args.units], option.unit)
    return option.unit


def _read_values(parser, args):
    """Fills in the defaults and reads each value with a unit into its
    quantity, in the order of the command line: a bare number in its
    option's unit, refused if it is implausible there. Each value is checked
    in its option's unit."""
    for option in OPTIONS:
        if option.quantity is None and getattr(args, option.dest) is None:
            setattr(args, option.dest, option.default_for(args.units == "metric"))
    metric = args.units == "metric"
    read = {}
    for option, text in parser.typed:
        read[option.dest, text] = _read(parser, option, text, _unit(option, args), metric)
    args.bare = set()
    for option in OPTIONS:
        if option.quantity is None:
            continue
        texts = getattr(args, option.dest)
        if texts is None:
            default = option.default_for(metric)
            if default is not None:
                default = _KINDS[option.quantity][0](default, _unit(option, args))
            setattr(args, option.dest, default)
            continue
        listed = isinstance(texts, list)
        if any(_is_bare(text) for text in (texts if listed else [texts])):
            args.bare.add(option.dest)
        setattr(args, option.dest,
                [read[option.dest, text] for text in texts] if listed
                else read[option.dest, texts])


def _read(parser, option, text, unit, metric):
    """`option`'s value typed as `text`, a bare number in `unit`."""
    kind, _ = _KINDS[option.quantity]
    plausible = (None if option.plausible is None
                 else tuple(kind(bound, unit) for bound in option.plausible))
    try:
        value = parse_quantity(text, option.quantity, unit, plausible=plausible)
    except ValueError as error:
        parser.error(f"argument {option.flag}: {error}")
    problem = option.check(value.get_in(unit), unit, metric) if option.check else None
    if problem is not None:
        typed = "" if value.unit is unit else f" ({_shown(value.value, value.unit)})"
        parser.error(f"argument {option.flag}: {problem}{typed}")
    return value


def _read_bc_bands(parser, args):
    """--bc-band's bands as (Velocity, BC), fastest first; bare velocities
    in the --units system's speed."""
    speed = UNIT_SYSTEMS[args.units].speed
    bands = []
    for text in args.bc_band or ():
        velocity, _, bc = text.partition(":")
        value = parse_quantity(velocity, "velocity", speed)
        if not value.get_in(speed) > 0.0:
            parser.error(f"argument --bc-band {text}: the velocity must be greater than 0")
        bands.append((value, float(bc)))
    bands.sort(key=lambda band: -band[0]._fps)
    for (faster, _), (slower, _) in zip(bands, bands[1:]):
        if faster._fps == slower._fps:
            parser.error("argument --bc-band: two bands below"
                         f" {_shown(faster.get_in(speed), speed)}")
    return bands


def _read_wind_bands(parser, args):
    """--wind-band's bands as (until Distance, speed Velocity, direction
    Angular), bare numbers in the --units system's length and wind speed
    and in degrees; each band must end beyond the one before."""
    if not args.wind_band:
        return []
    u, metric = UNIT_SYSTEMS[args.units], args.units == "metric"
    limits = (("band end", u.length, _within("wind band end", 0, FARTHEST, low_open=True)),
              ("speed", u.wind, _within("wind speed", 0, WIND_SPEEDS)),
              ("direction", Unit.Degree, _within("wind direction", -360, 360)))
    bands, previous = [], 0.0
    for text in args.wind_band:
        band = []
        for part, quantity, (_, unit, check) in zip(text.split(":"),
                                                    ("distance", "velocity", "angular"), limits):
            value = parse_quantity(part, quantity, unit)
            problem = check(value.get_in(unit), unit, metric)
            if problem is not None:
                parser.error(f"argument --wind-band {text}: {problem}")
            band.append(value)
        until = band[0].get_in(u.length)
        if until <= previous:
            parser.error(f"argument --wind-band {text}: each band must end beyond the one before"
                         f" ({until:g} {_symbol(u.length)} after {previous:g})")
        previous = until
        bands.append(tuple(band))
    return bands


def _is_bare(text):
    """A number without a unit (as parse_quantity reads one)."""
    try:
        float(text)
    except ValueError:
        return False
    return True


def _set(args, given, name):
    """Whether option `name` was given, and not as its default."""
    if name not in given:
        return False
    option = OPTION[name]
    default = option.default_for(args.units == "metric")
    if default is None:
        return True
    value = getattr(args, name)
    return (value.get_in(_unit(option, args)) if option.quantity else value) != default


# Rules between options, run in turn once every option is read: each
# returns what is wrong, or None.

def _needs_another(args, given):
    """An option that does nothing without another (Option.needs)."""
    for option in OPTIONS:
        for name in option.needs if option.dest in given else ():
            if not _set(args, given, name):
                return f"{option.flag} does nothing without {OPTION[name].flag}"
    return None


def _one_target(args, given):
    if "target" in given and "target_rect" in given:
        return "--target and --target-rect exclude each other: give one target"
    return None


def _one_rifle_precision(args, given):
    if "rifle_group" in given and "sd_rifle" in given:
        return "--rifle-group and --sd-rifle exclude each other: give the rifle's precision once"
    return None


def _no_place_without_coriolis(args, given):
    if args.no_coriolis:
        for name in ("latitude", "azimuth"):
            if name in given:
                return f"{OPTION[name].flag} does nothing with --no-coriolis"
    return None


def _one_drag(args, given):
    if "drag_file" in given and "drag_model" in given:
        return "--drag-file and --drag-model exclude each other: give one drag curve"
    if "drag_file" in given and "bc_band" in given:
        return "--bc-band and --drag-file exclude each other: the bands scale a standard table"
    return None


def _density_altitude_is_the_air(args, given):
    if "density_altitude" in given:
        for name in ("pressure", "humidity"):
            if name in given:
                return (f"{OPTION[name].flag} and --density-altitude exclude each other: the "
                        "density altitude gives the air's density (of dry air)")
    return None


def _one_wind(args, given):
    if args.wind_band:
        for name in ("wind", "wind_direction", "wind_card"):
            if name in given:
                return (f"{OPTION[name].flag} and --wind-band exclude each other: the bands give "
                        "the wind")
    return None


def _wind_direction_needs_a_wind(args, given):
    if ("wind_direction" in given and not args.wind.get_in(UNIT_SYSTEMS[args.units].wind)
            and args.monte_carlo is None
            and not args.wind_card):
        return ("--wind-direction does nothing without a wind (--wind, --wind-card or "
                "--monte-carlo)")
    return None


def _step_within_range(args, given):
    length = UNIT_SYSTEMS[args.units].length
    step, farthest = args.step.get_in(length), args.max_range.get_in(length)
    if step > farthest:
        return (f"--step {step:g} is larger than --max-range {farthest:g}"
                f" {_symbol(length)}")
    return None


def _plot_is_png(args, given):
    if args.plot is not None and not args.plot.lower().endswith(".png"):
        return f"--plot expects a .png file name, got {args.plot!r}"
    return None


def _shots_to_fly(args, given):
    if args.monte_carlo is not None and args.monte_carlo < 1:
        return f"--monte-carlo expects a number of shots >= 1, got {args.monte_carlo}"
    return None


RULES = [_needs_another, _one_target, _one_rifle_precision, _no_place_without_coriolis,
         _one_drag, _density_altitude_is_the_air, _one_wind, _wind_direction_needs_a_wind,
         _step_within_range, _plot_is_png, _shots_to_fly]


# A saved load's keys: the option each one stands for, by table.
LOAD_KEYS = {
    None: {"units": "--units"},
    "rifle": {"twist": "--twist", "sight_height": "--sight-height"},
    "load": {"name": "--load-name", "velocity": "--velocity", "drag_model": "--drag-model",
             "drag_file": "--drag-file", "bc": "--bc", "bc_bands": "--bc-band",
             "weight": "--weight", "diameter": "--diameter", "length": "--length",
             "powder_temp": "--powder-temp", "powder_sensitivity": "--powder-sensitivity",
             "chrono_distance": "--chrono-distance"},
    "zero": {"distance": "--zero", "look_angle": "--zero-look-angle",
             "altitude": "--zero-altitude", "temperature": "--zero-temperature",
             "pressure": "--zero-pressure", "humidity": "--zero-humidity",
             "offset": "--zero-offset"},
    "turret": {"click": "--click", "angle_unit": "--angle-unit"},
}


def read_load(path):
    """A saved load (TOML) as the command-line words of its options, for
    the options given after them to override. ValueError names the file
    and what in it is wrong: a key or table it does not know, a value that
    is no number, text or list of them."""
    import tomllib

    try:
        with open(path, "rb") as handle:
            saved = tomllib.load(handle)
    except OSError as error:
        raise ValueError(f"cannot read {path}: {error.strerror or error}") from None
    except tomllib.TOMLDecodeError as error:
        raise ValueError(f"{path} is not TOML: {error}") from None
    words = []
    unknown = [name for name, value in saved.items()
               if name not in LOAD_KEYS[None] and not (name in LOAD_KEYS and
                                                        isinstance(value, dict))]
    if unknown:
        raise ValueError(f"{path}: unknown key or table {', '.join(map(repr, unknown))} (it"
                         f" holds units and the tables {', '.join(k for k in LOAD_KEYS if k)})")
    for table, keys in LOAD_KEYS.items():
        values = saved if table is None else saved.get(table, {})
        for key, value in values.items():
            if table is None and key in LOAD_KEYS:
                continue
            where = key if table is None else f"{table}.{key}"
            if key not in keys:
                raise ValueError(f"{path}: unknown key {where!r} (the [{table}] table takes"
                                 f" {', '.join(keys)})")
            items = value if isinstance(value, list) else [value]
            if not items or not all(isinstance(item, (int, float, str))
                                    and not isinstance(item, bool) for item in items):
                raise ValueError(f"{path}: {where} must be a number or a text (or a list of"
                                 f" them), got {value!r}")
            flag = keys[key]
            if OPTION[flag[2:].replace("-", "_")].add.get("action") == "append":
                for item in items:
                    words += [flag, str(item)]
            else:
                words += [flag, *map(str, items)]
    return words


def _with_saved_load(parser, argv):
    """`argv` after the words of its --load file, if it names one."""
    argv = list(sys.argv[1:] if argv is None else argv)
    path = None
    for i, word in enumerate(argv):
        if word == "--":
            break
        if word == "--load" and i + 1 < len(argv):
            path = argv[i + 1]
        elif word.startswith("--load="):
            path = word.partition("=")[2]
    if path is None:
        return argv
    try:
        return read_load(path) + argv
    except ValueError as error:
        parser.error(f"argument --load: {error}")


def parse_args(argv):
    parser = make_parser()
    args = parser.parse_args(_with_saved_load(parser, argv))
    given = {name for name, value in vars(args).items() if value is not None and value is not False}
    _read_values(parser, args)
    args.wind_band = _read_wind_bands(parser, args)
    args.bc_band = _read_bc_bands(parser, args)
    for rule in RULES:
        problem = rule(args, given)
        if problem is not None:
            parser.error(problem)
    args.bc_given = "bc" in given
    args.drag_table = None
    if args.drag_file is not None:
        try:
            args.drag_table = read_drag_file(args.drag_file)
        except ValueError as error:
            parser.error(f"argument --drag-file: {error}")
    if args.target_distance is None:
        args.target_distance = args.max_range
    args.zero_air_given = any(name in given for name in
                              ("zero_altitude", "zero_temperature", "zero_pressure",
                               "zero_humidity"))
    return args


# ---- The shot ------------------------------------------------------------------------


def units_of(args):
    return UNIT_SYSTEMS[args.units]


def drag_name(args):
    if args.drag_table is None:
        return args.drag_model
    return f"the curve of {os.path.basename(args.drag_file)}"


def load_name(args):
    if args.load_name:
        return args.load_name
    weight = args.weight.get_in(Unit.Grain)
    if args.drag_table is not None:
        return f"{weight:g} gr bullet, {drag_name(args)}"
    if (args.drag_model, args.bc, weight) == ("G7", 0.243, 175.0):
        return SHOT_NAME
    return f"{weight:g} gr bullet, {args.drag_model} BC {args.bc:g}"


def _wind(args, speed):
    if args.wind_band and speed is args.wind:
        # The last band's wind holds beyond its end (Wind's own default).
        *bands, (_, last_speed, last_direction) = args.wind_band
        return ([Wind(band_speed, direction, until_distance=until)
                 for until, band_speed, direction in bands]
                + [Wind(last_speed, last_direction)])
    return [Wind(speed, args.wind_direction)]


def drag_table_of(args, speed_of_sound=None):
    """The drag curve flown: --drag-file's, the standard table, or with
    --bc-band the table scaled in each band to fly as its BC does under --bc
    (Cd times --bc over the band's BC), the bands' velocities at
    `speed_of_sound` (ft/s) turned into Mach numbers."""
    if args.drag_table is not None:
        return args.drag_table
    table = TABLES[args.drag_model]
    if not args.bc_band:
        return table

    def bc_at(mach):
        bc = args.bc
        for velocity, band_bc in args.bc_band:
            if mach * speed_of_sound < velocity._fps:
                bc = band_bc
        return bc

    edges = [velocity._fps / speed_of_sound for velocity, _ in args.bc_band]
    # A band's edge as a step of the curve: a point just above and one just
    # below it (the curve's monotone cubic keeps a step a step).
    machs = sorted({p.Mach for p in table} | {edge * (1.0 + side * BAND_EDGE) for edge in edges
                                              for side in (-1.0, 1.0)})
    low, high = table[0].Mach, table[-1].Mach
    machs = [mach for mach in machs if low <= mach <= high]
    return [(mach, _table_cd(table, mach) * args.bc / bc_at(mach)) for mach in machs]


# Half the width of a BC band's step, relative to its Mach number.
BAND_EDGE = 1e-6


def _table_cd(table, mach):
    """Cd of a standard table at `mach`: its own point, or (at a band edge
    between two points) the straight line between them, which the engine's
    curve through these points follows closely over so short a step."""
    for left, right in zip(table, table[1:]):
        if left.Mach <= mach <= right.Mach:
            if mach == left.Mach:
                return left.CD
            if mach == right.Mach:
                return right.CD
            share = (mach - left.Mach) / (right.Mach - left.Mach)
            return left.CD + share * (right.CD - left.CD)
    raise ValueError(f"Mach {mach:g} is outside the drag table")


def bc_of(args):
    """The BC: --bc, or for a bullet's own drag curve without it its
    sectional density (lb/in², a form factor of 1)."""
    if args.drag_table is not None and not args.bc_given:
        return (args.weight.get_in(Unit.Grain) / 7000.0) / args.diameter.get_in(Unit.Inch) ** 2
    return args.bc


def read_drag_file(path):
    """The drag curve of a CSV file of Mach, Cd rows, as [(Mach, Cd)]: a
    first row that is not numbers is taken as a header; Mach numbers must
    increase, every value be a finite positive number, at least
    MIN_DRAG_POINTS rows. ValueError names the file and the line."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as handle:
            lines = list(csv.reader(handle))
    except (OSError, UnicodeDecodeError) as error:
        raise ValueError(f"cannot read {path}: {getattr(error, 'strerror', None) or error}"
                         ) from None
    points, header_allowed = [], True
    for number, cells in enumerate(lines, start=1):
        cells = [cell.strip() for cell in cells]
        if not any(cells) or cells[0].startswith("#"):
            continue
        if len(cells) < 2:
            raise ValueError(f"{path}, line {number}: expected Mach,Cd, got {','.join(cells)!r}")
        first, header_allowed = header_allowed, False
        try:
            mach, cd = float(cells[0]), float(cells[1])
        except ValueError:
            if first:
                continue  # the header row
            raise ValueError(f"{path}, line {number}: not numbers: {cells[0]!r}, {cells[1]!r}"
                             ) from None
        if not (math.isfinite(mach) and math.isfinite(cd) and mach >= 0.0 and cd > 0.0):
            raise ValueError(f"{path}, line {number}: Mach must be a finite number >= 0 and Cd"
                             f" a finite positive one, got {mach:g}, {cd:g}")
        if points and mach <= points[-1][0]:
            raise ValueError(f"{path}, line {number}: Mach numbers must increase, got {mach:g}"
                             f" after {points[-1][0]:g}")
        points.append((mach, cd))
    if len(points) < MIN_DRAG_POINTS:
        raise ValueError(f"{path}: a drag curve needs at least {MIN_DRAG_POINTS} rows of Mach,Cd,"
                         f" got {len(points)}")
    return points


# Fewer points than this make no curve through the transonic rise.
MIN_DRAG_POINTS = 4


def air_of(args):
    """The shot's air: --altitude with --temperature and --pressure, or with
    --density-altitude the pressure that gives dry air at --temperature (or
    the ICAO one of the density altitude) the ICAO density there."""
    pressure, temperature = args.pressure, args.temperature
    if args.density_altitude is not None:
        standard = Atmo.icao(altitude=args.density_altitude)
        if temperature is None:
            temperature = standard.temperature
        kelvin = temperature.get_in(Unit.Celsius) + 273.15
        pressure = Pressure(standard.pressure.get_in(Unit.hPa) * kelvin
                            / (standard.temperature.get_in(Unit.Celsius) + 273.15), Unit.hPa)
    return pressure, temperature


def build_shot(args, wind_speed=None, velocity=None):
    """The shot of the options (with `wind_speed`, a Velocity, in place of
    --wind's, and `velocity` in place of --velocity)."""
    pressure, temperature = air_of(args)
    atmo = Atmo(
        altitude=args.altitude,
        pressure=pressure,
        temperature=temperature,
        humidity=args.humidity / 100.0,
        powder_temp=args.powder_temp,
    )
    dm = DragModel(bc_of(args), drag_table_of(args, atmo.mach.get_in(Unit.FPS)),
                   weight=args.weight, diameter=args.diameter, length=args.length)
    ammo = Ammo(
        dm,
        args.velocity if velocity is None else velocity,
        powder_temp=Temperature(15.0, Unit.Celsius),
        temp_modifier=args.powder_sensitivity / 100.0,
        use_powder_sensitivity=args.powder_sensitivity > 0.0,
    )
    weapon = Weapon(sight_height=args.sight_height, twist=args.twist)
    speed = args.wind if wind_speed is None else wind_speed
    winds = None
    # A calm wind still gives the Monte Carlo run a wind to vary.
    calm = speed.get_in(units_of(args).wind) == 0.0 and not args.wind_band
    if not calm or (wind_speed is None and args.monte_carlo is not None):
        winds = _wind(args, speed)
    return Shot(
        weapon,
        ammo,
        atmo=atmo,
        winds=winds,
        look_angle=args.look_angle,
        cant_angle=args.cant,
        latitude=args.latitude if coriolis(args) else None,
        azimuth=args.azimuth if coriolis(args) else None,
    )


def coriolis(args):
    """Whether the Earth's rotation is flown: only at a latitude the user gave."""
    return args.latitude is not None and not args.no_coriolis


def speed_at(engine, config, args, velocity, distance):
    """The speed (ft/s) at `distance` of the shot of --velocity `velocity`."""
    rows = engine.trajectory(build_shot(args, velocity=velocity), config, [distance],
                             fields=("speed",))["rows"]
    return rows[0]["speed"]


def bracketed_root(function, low, high, tolerance, most=200):
    """A root of `function` between `low` and `high`, where it changes
    sign, to `tolerance`: bisection, which cannot leave the bracket."""
    at_low = function(low)
    if at_low == 0.0:
        return low
    if (at_low > 0.0) == (function(high) > 0.0):
        raise ValueError("the root is not bracketed")
    for _ in range(most):
        middle = 0.5 * (low + high)
        if high - low <= tolerance:
            return middle
        at_middle = function(middle)
        if at_middle == 0.0:
            return middle
        if (at_middle > 0.0) == (at_low > 0.0):
            low, at_low = middle, at_middle
        else:
            high = middle
    return 0.5 * (low + high)


def solve_muzzle_velocity(engine, config, args):
    """With --chrono-distance: --velocity is the speed measured there; it
    becomes the muzzle velocity (at the reference powder temperature) that
    the shot flies to that speed there. The measured one is kept for the
    header."""
    args.measured_velocity = args.velocity
    if args.chrono_distance is None or args.chrono_distance._feet == 0.0:
        return
    measured, unit = args.velocity._fps, args.velocity.unit
    distance = args.chrono_distance

    def missing(fps):
        return speed_at(engine, config, args, Velocity(fps, Unit.FPS), distance) - measured

    # The bullet only slows: the muzzle velocity is above the measured one,
    # and a few hundred feet of flight take off far less than half of it.
    high = measured * 1.5
    if missing(high) < 0.0:
        raise ValueError(f"no muzzle velocity gives {_shown(args.velocity.value, unit)}"
                         f" at {_shown(distance.value, distance.unit)}")
    fps = bracketed_root(missing, measured, high, 1e-9 * measured)
    args.velocity = Velocity(Velocity(fps, Unit.FPS).get_in(unit), unit)


def _zero_altitude(args):
    return args.zero_altitude if args.zero_altitude is not None else args.altitude


def zero_of(args, shot):
    """Where the rifle was zeroed: level (or --zero-look-angle), upright, in
    the shot's air unless --zero-* options give the zero's own."""
    atmo = None
    if args.zero_air_given:
        humidity = args.zero_humidity if args.zero_humidity is not None else args.humidity
        atmo = Atmo(
            altitude=_zero_altitude(args),
            pressure=args.zero_pressure,
            temperature=args.zero_temperature,
            humidity=humidity / 100.0,
            powder_temp=shot.atmo.powder_temp,
        )
    return trelix_engine.Zero(args.zero, look_angle=args.zero_look_angle, atmo=atmo)


def offset_zero(shot, args):
    """The rifle of a zero that hit --zero-offset away from the point of
    aim: the barrel turned up and right by the angles the offset subtends
    at the zero distance, which the card's corrections there then dial
    back."""
    if args.zero_offset is None:
        return
    up, right = (size._feet for size in args.zero_offset)
    distance = args.zero._feet
    shot.barrel_elevation = Angular(shot.barrel_elevation._rad + math.atan2(up, distance),
                                    Unit.Radian)
    shot.barrel_azimuth = Angular(shot.barrel_azimuth._rad + math.atan2(right, distance),
                                  Unit.Radian)


def raise_above_sight(shot, elevation=None):
    """What the scope dials: the barrel's raise above the line of sight
    (the barrel elevation less the look angle)."""
    elevation = shot.barrel_elevation if elevation is None else elevation
    return Angular(elevation._rad - shot.look_angle._rad, Unit.Radian)


def _typed(value, unit):
    """What was typed for a value shown in `unit`, when it was another unit."""
    if value is None or value.unit is unit:
        return ""
    return f" (given as {_shown(value.value, value.unit)})"


def _air(atmo, humidity, u, altitude=None, temperature=None, pressure=None):
    """The air of `atmo`, with what was typed for the values given."""
    return (f"{atmo.altitude.get_in(u.altitude):g} {u.symbol(u.altitude)}"
            f"{_typed(altitude, u.altitude)},"
            f" {atmo.temperature.get_in(Unit.Celsius):.1f} °C{_typed(temperature, Unit.Celsius)},"
            f" {atmo.pressure.get_in(Unit.hPa):.2f} hPa{_typed(pressure, Unit.hPa)},"
            f" humidity {humidity:g} %")


def _degrees(angle):
    return angle.get_in(Unit.Degree)


def describe(args, shot, result, zero):
    u = units_of(args)
    dm = shot.ammo.dm
    mv = Velocity(result["muzzle_velocity"], Unit.FPS).get_in(u.speed)
    velocity = args.velocity.get_in(u.speed)
    twist = args.twist.get_in(Unit.Inch)
    hand = "right-hand" if twist > 0 else "left-hand" if twist < 0 else "unknown"
    raise_ = raise_above_sight(shot, result["barrel_elevation"])
    standard = (args.temperature is None and args.pressure is None and args.humidity == 0.0
                and args.density_altitude is None)
    zero_look = _degrees(args.zero_look_angle)
    where = ("level" if not zero_look else
             f"at a {zero_look:g}° look angle{_typed(args.zero_look_angle, Unit.Degree)}")
    if zero.atmo is None:
        air = "in the shot's atmosphere"
    else:
        humidity = args.zero_humidity if args.zero_humidity is not None else args.humidity
        air = "at " + _air(zero.atmo, humidity, u, _zero_altitude(args), args.zero_temperature,
                           args.zero_pressure)
    speed = u.symbol(u.speed)
    reference = abs(mv - velocity) > 0.05
    lines = [
        load_name(args) + (f" (saved in {args.load})" if args.load else ""),
        f"  bullet {dm.weight.get_in(Unit.Grain):g} gr{_typed(args.weight, Unit.Grain)},"
        f" {args.diameter.get_in(Unit.Inch):g} in{_typed(args.diameter, Unit.Inch)} x"
        f" {args.length.get_in(Unit.Inch):g} in{_typed(args.length, Unit.Inch)},"
        f" {drag_text(args, dm)}",
        f"  muzzle velocity {mv:.{0 if u.speed is Unit.FPS else 1}f} {speed}"
        f"{'' if reference else _typed(args.velocity, u.speed)} at"
        f" {args.powder_temp.get_in(Unit.Celsius):g} °C{_typed(args.powder_temp, Unit.Celsius)}"
        " powder temperature"
        + (f" ({velocity:g} {speed}{_typed(args.velocity, u.speed)} at 15 °C)"
           if reference else ""),
        f"  twist 1:{abs(twist):g} in{_typed(args.twist, Unit.Inch)} ({hand}), sight height"
        f" {args.sight_height.get_in(u.small):g} {u.symbol(u.small)}"
        f"{_typed(args.sight_height, u.small)}, gyroscopic stability"
        f" {result['stability_coefficient']:.2f}",
        f"  zero {args.zero.get_in(u.length):g} {u.symbol(u.length)}{_typed(args.zero, u.length)},"
        f" made {where}, {air}{zero_offset_text(args)}: barrel raised"
        f" {raise_.get_in(Unit.MOA):.2f} MOA ({raise_.get_in(Unit.MRad):.3f} mrad) above the"
        " line of sight",
        f"  atmosphere{' ICAO standard' if standard else ''}:"
        f" {_air(shot.atmo, args.humidity, u, args.altitude, args.temperature, args.pressure)}"
        + density_altitude_text(args),
    ]
    if args.chrono_distance is not None and args.chrono_distance._feet > 0.0:
        measured = args.measured_velocity
        lines.insert(3, f"  muzzle velocity solved from {_shown(measured.get_in(u.speed), u.speed)}"
                        f"{_typed(measured, u.speed)} measured"
                        f" {_shown(args.chrono_distance.get_in(u.altitude), u.altitude)}"
                        f"{_typed(args.chrono_distance, u.altitude)} from the muzzle")
    if args.wind_band:
        lines.append("  wind " + wind_bands_text(args))
    elif args.wind.get_in(u.wind) > 0.0:
        lines.append(f"  wind {args.wind.get_in(u.wind):g} {u.symbol(u.wind)}"
                     f"{_typed(args.wind, u.wind)} from {wind_side(_degrees(args.wind_direction))}"
                     f"{_typed(args.wind_direction, Unit.Degree)}")
    else:
        lines.append("  no wind")
    if args.no_coriolis:
        lines.append("  Earth's rotation ignored")
    elif not coriolis(args):
        lines.append("  Earth's rotation ignored (--latitude and --azimuth include it)")
    else:
        latitude = _degrees(args.latitude)
        hemisphere = "N" if latitude >= 0 else "S"
        lines.append(f"  latitude {abs(latitude):g}° {hemisphere}"
                     f"{_typed(args.latitude, Unit.Degree)}, firing at azimuth"
                     f" {_degrees(args.azimuth):g}°{_typed(args.azimuth, Unit.Degree)}")
    look, cant = _degrees(args.look_angle), _degrees(args.cant)
    if look or cant:
        lines.append(f"  look angle {look:g}°{_typed(args.look_angle, Unit.Degree)},"
                     f" cant {cant:g}°{_typed(args.cant, Unit.Degree)}")
    if look:
        lines.append("  rows by " + ("line-of-sight distance (as a rangefinder reads it)"
                                     if args.rows_by == "los" else "horizontal distance"))
    click = ""
    if args.click:
        click = f"; clicks of {args.click[0]:g} {ANGLE_LABELS[args.click[1]]}"
    lines.append(f"  corrections to dial in {ANGLE_LABELS[args.angle_unit]}{click}: U up,"
                 f" D down, L left, R right; Path + above the line of sight, Windage + right")
    return "\n".join(lines)


def drag_text(args, dm):
    if args.drag_table is None and args.bc_band:
        speed = units_of(args).speed
        bands = ", ".join(f"{bc:g} below {_shown(velocity.get_in(speed), speed)}"
                          f"{_typed(velocity, speed)}" for velocity, bc in args.bc_band)
        return (f"{args.drag_model} BC {dm.BC:g}, {bands} (as a drag curve at the shot's"
                " speed of sound)")
    if args.drag_table is None:
        return f"{args.drag_model} BC {dm.BC:g}"
    machs = [mach for mach, _ in args.drag_table]
    bc = "" if args.bc_given else " (its sectional density)"
    return (f"drag curve of {args.drag_file} ({len(machs)} points, Mach {machs[0]:g} to"
            f" {machs[-1]:g}), BC {dm.BC:.4g}{bc}")


def density_altitude_text(args):
    if args.density_altitude is None:
        return ""
    u = units_of(args)
    return (f" (density altitude {args.density_altitude.get_in(u.altitude):g}"
            f" {u.symbol(u.altitude)}{_typed(args.density_altitude, u.altitude)}, dry air)")


def zero_offset_text(args):
    if args.zero_offset is None:
        return ""
    u = units_of(args)
    up, right = (size.get_in(u.small) for size in args.zero_offset)
    return (f", hitting {abs(up):g} {u.symbol(u.small)} {'high' if up >= 0 else 'low'} and"
            f" {abs(right):g} {u.symbol(u.small)} {'right' if right >= 0 else 'left'}"
            " of the aim")


def wind_bands_text(args):
    """The --wind-band winds as the header says them."""
    u = units_of(args)
    parts, start = [], 0.0
    for i, (until, speed, direction) in enumerate(args.wind_band):
        end = until.get_in(u.length)
        where = (f"beyond {start:g} {u.symbol(u.length)}" if i == len(args.wind_band) - 1 and i
                 else f"{start:g} to {end:g} {u.symbol(u.length)}")
        if i == len(args.wind_band) - 1 and i == 0:
            where = "all the way"
        parts.append(f"{speed.get_in(u.wind):g} {u.symbol(u.wind)}{_typed(speed, u.wind)} from"
                     f" {wind_side(_degrees(direction))}{_typed(direction, Unit.Degree)} {where}")
        start = end
    return "; ".join(parts)


def wind_side(degrees):
    named = {0: "behind (tail wind)", 90: "the left (full value)", 180: "ahead (head wind)",
             270: "the right (full value)"}
    key = round(degrees % 360.0, 6)
    return named.get(key, f"{key:g}° (0 tail, 90 left, 180 head, 270 right)")


# ---- Point-blank range ------------------------------------------------------------------


def _inside(distances, path, half):
    """(first, last) distance where `path` stays within ±half from where
    it first comes up into it, or None if it never does."""
    # The best zero's top is half the target to the root finder's last bit.
    half *= 1.0 + 1e-6
    start = next((i for i, height in enumerate(path) if height >= -half), None)
    if start is None or path[start] > half:
        return None
    end = start
    while end + 1 < len(path) and -half <= path[end + 1] <= half:
        end += 1
    return distances[start], distances[end]


def point_blank(engine, config, args, shot):
    """The point-blank range for a --point-blank target: the distances
    (in the card's length, every unit of it) where the path stays within
    half the target above and below the line of sight, with the card's zero
    and with the zero that reaches farthest (the path's top at half the
    target). Returns {"zeroed": (span, top, at), "best": (span, top, at,
    zero distance, raise)} with lengths in the card's units."""
    u = units_of(args)
    half = args.point_blank.get_in(u.small) / 2.0
    farthest = max(args.max_range.get_in(u.length), 1000.0)
    distances = [float(d) for d in range(int(farthest) + 1)]

    def path(elevation):
        flown = copy.copy(shot)
        flown.barrel_elevation = elevation
        rows = flight(engine, flown, config, args, distances)["rows"]
        return [row["drop"].get_in(u.small) for row in rows]

    def described(heights):
        top = max(range(len(heights)), key=heights.__getitem__)
        return _inside(distances, heights, half), heights[top], distances[top]

    look = shot.look_angle._rad

    def top_above_half(raise_):
        return max(path(Angular(look + raise_, Unit.Radian))) - half

    best_raise = bracketed_root(top_above_half, 0.0, 0.05, 1e-12)
    best = path(Angular(look + best_raise, Unit.Radian))
    top = max(range(len(best)), key=best.__getitem__)
    zero = next((distances[i] for i in range(top, len(best)) if best[i] <= 0.0), None)
    return {"zeroed": described(path(shot.barrel_elevation)),
            "best": (*described(best), zero, Angular(best_raise, Unit.Radian))}


def describe_point_blank(args, found):
    u = units_of(args)
    length, small = u.symbol(u.length), u.symbol(u.small)
    size = args.point_blank.get_in(u.small)

    def span(inside):
        if inside is None:
            return "nowhere"
        return f"{inside[0]:g} to {inside[1]:g} {length}"

    zeroed, top, at = found["zeroed"]
    best, best_top, best_at, zero, raise_ = found["best"]
    lines = [f"Point-blank range for a {size:g} {small}{_typed(args.point_blank, u.small)} target"
             f" (the path within ±{size / 2:g} {small} of the line of sight):",
             f"  with the {args.zero.get_in(u.length):g} {length} zero: {span(zeroed)}"
             f" (path highest {top:+.2f} {small} at {at:g} {length})",
             f"  with the best zero, {zero:g} {length}: {span(best)} (path highest"
             f" {best_top:+.2f} {small} at {best_at:g} {length}; barrel raised"
             f" {raise_.get_in(Unit.MOA):.2f} MOA above the line of sight)"]
    return "\n".join(lines)


# ---- Warnings ------------------------------------------------------------------------

# The drag of the transonic band (Mach 1.2 down to 1) changes fastest with
# speed and is the least certain of a drag curve; below Mach 1 the bullet's
# flight is another regime again.
TRANSONIC_MACH = 1.2
SUBSONIC_MACH = 1.0
# Gyroscopic stability below which a bullet may fly with a larger yaw (a
# lower BC than its maker's) or tumble below 1: the usual 1.3-1.5 band.
STABLE_ENOUGH = 1.4


def regime(mach):
    """The row marker of a speed: '' supersonic, 'transonic' or 'subsonic'."""
    if mach < SUBSONIC_MACH:
        return "subsonic"
    if mach < TRANSONIC_MACH:
        return "transonic"
    return ""


def flight_warnings(args, result):
    """What the card's numbers need said: a bullet that turns transonic or
    subsonic before the card's last row, a stability below STABLE_ENOUGH."""
    u = units_of(args)
    warnings = []
    rows = result["rows"]
    key = ("los_distance" if _degrees(args.look_angle) and args.rows_by == "los"
           else "distance")
    for mach, name in ((TRANSONIC_MACH, "transonic"), (SUBSONIC_MACH, "subsonic")):
        if rows[0]["mach"] < mach:
            continue  # from the muzzle on: the card's markers say it
        crossed = next((i for i, row in enumerate(rows) if row["mach"] < mach), None)
        if crossed is not None:
            before = rows[crossed - 1][key].get_in(u.length)
            at = rows[crossed][key].get_in(u.length)
            warnings.append(
                f"the bullet goes {name} (below Mach {mach:g}) between {before:g} and {at:g}"
                f" {u.symbol(u.length)}, within the card: the rows marked {name} rest on the"
                " least certain part of the drag curve")
    stability = result["stability_coefficient"]
    if 0.0 < stability < STABLE_ENOUGH:
        state = ("unstable: it may tumble" if stability < 1.0
                 else "marginal: it may fly with more yaw and a lower BC than its maker's")
        warnings.append(
            f"gyroscopic stability {stability:.2f} is below {STABLE_ENOUGH:g}: the bullet is"
            f" {state}; a faster twist (--twist) or a shorter bullet (--length) raises it")
    return warnings


# ---- The dope card -------------------------------------------------------------------


def _fixed(value, width, decimals):
    # Rounded before formatting so that a tiny negative number prints as 0.
    return f"{round(value, decimals) + 0.0:{width}.{decimals}f}"


def correction(angle, unit, up, down):
    """A correction as a shooter dials it: (direction, size in `unit`),
    the direction '' when it rounds to nothing."""
    size = angle.get_in(unit)
    if round(size, 2) == 0.0:
        return "", 0.0
    return (up if size > 0 else down), abs(size)


def clicks(angle, args):
    value, unit = args.click
    return round(abs(angle.get_in(ANGLE_UNITS[unit])) / value)


def _negated(angle):
    return Angular(-angle._rad, Unit.Radian)


# The row fields the table, the dope card and the wind card print (the
# engine builds no others).
TABLE_FIELDS = ("distance", "los_distance", "drop", "drop_angle", "windage", "windage_angle",
                "spin_drift", "speed", "mach", "energy", "time")


def columns(args):
    """The table's columns: (title, unit, width, text of a row's value)."""
    u = units_of(args)
    angle = ANGLE_UNITS[args.angle_unit]
    label = ANGLE_LABELS[args.angle_unit]
    if not _degrees(args.look_angle):
        range_title, range_key = "Range", "distance"
    elif args.rows_by == "los":
        range_title, range_key = "LOS", "los_distance"
    else:
        range_title, range_key = "Horiz", "distance"

    def number(get, width, decimals):
        return lambda r, w=width: _fixed(get(r), w, decimals)

    def elevation(r):  # dialled up when the bullet falls below the line
        return correction(_negated(r["drop_angle"]), angle, "U", "D")

    def windage(r):  # dialled left when the bullet drifts right
        return correction(_negated(r["windage_angle"]), angle, "R", "L")

    cols = [
        (range_title, u.symbol(u.length), 6, number(lambda r: r[range_key].get_in(u.length), 6, 0)),
        ("Path", u.symbol(u.small), 8, number(lambda r: r["drop"].get_in(u.small), 8, 2)),
        ("Elev", "U/D", 4, lambda r: f"{elevation(r)[0]:>4}"),
        ("Elev", label, 6, lambda r: _fixed(elevation(r)[1], 6, 2)),
    ]
    if args.click:
        cols.append(("Elev", "clicks", 6, lambda r: f"{clicks(r['drop_angle'], args):6d}"))
    cols += [
        ("Windage", u.symbol(u.small), 8, number(lambda r: r["windage"].get_in(u.small), 8, 2)),
        ("Wind", "L/R", 4, lambda r: f"{windage(r)[0]:>4}"),
        ("Wind", label, 6, lambda r: _fixed(windage(r)[1], 6, 2)),
    ]
    if args.click:
        cols.append(("Wind", "clicks", 6, lambda r: f"{clicks(r['windage_angle'], args):6d}"))
    cols += [
        ("Spin", u.symbol(u.small), 5, number(lambda r: r["spin_drift"].get_in(u.small), 5, 1)),
        ("Velocity", u.symbol(u.speed), 8,
         number(lambda r: Velocity(r["speed"], Unit.FPS).get_in(u.speed), 8, 0)),
        ("Mach", "", 5, number(lambda r: r["mach"], 5, 2)),
        ("Energy", u.energy, 6, number(lambda r: r["energy"] * u.energy_factor, 6, 0)),
        ("Time", "s", 6, number(lambda r: r["time"], 6, 3)),
    ]
    return cols


def table(rows, args):
    cols = columns(args)
    header = (" ".join(f"{title:>{width}}" for title, _, width, _ in cols) + "\n"
              + " ".join(f"{unit:>{width}}" for _, unit, width, _ in cols))
    lines = [header, "-" * len(header.splitlines()[0])]
    for row in rows:
        marker = regime(row["mach"])
        lines.append(" ".join(text(row) for _, _, _, text in cols)
                     + (f" {marker}" if marker else ""))
    return "\n".join(lines)


def write_csv(path, rows, args):
    """The table as a dope card: a header row "Title (unit)" with the load's
    name first, then the table's values."""
    cols = columns(args)
    name = load_name(args)
    with _output_file(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["Load"] + [f"{title} ({unit})" if unit else title
                                    for title, unit, _, _ in cols])
        for row in rows:
            writer.writerow([name] + [text(row).strip() for _, _, _, text in cols])


def flight(engine, shot, config, args, distances):
    """Rows at `distances` (in the unit system's length) as the table keys them."""
    u = units_of(args)
    at = [Distance(d, u.length) for d in distances]
    key = "los_distance" if _degrees(args.look_angle) and args.rows_by == "los" else "position.x"
    return engine.trajectory(shot, config, at, key=key, fields=TABLE_FIELDS)


def wind_card(engine, config, args, elevation, distances):
    """Windage holds (direction, size in the angle unit, clicks) at each
    distance for each --wind-card speed."""
    card = []
    for speed in args.wind_card:
        shot = build_shot(args, wind_speed=speed)
        shot.barrel_elevation = elevation
        rows = flight(engine, shot, config, args, distances)["rows"]
        card.append([(*correction(_negated(r["windage_angle"]), ANGLE_UNITS[args.angle_unit],
                                  "R", "L"),
                      clicks(r["windage_angle"], args) if args.click else None) for r in rows])
    return card


def describe_wind_card(args, card, distances):
    u = units_of(args)
    label = ANGLE_LABELS[args.angle_unit]
    width = 13 if args.click else 8
    speeds = [_shown(s.value, s.unit) for s in args.wind_card]
    earth = " and the Earth's rotation" if coriolis(args) else ""
    lines = [f"Wind card: holds in {label}{' (clicks)' if args.click else ''} for a wind from"
             f" {wind_side(_degrees(args.wind_direction))}, spin drift{earth} included",
             f"{'Range':>6} " + " ".join(f"{s:>{width}}" for s in speeds),
             f"{u.symbol(u.length):>6}",
             "-" * (7 + (width + 1) * len(speeds))]
    for i, distance in enumerate(distances):
        cells = []
        for column in card:
            side, size, count = column[i]
            cell = f"{side:>1} {size:.2f}" + (f" ({count})" if count is not None else "")
            cells.append(f"{cell:>{width}}")
        lines.append(f"{distance:6.0f} " + " ".join(cells))
    return "\n".join(lines)


@contextlib.contextmanager
def monte_carlo_call(args):
    """The Monte Carlo call of the run: the engine's, or with --dask the
    cluster runner's on one client for all the run's distances."""
    if args.dask is None:
        yield None
        return
    try:
        from trelix_engine import cluster
    except ImportError:
        raise SystemExit(f"{PROG}: error: --dask needs Dask (pip install "
                         "'trelix-engine[dask]')") from None
    with cluster.connect(None if args.dask == "local" else args.dask) as client:
        yield functools.partial(cluster.monte_carlo, client=client)


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        raise SystemExit(f"{PROG}: error: --plot needs matplotlib (pip install "
                         "'trelix-engine[plot]')") from None
    matplotlib.use("Agg")
    from matplotlib import patches, pyplot

    return pyplot, patches


def _save(figure, path, pyplot):
    figure.tight_layout()
    try:
        with _output_file(path, "wb") as handle:
            figure.savefig(handle, format="png", dpi=110)
    finally:
        pyplot.close(figure)


def plot(path, engine, shot, config, args):
    pyplot, _ = _pyplot()
    u = units_of(args)

    count = 200
    farthest = args.max_range.get_in(u.length)
    ranges = [Distance(farthest * i / count, u.length) for i in range(count + 1)]
    rows = engine.trajectory(shot, config, ranges)["rows"]
    lengths = [row["distance"].get_in(u.length) for row in rows]
    small = u.symbol(u.small)
    figure, (upper, lower) = pyplot.subplots(2, 1, sharex=True, figsize=(8, 6.5))
    upper.plot(lengths, [row["drop"].get_in(u.small) for row in rows], color="tab:blue")
    upper.axhline(0.0, color="grey", linewidth=0.8)
    upper.set_ylabel(f"path ({small}, + above the line of sight)")
    upper.set_title(f"{load_name(args)}: zero {args.zero.get_in(u.length):g}"
                    f" {u.symbol(u.length)}, wind {args.wind.get_in(u.wind):g} {u.symbol(u.wind)}")
    lower.plot(lengths, [row["windage"].get_in(u.small) for row in rows], color="tab:red",
               label="windage (spin drift included)")
    lower.plot(lengths, [row["spin_drift"].get_in(u.small) for row in rows], color="tab:orange",
               linestyle="--", label="spin drift")
    lower.axhline(0.0, color="grey", linewidth=0.8)
    lower.set_ylabel(f"windage ({small}, + right)")
    lower.set_xlabel(f"range ({u.symbol(u.length)})")
    lower.legend(loc="upper left")
    for axes in (upper, lower):
        axes.grid(True, alpha=0.3)
    _save(figure, path, pyplot)


# ---- Hit probability ----------------------------------------------------------------


class ProgressBar:
    """Progress of a long run on standard error, shown once it has taken
    more than a second."""

    def __init__(self, total, stream=None, delay=1.0):
        self.total = total
        self.stream = stream if stream is not None else sys.stderr
        self.delay = delay
        self.start = time.monotonic()
        self.shown = False

    def __call__(self, done):
        elapsed = time.monotonic() - self.start
        if not self.shown and elapsed < self.delay:
            return
        self.shown = True
        width = 30
        filled = width * done // self.total
        rate = done / elapsed if elapsed > 0 else 0.0
        # The time left at the rate so far; unknown (--:--) before a shot is done.
        left = round((self.total - done) / rate) if rate > 0 else None
        eta = "--:--" if left is None else f"{left // 60:02d}:{left % 60:02d}"
        if left is not None and left >= 3600:
            eta = f"{left // 3600}:{left // 60 % 60:02d}:{left % 60:02d}"
        self.stream.write(f"\r  [{'#' * filled}{'.' * (width - filled)}] {done}/{self.total}"
                          f" shots, {rate:,.0f}/s, ETA {eta}  ")
        self.stream.flush()

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def rifle_spread(args):
    """The rifle's angular spread (one sd) from --sd-rifle or --rifle-group."""
    if args.rifle_group is not None:
        return trelix_engine.group_spread(args.rifle_group, args.group_shots)
    return args.sd_rifle


def spreads(args):
    angle = ANGLE_UNITS[args.angle_unit]
    chosen = {
        "muzzle_velocity": args.sd_velocity,
        "bc": args.sd_bc,
        "wind_speed": args.sd_wind,
        "wind_direction": args.sd_wind_direction,
        "range": args.sd_range,
    }
    # The rifle and the shooter only when given: the engine's spreads of
    # before are the same without them.
    rifle = rifle_spread(args)
    if rifle._rad > 0.0:
        chosen["rifle"] = rifle
    if args.sd_aim_vertical.get_in(angle) > 0.0:
        chosen["aim_vertical"] = args.sd_aim_vertical
    if args.sd_aim_horizontal.get_in(angle) > 0.0:
        chosen["aim_horizontal"] = args.sd_aim_horizontal
    return chosen


def target_size(args):
    if args.target_rect:
        return tuple(args.target_rect)
    return args.target


def target_text(args):
    small = units_of(args).small
    if args.target_rect:
        width, height = args.target_rect
        return (f"{width.get_in(small):g}{_typed(width, small)} x {height.get_in(small):g}"
                f"{_typed(height, small)} {_symbol(small)} rectangle")
    return f"{_shown(args.target.get_in(small), small)}{_typed(args.target, small)} circle"


def hit_probability(engine, shot, config, args, monte_carlo=None):
    """Dials the elevation for the target, holds off for the nominal wind
    and drift, and flies --monte-carlo shots at it (with `monte_carlo`, the
    engine's by default). Returns the result, the hold (windage, height) in
    the small unit and the elevation dialled up from the zero the shot holds
    on entry."""
    u = units_of(args)
    distance = args.target_distance
    zero_raise = raise_above_sight(shot)
    bar = ProgressBar(args.monte_carlo)
    try:
        (result,) = engine.hit_probability_over_range(
            shot, config, [distance], args.monte_carlo, spreads(args), args.seed,
            target_size(args), progress=bar, monte_carlo=monte_carlo)
    finally:
        bar.close()
    dial = Angular(raise_above_sight(shot, result["barrel_elevation"])._rad - zero_raise._rad,
                   Unit.Radian)
    hold = result["hold"]
    return result, (hold[0].get_in(u.small), hold[1].get_in(u.small)), dial


def spread_text(args):
    u = units_of(args)
    angle = ANGLE_UNITS[args.angle_unit]
    label = ANGLE_LABELS[args.angle_unit]

    def shown(value, unit):
        return _shown(value.get_in(unit), unit) + _typed(value, unit)

    text = (f"  spreads (1 sd): muzzle velocity {shown(args.sd_velocity, u.speed)},"
            f" BC {args.sd_bc:g}, wind {shown(args.sd_wind, u.wind)} and"
            f" {shown(args.sd_wind_direction, Unit.Degree)},"
            f" range {shown(args.sd_range, u.length)}")
    rifle = rifle_spread(args).get_in(angle)
    text += f"\n  rifle {rifle:.3g} {label}"
    if args.rifle_group is not None:
        factor = trelix_engine.EXTREME_SPREAD_FACTOR[args.group_shots]
        group = _shown(args.rifle_group.value, args.rifle_group.unit)
        text += f" (a {group} group of {args.group_shots} shots / {factor:g})"
    text += (f", aim {shown(args.sd_aim_vertical, angle)} vertical and"
             f" {shown(args.sd_aim_horizontal, angle)} horizontal")
    # A bare angular spread is read in the card's unit: said, not left to be
    # taken for another.
    bare = [option.flag for option in OPTIONS
            if option.unit == "angle" and option.dest in args.bare]
    if bare:
        text += (f"\n  ({', '.join(bare)} given without a unit: read in --angle-unit, {label};"
                 " a value with its own unit, like 0.75moa, is read in it)")
    return text


def describe_hits(args, result, hold, dial):
    u = units_of(args)
    small = u.symbol(u.small)
    mean, spread = result["mean"], result["spread"]
    low, high = result["confidence_interval"]
    label = ANGLE_LABELS[args.angle_unit]
    angle = ANGLE_UNITS[args.angle_unit]
    distance = args.target_distance
    at = (f"{_shown(distance.get_in(u.length), u.length)}{_typed(distance, u.length)}")

    def subtends(size):
        return math.atan2(Distance(size, u.small)._feet, distance._feet)

    def offset(size):
        return f"{size:+.2f} {small} ({Angular(subtends(size), Unit.Radian).get_in(angle):+.2f} {label})"

    held = Angular(subtends(abs(hold[0])), Unit.Radian).get_in(angle)
    lines = [
        f"Hit probability: {result['n']} shots at {at}"
        f" on a {target_text(args)} (seed {result['seed']})",
        spread_text(args),
        f"  elevation dialled for {at}:"
        f" {'U' if dial._rad >= 0 else 'D'} {abs(dial.get_in(angle)):.2f} {label}"
        f" ({abs(dial.get_in(Unit.MOA)):.2f} MOA) from the {args.zero.get_in(u.length):g} {u.symbol(u.length)}"
        f" zero; held {'L' if hold[0] > 0 else 'R'} {held:.2f} {label}"
        f" ({abs(hold[0]):.2f} {small}) for the nominal wind and drift",
        f"  mean impact from the centre: windage"
        f" {offset(mean['windage'].get_in(u.small) - hold[0])},"
        f" height {offset(mean['height'].get_in(u.small) - hold[1])}",
        f"  spread (1 sd): windage {spread['windage'].get_in(u.small):.2f} {small},"
        f" height {spread['height'].get_in(u.small):.2f} {small}",
        f"  hit probability {100.0 * result['hit_probability']:.1f} %"
        f" (95 % confidence {100.0 * low:.1f}-{100.0 * high:.1f} %)",
    ]
    if result["failures"]:
        lines.append(f"  {result['failures']} shots could not reach the target (counted as misses)")
    return "\n".join(lines)


def hit_table(engine, shot, config, args, distances, monte_carlo=None):
    """The hit probability at each of `distances` (> 0), each dialled and held for."""
    u = units_of(args)
    bar = ProgressBar(args.monte_carlo * len(distances))
    try:
        return engine.hit_probability_over_range(
            shot, config, [Distance(d, u.length) for d in distances], args.monte_carlo,
            spreads(args), args.seed, target_size(args), progress=bar, monte_carlo=monte_carlo)
    finally:
        bar.close()


def describe_hit_table(args, results, distances):
    u = units_of(args)
    lines = [f"Hit probability over range: {args.monte_carlo} shots at each distance on a"
             f" {target_text(args)}, each dialled and held for its distance (seed {args.seed})",
             spread_text(args),
             f"{'Range':>6} {'Hit':>6} {'95 % confidence':>16} {'Misses':>7}",
             f"{u.symbol(u.length):>6} {'%':>6} {'%':>16} {'short':>7}",
             "-" * 38]
    for distance, result in zip(distances, results):
        low, high = result["confidence_interval"]
        lines.append(f"{distance:6.0f} {100.0 * result['hit_probability']:6.1f}"
                     f" {f'{100.0 * low:.1f}-{100.0 * high:.1f}':>16} {result['failures']:7d}")
    return "\n".join(lines)


def plot_hit_table(path, args, results, distances):
    pyplot, _ = _pyplot()
    u = units_of(args)
    figure, axes = pyplot.subplots(figsize=(8, 5))
    hit = [100.0 * r["hit_probability"] for r in results]
    low = [100.0 * r["confidence_interval"][0] for r in results]
    high = [100.0 * r["confidence_interval"][1] for r in results]
    axes.fill_between(distances, low, high, color="tab:blue", alpha=0.2,
                      label="95 % confidence")
    axes.plot(distances, hit, marker="o", color="tab:blue", label="hit probability")
    axes.set_ylim(0.0, 100.0)
    axes.set_xlabel(f"range ({u.symbol(u.length)})")
    axes.set_ylabel("hit probability (%)")
    axes.set_title(f"{load_name(args)}: {target_text(args)}, {args.monte_carlo} shots per"
                   " distance")
    axes.grid(True, alpha=0.3)
    axes.legend(loc="lower left")
    _save(figure, path, pyplot)


def ellipse(mean, covariance, probability):
    """Width, height and angle (degrees) of the ellipse of a normal
    distribution that holds `probability` of it."""
    import numpy

    values, vectors = numpy.linalg.eigh(numpy.asarray(covariance))
    scale = math.sqrt(-2.0 * math.log(1.0 - probability))
    width, height = (2.0 * scale * math.sqrt(max(v, 0.0)) for v in values)
    angle = math.degrees(math.atan2(vectors[1, 0], vectors[0, 0]))
    return width, height, angle


def plot_hits(path, args, result, hold):
    pyplot, patches = _pyplot()
    import numpy

    u = units_of(args)
    small = u.symbol(u.small)
    per_inch = Distance(1.0, Unit.Inch).get_in(u.small)
    x = numpy.asarray(result["windage_in"]) * per_inch - hold[0]
    y = numpy.asarray(result["height_in"]) * per_inch - hold[1]
    figure, axes = pyplot.subplots(figsize=(7, 7))
    shown = slice(None, 20000)  # enough points to see the spread
    axes.scatter(x[shown], y[shown], s=2, alpha=0.3, color="tab:blue", label="impacts")
    if args.target_rect:
        w, h = (size.get_in(u.small) for size in args.target_rect)
        axes.add_patch(patches.Rectangle((-w / 2, -h / 2), w, h, fill=False, color="black",
                                         linewidth=1.5, label="target"))
    else:
        axes.add_patch(patches.Circle((0, 0), args.target.get_in(u.small) / 2, fill=False, color="black",
                                      linewidth=1.5, label="target"))
    centre = (numpy.nanmean(x), numpy.nanmean(y))
    covariance = numpy.asarray(result["covariance_in2"]) * per_inch**2
    for probability, colour in ((0.5, "tab:orange"), (0.9, "tab:red")):
        width, height, angle = ellipse(centre, covariance, probability)
        axes.add_patch(patches.Ellipse(centre, width, height, angle=angle, fill=False,
                                       color=colour, linewidth=1.5,
                                       label=f"{probability:.0%} ellipse"))
    axes.set_aspect("equal")
    axes.autoscale()
    axes.set_xlabel(f"windage from the target centre ({small}, + right)")
    axes.set_ylabel(f"height from the target centre ({small}, + up)")
    axes.set_title(f"{load_name(args)}: {result['n']} shots at"
                   f" {args.target_distance.get_in(u.length):g}"
                   f" {u.symbol(u.length)}, hit probability"
                   f" {100.0 * result['hit_probability']:.1f} %")
    axes.grid(True, alpha=0.3)
    axes.legend(loc="upper right")
    _save(figure, path, pyplot)


# ---- Main ----------------------------------------------------------------------------


def main(argv: Sequence[str] | None = None) -> int:
    """The trelix command; returns its exit status (2 for a bad option, 1 for a
    shot that cannot be computed or output that cannot be written, 130 after
    Ctrl-C, 141 when the reader of the output went away)."""
    if sys.stdout is None:
        # Started with standard output closed (trelix >&-): Python gives no
        # stream, and print() would drop the card without a word.
        print(f"{PROG}: error: cannot write to standard output: it is closed", file=sys.stderr)
        return 1
    try:
        try:
            return _run(argv)
        finally:
            # Here, not at exit, where Python only reports a failed flush.
            _flush_output()
    except _OutputFailed as failed:
        (error,) = failed.args
        _silence_output()
        if isinstance(error, BrokenPipeError):
            # The reader went away (trelix | head): stop quietly, 141 as
            # after SIGPIPE.
            return 141
        print(f"{PROG}: error: cannot write to standard output: {error.strerror or error}",
              file=sys.stderr)
        return 1


def _run(argv):
    """The command's work: the card, then what the options add to it."""
    args = parse_args(argv)
    engine = trelix_engine
    config = Config()
    try:
        solve_muzzle_velocity(engine, config, args)
        shot = build_shot(args)
        zero = zero_of(args, shot)
        shot.barrel_elevation = engine.elevation_for_zero(shot, config, zero)
        offset_zero(shot, args)
        # Every call from here flies the zeroed shot as read once.
        prepared = engine.prepare(shot, config)
        length = units_of(args).length
        step = args.step.get_in(length)
        count = int(math.floor(args.max_range.get_in(length) / step + 1e-9))
        distances = [i * step for i in range(count + 1)]
        result = flight(engine, prepared, None, args, distances)
        _say(describe(args, shot, result, zero))
        _say()
        _say(table(result["rows"], args))
        warnings = flight_warnings(args, result)
        if warnings:
            # On the card, not on standard error: a card kept or printed
            # keeps what its rows need said.
            _say()
            _say("\n".join(f"warning: {warning}" for warning in warnings))
        if args.point_blank is not None:
            _say()
            _say(describe_point_blank(args, point_blank(engine, config, args, shot)))
        if args.wind_card:
            card = wind_card(engine, config, args, shot.barrel_elevation, distances)
            _say()
            _say(describe_wind_card(args, card, distances))
        if args.csv is not None:
            write_csv(args.csv, result["rows"], args)
            _say(f"\ncsv written to {args.csv}")
        if args.monte_carlo is not None and args.hit_table:
            far = [d for d in distances if d > 0.0]
            with monte_carlo_call(args) as monte_carlo:
                results = hit_table(engine, prepared, None, args, far, monte_carlo)
            _say()
            _say(describe_hit_table(args, results, far))
            if args.plot is not None:
                plot_hit_table(args.plot, args, results, far)
                _say(f"\nplot of the hit probability written to {args.plot}")
        elif args.monte_carlo is not None:
            with monte_carlo_call(args) as monte_carlo:
                hits, hold, dial = hit_probability(engine, prepared, None, args, monte_carlo)
            _say()
            _say(describe_hits(args, hits, hold, dial))
            if args.plot is not None:
                plot_hits(args.plot, args, hits, hold)
                _say(f"\nplot of the impacts written to {args.plot}")
        elif args.plot is not None:
            plot(args.plot, engine, prepared, None, args)
            _say(f"\nplot written to {args.plot}")
    except (ValueError, TypeError, ArithmeticError, AttributeError, MemoryError) as error:
        print(f"{PROG}: error: this shot cannot be computed: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Ctrl-C is a shooter's way to stop a long run, not a fault: no traceback.
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # Standard error's reader went away (the progress bar's pipe): stop
        # as quietly as when standard output's did.
        _silence_output()
        return 141
    except ConnectionError as error:
        # --dask: the scheduler cannot be reached.
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
