"""What a shooter and an analyst ask of the engine, over its native calls.

- `Zero`: the conditions the rifle was zeroed in (distance, look angle,
  atmosphere, cant), apart from the shot's. `elevation_for_zero` finds the
  barrel elevation that zero leaves on the shot; `trajectory(...,
  zero=...)` and `trajectories(..., zero=...)` fly with it.
- rows keyed by the distance along the line of sight
  (`key="los_distance"`), as a rangefinder reads it;
- `table()` / `to_pandas()`: rows as columns named with their units;
- errors in the units the caller gave, without the engine's field names.
"""

from __future__ import annotations

import copy
import importlib
import math
from array import array
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypeVar

from py_orbitalquarry import Angular, Atmo, Distance, Unit, Velocity

from . import _native

# A zero needing the barrel raised more than this above the line of sight
# is no sighting zero: the bullet reaches it only by coming down from a
# high arc (no sight adjusts this far; a long-range scope base and turret
# together give some 2 degrees).
MAX_ZERO_RAISE = math.radians(5.0)

LOS_KEY = "los_distance"
_T = TypeVar("_T")
_FT_LB_TO_J = 1.3558179483314004
_FT_TO_M = 0.3048


@dataclass(frozen=True)
class Zero:
    """Where the rifle was zeroed: `distance` along the line of sight
    (Distance, or feet), the line of sight's `look_angle` (Angular or
    radians; level by default), the `atmo` (py_orbitalquarry Atmo; None:
    the shot's own air) and the rifle's `cant` (upright by default). The
    rest (bullet, rifle, wind, Earth) is the shot's."""

    distance: Distance | float
    look_angle: Angular | float = 0.0
    atmo: Atmo | None = None
    cant: Angular | float = 0.0


def _radians(value, what="an angle"):
    if isinstance(value, Angular):
        return value._rad
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    raise TypeError(f"{what} must be a number (radians) or an Angular, got "
                    f"{type(value).__name__}")


def _feet(value, what="a distance"):
    if isinstance(value, Distance):
        return value._feet
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    raise TypeError(f"{what} must be a number (feet) or a Distance, got {type(value).__name__}")


def zero_shot(shot, zero: Zero):
    """A copy of `shot` (a py_orbitalquarry Shot) in the conditions of `zero`."""
    zeroed = copy.copy(shot)
    zeroed.look_angle = Angular(_radians(zero.look_angle, "the zero's look_angle"), Unit.Radian)
    zeroed.cant_angle = Angular(_radians(zero.cant, "the zero's cant"), Unit.Radian)
    if zero.atmo is not None:
        zeroed.atmo = zero.atmo
    return zeroed


def elevation_for_zero(shot, config, zero: Zero, drag_factor: float = 1.0,
                       method: Literal["adaptive", "rk4"] = "adaptive",
                       tolerance: float | None = None) -> Angular:
    """The barrel elevation (from the horizontal) of `shot` on a rifle
    zeroed at `zero`: the zero's raise of the barrel above its line of
    sight, kept, on the shot's line of sight.

    ValueError when the zero lies beyond the shot's reach, or when only a
    lobbed shot reaches it (a raise above MAX_ZERO_RAISE)."""
    if not isinstance(zero, Zero):
        raise TypeError(f"zero must be a trelix_engine.Zero, got {type(zero).__name__}")
    source, source_config = shot, config
    if isinstance(shot, _native.PreparedShot):
        # The zero's air and slope are read again: from the Python shot and
        # config the prepared shot was read from, unchanged since.
        _holds_its_config(config)
        source, source_config = shot._inputs(
            "elevation_for_zero() zeroes a prepared shot in the zero's conditions from the "
            "shot and config it was read from")
    zeroed = zero_shot(source, zero)
    try:
        elevation = _native.zero_elevation(zeroed, source_config, zero.distance, drag_factor,
                                           method, tolerance)
    except (TypeError, ValueError) as error:
        raise _said(error, "the zero's distance", zero.distance) from None
    look = zeroed.look_angle._rad
    raise_ = elevation._rad - look
    if raise_ > MAX_ZERO_RAISE:
        raise ValueError(
            f"a zero at {_shown(_feet(zero.distance), _unit_of(zero.distance))} needs the barrel "
            f"raised {math.degrees(raise_):.1f}° above the line of sight: the bullet reaches it "
            f"only coming down from a high arc, which is no sighting zero (at most "
            f"{math.degrees(MAX_ZERO_RAISE):g}°); zero at a shorter distance")
    if shot.look_angle._rad == look:
        return elevation  # zeroed on the shot's own line: the engine's bits
    return Angular(shot.look_angle._rad + raise_, Unit.Radian)


def zero_elevation(shot, config=None, zero_distance=None, drag_factor: float = 1.0,
                   method: Literal["adaptive", "rk4"] = "adaptive",
                   tolerance: float | None = None) -> Angular:
    """The native zero_elevation() (a zero made on the shot itself), its
    out-of-reach message in the unit of zero_distance. A prepared shot
    (prepare()) holds its config: leave config out or None."""
    zero_distance = _required(zero_distance, "zero_elevation", "zero_distance", 3)
    try:
        return _native.zero_elevation(shot, config, zero_distance, drag_factor, method, tolerance)
    except ValueError as error:
        raise _in_user_units(error, zero_distance) from None


def _required(value: _T | None, function: str, name: str, position: int) -> _T:
    # config comes before the arguments every call needs, and only a
    # prepared shot may leave it out: those are checked here.
    if value is None:
        raise TypeError(f"{function}() missing required argument '{name}' (pos {position})")
    return value


def _holds_its_config(config):
    if config is not None:
        raise TypeError("a prepared shot holds its config: leave config out or pass None, "
                        f"got {type(config).__name__}")


def _read_once(shot, config):
    """`shot` and `config` for the several native calls of one helper: a
    Python shot read once (prepare(); it flies to the same bits), a
    prepared shot as it is."""
    if isinstance(shot, _native.PreparedShot):
        return shot, config
    return _native.prepare(shot, config), None


def _at_elevation(shot, elevation):
    """`shot` with the barrel at `elevation`: a copy of a Python shot, or the
    prepared shot's with_elevation (which reads nothing again)."""
    if isinstance(shot, _native.PreparedShot):
        return shot.with_elevation(elevation)
    flown = copy.copy(shot)
    flown.barrel_elevation = elevation
    return flown


def _said(error, given_as, given):
    """`error` of a call's zero_distance argument, said with the name the
    caller gave it by (`given_as`) and in the unit of `given`."""
    if isinstance(error, _native.FlightError):
        return _in_user_units(error, given)
    said = _named(str(error), "zero_distance", given_as)
    if said == str(error):
        return error
    return TypeError(said) if isinstance(error, TypeError) else ValueError(said)


def _named(message, name, given_as):
    """An argument check's message about `name` (the engine's argument, or
    its words "zero distance") with the name the caller gave it by."""
    for said in (name, name.replace("_", " ")):
        if message.startswith(said + " must"):
            return given_as + message[len(said):]
    return message


def _with_zero(shot, config, zero, drag_factor=1.0):
    if zero is None:
        return shot
    return _at_elevation(shot, elevation_for_zero(shot, config, zero, drag_factor))


# ---- Rows along the line of sight ----------------------------------------------------


def _along_line_of_sight(shot, config, at, drag_factor, options):
    """The result of trajectory() with rows where the distance along the
    line of sight takes the values `at`. The native rows are keyed by
    horizontal distance; Newton steps on the trajectory's slope find the
    horizontal distance of each (the muzzle row stays at the muzzle)."""
    look = shot.look_angle._rad
    targets = [_line_of_sight_target(value) for value in at]
    xs = [t * math.cos(look) for t in targets]
    along = (xs, targets) if look else None
    shot, config = _read_once(shot, config)  # flown again at every Newton step
    for _ in range(30):
        result = _native_trajectory(shot, config, xs, "position.x", at, drag_factor, along)
        worst = 0.0
        for i, (target, row) in enumerate(zip(targets, result["rows"])):
            if target == 0.0:
                continue
            miss = target - row["los_distance"]._feet
            slope = row["velocity"].y / row["velocity"].x
            xs[i] = max(0.0, xs[i] + miss / (math.cos(look) + slope * math.sin(look)))
            worst = max(worst, abs(miss) / max(1.0, target))
        if worst < 1e-10:
            break
    else:
        raise ValueError("no row found along the line of sight: the trajectory turns away from it")
    if options:
        result = _native_trajectory(shot, config, xs, "position.x", at, drag_factor, along,
                                    **options)
    result["key"] = LOS_KEY
    return result


def _native_trajectory(shot, config, at, key, given, drag_factor, along=None, **options):
    """The native call; `along`: the (horizontal, line-of-sight) distances
    in feet of rows requested along an inclined line of sight."""
    try:
        return _native.trajectory(shot, config, at, key, drag_factor, **options)
    except ValueError as error:
        raise _in_user_units(error, _first(given), along) from None


def _first(values):
    for value in values:
        return value
    return None


def trajectory(shot, config=None, at: Sequence[Any] | None = None, key: str = "position.x",
               drag_factor: float = 1.0, *, zero: Zero | None = None,
               **options) -> dict[str, Any]:
    """The native trajectory(), plus:

    - key="los_distance": rows where the distance along the line of sight
      takes the values `at` (Distance, or feet), as a rangefinder reads it;
    - zero=Zero(...): the shot flies with the barrel elevation that zero
      leaves (see elevation_for_zero), not its own;
    - errors name distances in the unit of the first value of `at`.

    Other options (points, method, tolerance, fields, native) as the native
    call takes them; a prepared shot (prepare()) with config left out."""
    at = _required(at, "trajectory", "at", 3)
    shot = _with_zero(shot, config, zero, drag_factor)
    if key == LOS_KEY:
        return _along_line_of_sight(shot, config, at, drag_factor, options)
    return _native_trajectory(shot, config, at, key, at, drag_factor, **options)


def trajectories(shots, config=None, at: Sequence[Any] | None = None, key: str = "position.x",
                 zero_distance=None, drag_factor: float = 1.0, variations=None,
                 threads: int | None = None, native: bool = False,
                 progress: Callable[[int], object] | None = None, *,
                 zero: Zero | None = None, **options):
    """Flies many shots, or one shot and its `variations`, on native
    threads: the native trajectories() (its docstring gives the arguments
    and results), plus:

    - zero=Zero(...): every shot flies with the elevation that zero leaves
      on it (its variations with the same elevation, as a rifle keeps its
      zero from shot to shot); not together with zero_distance, which
      zeroes every flight on itself;
    - key="los_distance": rows along the line of sight, found flight by
      flight in this thread (a list of trajectory() dicts, or the exception
      of a flight; variations of barrel_elevation only, native=True does
      not combine with it; `threads` is checked, not used);
    - errors name distances in the unit of the first value of `at`.

    An argument that is wrong for every flight (`at`, `key`, a variation's
    entry, zero_distance, drag_factor, threads, the config, an option) is
    raised once, before any flight and before progress is called; what is
    wrong with one flight (its shot, a value it cannot fly) is its
    exception in its place.

    `progress`: None, or a callable called as progress(done), `done` the
    flights done so far (an int that never decreases; last with the number
    of flights once all are done, or 0 for none), on the calling thread
    with the interpreter lock held: some 40 times a second while the
    flights run on native threads, and after each flight with
    key="los_distance". Its return value is ignored; an exception it raises
    cancels the flights not started and is raised by this call. It fits a
    tqdm bar (its update() takes the increment)::

        with tqdm(total=len(variations), unit="flight") as bar:
            trajectories(shot, config, at, variations=variations,
                         progress=lambda done: bar.update(done - bar.n))

    to_pandas(), table() and to_xarray() take the result (with the
    `variations`, as columns). Prepared shots (prepare()) with config left
    out or None."""
    at = _required(at, "trajectories", "at", 3)
    if zero is not None and zero_distance is not None:
        raise ValueError("give zero or zero_distance, not both")
    single = not isinstance(shots, Sequence)
    if zero is not None:
        shots = (_with_zero(shots, config, zero, drag_factor) if single
                 else [_with_zero(s, config, zero, drag_factor) for s in shots])
    if key != LOS_KEY:
        try:
            fly: Callable[..., Any] = _native.trajectories  # native: either kind of result
            done = fly(shots, config, at, key, zero_distance, drag_factor, variations, threads,
                       native, progress, **options)
        except ValueError as error:
            raise _in_user_units(error, _first(at)) from None
        given = zero_distance if zero_distance is not None else _first(at)
        if isinstance(done, dict):
            done["errors"] = [_in_user_units(e, given) for e in done["errors"]]
        else:
            done = [_in_user_units(e, given) for e in done]
        return done
    if native:
        raise ValueError("key='los_distance' gives rows flight by flight: native=True does "
                         "not combine with it")
    if single:
        flights = [(shots, v) for v in variations] if variations is not None else [(shots, None)]
    else:
        if variations is not None:
            raise ValueError("variations vary one shot: give one shot with them")
        flights = [(s, None) for s in shots]
    _line_of_sight_batch_checked(shots, config, at, zero_distance, drag_factor, variations,
                                 threads, progress, options, single)
    results: list[Any] = []
    for index, (shot, variation) in enumerate(flights):
        try:
            flown, flown_config = _read_once(shot, config)
            if zero_distance is not None or variation:
                flown = _varied(flown, flown_config, variation, zero_distance, drag_factor)
            results.append(_along_line_of_sight(flown, flown_config, at, drag_factor, options))
        except (ValueError, ArithmeticError) as error:
            results.append(error)
        if progress is not None:
            progress(index + 1)
    if progress is not None and not flights:
        progress(0)
    return results


def _line_of_sight_batch_checked(shots, config, at, zero_distance, drag_factor, variations,
                                 threads, progress, options, single):
    """Raises, before any flight of a batch along the line of sight, what
    would fail every flight the same way: the distances `at`, the
    variations' entries, the progress callable, and (through the native
    readers, on a batch of no flight and flights to the muzzle) the zero
    distance, drag factor, threads, the config (missing, unreadable, or
    given to prepared shots), the one shot that is varied and the
    options."""
    for value in at:
        _line_of_sight_target(value)
    if variations is not None:
        if isinstance(variations, (str, bytes, Mapping)) or not isinstance(variations, Sequence):
            raise TypeError("variations must be a sequence of dicts, got "
                            f"{type(variations).__name__}")
        for index, variation in enumerate(variations):
            if not isinstance(variation, Mapping):
                raise TypeError(f"variations[{index}] must be a dict, got "
                                f"{type(variation).__name__}")
            for name, value in variation.items():
                if name in ("muzzle_velocity", "bc", "wind_speed", "wind_direction"):
                    raise ValueError(f"variations[{index}] sets {name}: key='los_distance' "
                                     f"takes variations of barrel_elevation only; give shots "
                                     f"with their own {name} instead")
                if name != "barrel_elevation":
                    raise ValueError(f"variations[{index}] has the unknown entry {name!r}")
                _radians(value, f"variations[{index}][barrel_elevation]")
                if zero_distance is not None:
                    raise ValueError(f"variations[{index}] sets barrel_elevation, which "
                                     "zero_distance replaces with the zero search's: give one "
                                     "or the other")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
    try:
        _native.trajectories(shots if single else [], config, [], "position.x", zero_distance,
                             drag_factor, [] if single else None, threads)
        if not single:
            # The config the shots need, or hold: each shot flown to its muzzle.
            _native.trajectories(shots, config, [0.0], "position.x", None, drag_factor, None, 1)
    except ValueError as error:
        raise ValueError(_user_message(str(error), _first(at))) from None
    if not options:
        return
    # The options are read before the shot: a shot that flies to its muzzle
    # without them and not with them was given options no flight can take.
    for shot in [shots] if single else shots:
        try:
            _native.trajectory(shot, config, [0.0], "position.x", drag_factor)
        except Exception:  # noqa: BLE001 - that shot's own fault, said in its place
            continue
        _native.trajectory(shot, config, [0.0], "position.x", drag_factor, **options)
        return


def _line_of_sight_target(value):
    target = _feet(value, "a line-of-sight distance")
    if not (math.isfinite(target) and target >= 0.0):
        raise ValueError(f"line-of-sight distances must be finite and >= 0, got {value!r}")
    return target


def _varied(shot, config, variation, zero_distance, drag_factor):
    """A copy of `shot` with a variation of barrel_elevation (the one that
    key='los_distance' takes, checked before) applied and, with
    `zero_distance`, zeroed on itself."""
    if variation and "barrel_elevation" in variation:
        shot = _at_elevation(shot, Angular(_radians(variation["barrel_elevation"]), Unit.Radian))
    if zero_distance is not None:
        shot = _at_elevation(shot, _native.zero_elevation(shot, config, zero_distance,
                                                          drag_factor))
    return shot


# ---- Columns with units --------------------------------------------------------------


@dataclass(frozen=True)
class _Column:
    name: str       # the table's column, ending in its unit
    unit: str       # the unit, as xarray's attrs give it
    field: str      # the dict row's entry
    number: Any     # a dict row's value -> the column's number
    native: str     # the native row's column it is made from
    factor: float   # ... times this


def _columns(units: str) -> tuple[_Column, ...]:
    """The columns of a table in `units`, from dict rows and from native
    rows (made once for each unit system)."""
    made = _MADE.get(("columns", units))
    if made is None:
        made = _MADE[("columns", units)] = _make_columns(units)
    return made


# What conversions make once and reuse (few keys: the unit systems, the
# native rows' columns, the sets of a frame's names).
_MADE: dict[tuple[Any, ...], Any] = {}


def _make_columns(units: str) -> tuple[_Column, ...]:
    metric = units == "metric"
    length, small = (Unit.Meter, Unit.Centimeter) if metric else (Unit.Yard, Unit.Inch)
    short, fine = ("m", "cm") if metric else ("yd", "in")
    per_foot = Distance(1.0, Unit.Foot).get_in(length)
    per_foot_small = Distance(1.0, Unit.Foot).get_in(small)
    moa, mrad = (Angular(1.0, Unit.Radian).get_in(unit) for unit in (Unit.MOA, Unit.MRad))

    def measured(name, symbol, field, unit, native, factor):
        # A dict row's value carries its unit: get_in() makes its number.
        return _Column(name, symbol, field, lambda v: v.get_in(unit), native, factor)

    def plain(name, symbol, field, native, factor=1.0):
        if factor == 1.0:
            return _Column(name, symbol, field, lambda v: v, native, 1.0)
        return _Column(name, symbol, field, lambda v: v * factor, native, factor)

    return (
        plain("time_s", "s", "time", "time_s"),
        measured(f"distance_{short}", short, "distance", length, "distance_ft", per_foot),
        measured(f"los_distance_{short}", short, "los_distance", length, "los_distance_ft",
                 per_foot),
        measured(f"drop_{fine}", fine, "drop", small, "drop_ft", per_foot_small),
        measured("drop_moa", "MOA", "drop_angle", Unit.MOA, "drop_angle_rad", moa),
        measured("drop_mrad", "mrad", "drop_angle", Unit.MRad, "drop_angle_rad", mrad),
        measured(f"windage_{fine}", fine, "windage", small, "windage_ft", per_foot_small),
        measured("windage_moa", "MOA", "windage_angle", Unit.MOA, "windage_angle_rad", moa),
        measured("windage_mrad", "mrad", "windage_angle", Unit.MRad, "windage_angle_rad", mrad),
        measured(f"spin_drift_{fine}", fine, "spin_drift", small, "spin_drift_ft",
                 per_foot_small),
        (plain("speed_mps", "m/s", "speed", "speed_fps", _FT_TO_M) if metric
         else plain("speed_fps", "ft/s", "speed", "speed_fps")),
        plain("mach", "1", "mach", "mach"),
        (plain("energy_j", "J", "energy", "energy_ftlb", _FT_LB_TO_J) if metric
         else plain("energy_ftlb", "ft*lbf", "energy", "energy_ftlb")),
    )


# What a flight of a batch varied (trajectories(..., variations=)): the
# variation's entry, its column in each unit system, its unit there, and
# the value (py_orbitalquarry value or number in the engine's base unit)
# -> the column's number.
def _speed_in(unit):
    def number(value):
        fps = value._fps if isinstance(value, Velocity) else value
        return Velocity(fps, Unit.FPS).get_in(unit)
    return number


def _angle_in(unit):
    def number(value):
        rad = value._rad if isinstance(value, Angular) else value
        return Angular(rad, Unit.Radian).get_in(unit)
    return number


_VARIED = {
    "muzzle_velocity": {"imperial": [("muzzle_velocity_fps", "ft/s", _speed_in(Unit.FPS))],
                        "metric": [("muzzle_velocity_mps", "m/s", _speed_in(Unit.MPS))]},
    "bc": {"imperial": [("bc", "1", float)], "metric": [("bc", "1", float)]},
    "barrel_elevation": {
        "imperial": [("barrel_elevation_moa", "MOA", _angle_in(Unit.MOA)),
                     ("barrel_elevation_mrad", "mrad", _angle_in(Unit.MRad))],
        "metric": [("barrel_elevation_moa", "MOA", _angle_in(Unit.MOA)),
                   ("barrel_elevation_mrad", "mrad", _angle_in(Unit.MRad))]},
    "wind_speed": {"imperial": [("wind_speed_mph", "mph", _speed_in(Unit.MPH))],
                   "metric": [("wind_speed_mps", "m/s", _speed_in(Unit.MPS))]},
    "wind_direction": {"imperial": [("wind_direction_deg", "degree", _angle_in(Unit.Degree))],
                       "metric": [("wind_direction_deg", "degree", _angle_in(Unit.Degree))]},
}
_VALUE_TYPES = {"muzzle_velocity": Velocity, "wind_speed": Velocity, "barrel_elevation": Angular,
                "wind_direction": Angular}


def _varied_columns(variations, flights, units, call):
    """The columns (name, unit, one number per flight) of what each of the
    `flights` flights varied: NaN where a flight's variation leaves that
    input as the shot has it."""
    if variations is None:
        return []
    if isinstance(variations, (str, bytes, Mapping)) or not isinstance(variations, Sequence):
        raise TypeError(f"{call}() takes variations as the sequence of dicts given to "
                        f"trajectories(), got {type(variations).__name__}")
    if len(variations) != flights:
        raise ValueError(f"{call}() was given {len(variations)} variations for a batch of "
                         f"{flights} flights: give those the batch flew")
    given = {}  # entry: its value in each flight (None: not varied)
    for index, variation in enumerate(variations):
        if not isinstance(variation, Mapping):
            raise TypeError(f"variations[{index}] must be a dict, got {type(variation).__name__}")
        for entry, value in variation.items():
            if entry not in _VARIED:
                raise ValueError(f"variations[{index}] has the unknown entry {entry!r} (a "
                                 f"batch varies {', '.join(_VARIED)})")
            kind = _VALUE_TYPES.get(entry)
            if isinstance(value, bool) or not (isinstance(value, (int, float)) or
                                               (kind is not None and isinstance(value, kind))):
                wanted = f"a number or a {kind.__name__}" if kind else "a number"
                raise TypeError(f"variations[{index}][{entry}] must be {wanted}, got "
                                f"{type(value).__name__}")
            given.setdefault(entry, [None] * flights)[index] = value
    columns = []
    for entry in _VARIED:  # one order, whatever the dicts' order
        for name, unit, number in _VARIED[entry][units] if entry in given else ():
            columns.append((name, unit, [math.nan if v is None else number(v)
                                         for v in given[entry]]))
    return columns


def _kind(result, call):
    """What `result` is: "flight" (a trajectory() result), "native flight"
    (one of native=True), "batch" (trajectories()'s list) or "native batch";
    TypeError naming what it is otherwise."""
    if isinstance(result, Mapping):
        rows = result.get("rows")
        if isinstance(rows, list):
            return "flight"
        if isinstance(rows, memoryview) and "columns" in result:
            return "native batch" if "errors" in result else "native flight"
        if "windage_in" in result:
            what = ("a monte_carlo(..., samples=) part" if "samples" in result
                    else "a monte_carlo() result")
        else:
            what = "a dict without trajectory rows"
    elif isinstance(result, list) and all(isinstance(item, (Mapping, BaseException))
                                          for item in result):
        if all(isinstance(item, BaseException) or isinstance(item.get("rows"), list)
               for item in result):
            return "batch"
        what = ("a list of monte_carlo() results (hit_probability_over_range())"
                if any("windage_in" in item for item in result if isinstance(item, Mapping))
                else "a list of dicts without trajectory rows")
    elif isinstance(result, BaseException):
        what = f"the exception of a flight that failed ({type(result).__name__}: {result})"
    elif isinstance(result, list):
        kinds = sorted({type(item).__name__ for item in result})
        what = f"a list of {', '.join(kinds)}"
    else:
        what = type(result).__name__
    raise TypeError(f"{call}() takes the result of trajectory() or trajectories() (rows as "
                    f"dicts or native=True); got {what}")


def _checked_units(units):
    if units not in ("imperial", "metric"):
        raise ValueError(f"units must be 'imperial' or 'metric', got {units!r}")


def _flown(result, kind):
    """(flights, the indices of those that flew) of a batch."""
    if kind == "batch":
        return len(result), [i for i, item in enumerate(result)
                             if not isinstance(item, BaseException)]
    errors = result["errors"]
    if errors.count(None) == len(errors):
        return len(errors), range(len(errors))
    return len(errors), [i for i, error in enumerate(errors) if error is None]


def _native_shape(result, batch):
    """(flights, rows per flight) of a native result; one flight unless
    `batch`. An array with no element is flat."""
    rows = result["rows"]
    flights = len(result["errors"]) if batch else 1
    if rows.ndim == (3 if batch else 2):
        return flights, rows.shape[-2]
    return flights, 0


def table(result: Any, units: str = "imperial",
          variations: Sequence[Mapping[str, Any]] | None = None) -> dict[str, array]:
    """The rows of a result as columns: {name: array}, each name ending in
    its unit ("drop_in", "speed_fps"; units="metric": "drop_cm",
    "speed_mps", "energy_j"). pandas.DataFrame(table(result)) takes it as
    it is; to_pandas() makes that frame faster.

    `result`: what trajectory() or trajectories() returned, rows as dicts
    or native=True (native rows give every column; dict rows the fields
    they hold). A batch gives one row per flight and distance, flight by
    flight, with first the column "flight" (the flight's index in the
    batch, array('q')) and, with `variations` (the sequence of dicts given
    to trajectories(), one per flight), a column for each input they vary:
    muzzle_velocity_fps (metric: _mps), bc, barrel_elevation_moa and _mrad,
    wind_speed_mph (metric: _mps), wind_direction_deg; NaN for a flight
    whose dict leaves it as the shot has it. A flight that failed (its
    exception in the batch) has no rows."""
    return _table(result, units, variations, "table")


def _table(result, units, variations, call):
    _checked_units(units)
    kind = _kind(result, call)
    columns = _columns(units)
    if kind in ("flight", "native flight") and variations is not None:
        raise TypeError(f"{call}() takes variations with a trajectories() batch: a "
                        "trajectory() result is one flight")
    if kind == "flight":
        return _dict_columns([result["rows"]], columns)
    if kind == "native flight":
        _, count = _native_shape(result, False)
        rows = result["rows"].tolist() if count else []
        return _native_columns([rows], result["columns"], columns)
    flights, flown = _flown(result, kind)
    varied = _varied_columns(variations, flights, units, call)
    if kind == "batch":
        per_flight = [result[i]["rows"] for i in flown]
        made = _dict_columns(per_flight, columns)
    else:
        _, count = _native_shape(result, True)
        everything = result["rows"].tolist() if count else [[] for _ in range(flights)]
        per_flight = [everything[i] for i in flown]
        made = _native_columns(per_flight, result["columns"], columns)
    out = {"flight": array("q", (i for i, rows in zip(flown, per_flight) for _ in rows))}
    for name, _, values in varied:
        out[name] = array("d", (values[i] for i, rows in zip(flown, per_flight) for _ in rows))
    out.update(made)
    return out


def _dict_columns(flights, columns):
    """The columns of dict rows, flight after flight."""
    first = next((rows[0] for rows in flights if rows), None)
    return {c.name: array("d", (c.number(row[c.field]) for rows in flights for row in rows))
            for c in columns if first is None or c.field in first}  # fields= leaves some out


def _native_columns(flights, names, columns):
    """The columns of native rows (lists of the row's doubles), flight after flight."""
    out = {}
    for c in columns:
        k = names.index(c.native)
        if c.factor == 1.0:
            out[c.name] = array("d", (row[k] for rows in flights for row in rows))
        else:
            out[c.name] = array("d", (row[k] * c.factor for rows in flights for row in rows))
    return out


def _import(name, call):
    try:
        return importlib.import_module(name)
    except ImportError:
        raise ImportError(f"{call}() needs {name} (pip install {name}); table() gives the same "
                          "columns without it") from None


def to_pandas(result: Any, units: str = "imperial",
              variations: Sequence[Mapping[str, Any]] | None = None):
    """table(result, units, variations) as a pandas.DataFrame, one row per
    flight and distance; a native result's columns are made with NumPy
    straight from its array (pandas is not a dependency of the engine:
    install it to use this)."""
    pandas = _import("pandas", "to_pandas")
    _checked_units(units)
    kind = _kind(result, "to_pandas")
    if kind not in ("native flight", "native batch"):
        return pandas.DataFrame(_table(result, units, variations, "to_pandas"))
    flight, varied, names, block = _native_block(result, units, variations, "to_pandas")
    return _frame(pandas, flight, varied, names, block)


def _native_block(result, units, variations, call):
    """A native result as NumPy arrays: the flight index of each row (None
    for a single flight), the varied inputs' columns, and the table's
    other columns' names with a (rows, columns) block of them."""
    numpy = importlib.import_module("numpy")
    batch = "errors" in result
    if not batch and variations is not None:
        raise TypeError(f"{call}() takes variations with a trajectories() batch: a "
                        "trajectory() result is one flight")
    names, where, factors = _native_plan(units, tuple(result["columns"]))
    flights, count = _native_shape(result, batch)
    width = len(result["columns"])
    rows = numpy.asarray(result["rows"]).reshape(flights, count, width)
    flight = varied = None
    if batch:
        _, flown = _flown(result, "native batch")
        found = _varied_columns(variations, flights, units, call)
        if isinstance(flown, range):
            flown_index = numpy.arange(flights, dtype=numpy.int64)
        else:
            flown_index = numpy.asarray(flown, dtype=numpy.int64)
            rows = rows[flown_index]
        flight = numpy.repeat(flown_index, count)
        varied = [(name, numpy.repeat(numpy.asarray(values)[flown_index], count))
                  for name, _, values in found]
    # One gather of the columns wanted, then one multiply by their factors
    # (1 leaves a value's bits): a pass over the rows, not one per column.
    block = numpy.take(rows.reshape(-1, width), where, axis=1)
    block *= factors
    return flight, varied, names, block


def _native_plan(units, native_columns):
    """The table's column names in `units`, and for each the native
    row's column it is made from (a NumPy index array) and its factor."""
    plan = _MADE.get(("plan", units, native_columns))
    if plan is None:
        numpy = importlib.import_module("numpy")
        columns = _columns(units)
        where = numpy.array([native_columns.index(c.native) for c in columns])
        factors = numpy.array([c.factor for c in columns])
        where.flags.writeable = factors.flags.writeable = False
        plan = _MADE[("plan", units, native_columns)] = (tuple(c.name for c in columns), where,
                                                         factors)
    return plan


def _labels(pandas, names):
    """The columns of a frame, an Index made once for each set of names
    (it is immutable, and making one costs as much as a frame's numbers)."""
    labels = _MADE.get(("labels", names))
    if labels is None:
        labels = _MADE[("labels", names)] = pandas.Index(list(names))
    return labels


def _frame(pandas, flight, varied, names, block):
    """The DataFrame of _native_block's arrays, made without copying them."""
    numpy = importlib.import_module("numpy")
    count = block.shape[0]
    front = ([("flight", flight)] if flight is not None else []) + list(varied or [])
    labels = _labels(pandas, tuple(name for name, _ in front) + tuple(names))
    make = getattr(getattr(pandas.api, "internals", None), "create_dataframe_from_blocks", None)
    if make is None:  # an older pandas: its constructor, and a copy
        frame = pandas.DataFrame(block, columns=names, copy=False)
        for position, (name, values) in enumerate(front):
            frame.insert(position, name, values)
        return frame
    # The frame's blocks are arrays of its columns: the block, transposed
    # (a view), and one for the flight index and the varied inputs.
    blocks = [(block.T, numpy.arange(len(front), len(front) + len(names)))]
    if flight is not None:
        blocks.append((flight[None, :], numpy.array([0])))
    if varied:
        blocks.append((numpy.array([values for _, values in varied]).reshape(len(varied), count),
                       numpy.arange(1, 1 + len(varied))))
    return make(blocks, pandas.RangeIndex(count), labels)


def to_xarray(result: Any, units: str = "imperial",
              variations: Sequence[Mapping[str, Any]] | None = None):
    """A result as an xarray.Dataset with the dimensions flight and distance
    (a trajectory() result: distance only): one variable per column of
    table(result, units, variations), named as there, its unit in its
    attrs["units"]; the varied inputs along flight only. The coordinate
    flight is the flight's index in the batch (a flight that failed is left
    out), distance the rows' distances along the result's key (position.x:
    distance_yd or _m; los_distance: los_distance_yd or _m) in the first
    flight that flew; for other keys distance has no coordinate. xarray is
    not a dependency of the engine: install it to use this."""
    xarray = _import("xarray", "to_xarray")
    numpy = importlib.import_module("numpy")
    _checked_units(units)
    kind = _kind(result, "to_xarray")
    if kind in ("native flight", "native batch"):
        _, _, names, block = _native_block(result, units, variations, "to_xarray")
        made = {name: block[:, j] for j, name in enumerate(names)}
    else:
        made = {name: numpy.asarray(values)
                for name, values in _table(result, units, None, "to_xarray").items()}
        made.pop("flight", None)
    columns = _columns(units)
    units_of = {c.name: c.unit for c in columns}
    count = len(next(iter(made.values()))) if made else 0
    data: dict[str, Any] = {}
    coords: dict[str, Any] = {}
    dims: tuple[str, ...]
    shape: tuple[int, ...]
    if kind in ("batch", "native batch"):
        flights, flown = _flown(result, kind)
        for name, unit, values in _varied_columns(variations, flights, units, "to_xarray"):
            data[name] = (("flight",), numpy.asarray(values)[flown], {"units": unit})
        coords["flight"] = numpy.asarray(flown, dtype=numpy.int64)
        per_flight = count // len(flown) if flown else 0
        dims, shape = ("flight", "distance"), (len(flown), per_flight)
    else:
        per_flight = count
        dims, shape = ("distance",), (count,)
    for name, values in made.items():
        data[name] = (dims, numpy.asarray(values).reshape(shape), {"units": units_of[name]})
    key = result.get("key") if isinstance(result, Mapping) else next(
        (item.get("key") for item in result if isinstance(item, Mapping)), None)
    along = {"position.x": "distance", LOS_KEY: "los_distance"}.get(str(key))
    name = next((c.name for c in columns if c.field == along), None)
    if name in data and per_flight:
        values = data[name][1]
        coords["distance"] = ("distance", values[0] if values.ndim == 2 else values,
                              {"units": units_of[name]})
    return xarray.Dataset(data, coords=coords)


# ---- Messages in the caller's units --------------------------------------------------

_LENGTH_UNITS = (Unit.Inch, Unit.Foot, Unit.Yard, Unit.Mile, Unit.Millimeter, Unit.Centimeter,
                 Unit.Meter, Unit.Kilometer)
_METRIC = (Unit.Millimeter, Unit.Centimeter, Unit.Meter, Unit.Kilometer)


def _unit_of(value):
    return value.unit if isinstance(value, Distance) else Unit.Foot


def _shown(feet, unit):
    value = Distance(feet, Unit.Foot).get_in(unit)
    symbol = unit.value[0]
    return f"{value:,.0f} {symbol}" if abs(value) >= 100 else f"{value:,.3g} {symbol}"


def _speed(fps, unit):
    if unit in _METRIC:
        return f"{fps * _FT_TO_M:g} m/s"
    return f"{fps:g} ft/s"


def _stop_phrase(stop, limit, unit):
    """What ended a flight (a FlightError's stop and limit), in words."""
    if stop == "minimum_velocity":
        return f"slows below the minimum velocity ({_speed(limit, unit)})"
    if stop == "maximum_drop":
        return f"drops more than the maximum drop ({_shown(-limit, unit)})"
    if stop == "minimum_altitude":
        return "falls below the minimum altitude"
    if stop == "step_limit":
        return f"reaches the step limit ({limit:.0f} steps)"
    if stop == "not_finite":
        return "leaves finite numbers"
    return None


def _user_message(error, given, along=None) -> str:
    """The message of `error` in the unit of `given` (the caller's
    distance) and without the engine's field names: a FlightError's about a
    flight that ends short, said from its quantities; other messages as
    they are. `along`: see _native_trajectory."""
    if not isinstance(error, _native.FlightError):
        return str(error)
    unit = _unit_of(given)
    said = _stop_phrase(error.stop, error.limit, unit)
    if said is None:
        return str(error)
    if error.kind == "not_reached" and error.key == "position.x":
        if along is not None:
            # The row asked for along the line of sight whose horizontal
            # distance the flight did not reach.
            xs, targets = along
            i = min(range(len(xs)), key=lambda k: abs(xs[k] - error.wanted))
            return (f"the bullet {said} at {_shown(error.reached, unit)} down range, before"
                    f" {_shown(targets[i], unit)} along the line of sight")
        return (f"the bullet {said} at {_shown(error.reached, unit)}, before "
                f"{_shown(error.wanted, unit)}")
    if error.kind == "beyond_reach":
        return (f"zero distance {_shown(error.wanted, unit)} is beyond the reach of this shot: "
                f"the bullet gets no farther than {_shown(error.reached, unit)}, where it {said}")
    return str(error)


def _in_user_units(error, given, along=None):
    """`error`, or for a FlightError one with the same quantities said in
    the caller's units (see _user_message)."""
    if not isinstance(error, _native.FlightError):
        return error
    said = _user_message(error, given, along)
    if said == str(error):
        return error
    restated = _native.FlightError(said)
    restated.__dict__.update(error.__dict__)
    return restated


# ---- Hit probability over range ------------------------------------------------------

# Expected extreme spread (the largest centre-to-centre distance) of a group
# of N shots from a round normal distribution, in units of its standard
# deviation along one axis: sqrt(pi) for two shots, the others from 400,000
# simulated groups each (standard error 0.0015). tests/test_hit_probability.py
# checks them against a simulation of its own.
EXTREME_SPREAD_FACTOR = {2: 1.772, 3: 2.408, 4: 2.795, 5: 3.064, 6: 3.275, 7: 3.443,
                         8: 3.586, 9: 3.706, 10: 3.811}


def group_spread(extreme_spread: Angular | float, shots: int) -> Angular:
    """The rifle's angular standard deviation (one axis) from the extreme
    spread of a group of `shots` shots (Angular, or radians): the spread
    divided by EXTREME_SPREAD_FACTOR[shots]."""
    if isinstance(shots, bool) or not isinstance(shots, int) or shots not in EXTREME_SPREAD_FACTOR:
        raise ValueError(f"a group has {min(EXTREME_SPREAD_FACTOR)} to "
                         f"{max(EXTREME_SPREAD_FACTOR)} shots, got {shots!r}")
    spread = _radians(extreme_spread, "the group's extreme spread")
    if not (math.isfinite(spread) and spread >= 0.0):
        raise ValueError(f"the group's extreme spread must be a finite angle >= 0, got "
                         f"{extreme_spread!r}")
    return Angular(spread / EXTREME_SPREAD_FACTOR[shots], Unit.Radian)


def aimed_at(shot, config, distance, drag_factor=1.0):
    """`shot` dialled for `distance` along the line of sight (its elevation
    the zero there, which is what the dope's elevation correction dials)
    and its hold for the nominal wind and drift there: (aimed shot,
    (windage, height) of the nominal impact as Distance)."""
    read, read_config = _read_once(shot, config)
    elevation, _, hold = _aimed_at(read, read_config, distance, drag_factor, "distance")
    return _at_elevation(shot, elevation), hold


def _aimed_at(shot, config, distance, drag_factor, given_as):
    """aimed_at() of a prepared shot: (elevation, aimed shot, hold);
    `given_as`: the name of `distance` among the caller's arguments, for
    its errors."""
    try:
        elevation = _native.zero_elevation(shot, config, distance, drag_factor)
    except (TypeError, ValueError) as error:
        raise _said(error, given_as, distance) from None
    aimed = _at_elevation(shot, elevation)
    along = Distance(_feet(distance) * math.cos(shot.look_angle._rad), Unit.Foot)
    nominal = trajectory(aimed, config, [along], drag_factor=drag_factor)["rows"][0]
    return elevation, aimed, (nominal["windage"], nominal["drop"])


def hit_probability_over_range(shot, config, distances: Sequence[Any], n: int,
                               spreads: Mapping[str, Any], seed: int, target,
                               threads: int | None = None, drag_factor: float = 1.0,
                               progress=None, monte_carlo=None) -> list[dict[str, Any]]:
    """The chance of a hit on `target` (a diameter, or a (width, height)
    pair) at each of `distances` (along the line of sight): at each, the
    shot is dialled and held for that distance as a shooter would (see
    aimed_at) and monte_carlo() flies `n` samples with `spreads` and `seed`
    (the same samples' random numbers at every distance). One
    monte_carlo() dict per distance, with 'barrel_elevation' (Angular) and
    'hold' (windage, height) added. progress(done) counts samples over all
    distances. `monte_carlo`: the call that flies them (default the
    engine's; trelix_engine.cluster.monte_carlo with a client flies them on
    a Dask cluster, with the same results)."""
    fly = monte_carlo if monte_carlo is not None else _native.monte_carlo
    if isinstance(distances, (str, bytes)) or not hasattr(distances, "__iter__"):
        raise TypeError("hit_probability_over_range() takes distances as a sequence of "
                        f"distances (Distance, or feet), got {type(distances).__name__}")
    results = []
    shot, config = _read_once(shot, config)
    for index, distance in enumerate(distances):
        elevation, aimed, hold = _aimed_at(shot, config, distance, drag_factor,
                                           f"distances[{index}]")
        step = None
        if progress is not None:
            step = (lambda done, before=index * n: progress(before + done))
        result = fly(aimed, config, distance, n, spreads, seed, target=target, threads=threads,
                     drag_factor=drag_factor, progress=step, target_center=hold)
        result["barrel_elevation"] = elevation
        result["hold"] = hold
        results.append(result)
    return results
