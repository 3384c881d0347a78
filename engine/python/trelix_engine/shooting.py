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
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypeVar

from py_orbitalquarry import Angular, Atmo, Distance, Unit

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
    targets = [_feet(value, "a line-of-sight distance") for value in at]
    for target, value in zip(targets, at):
        if not (math.isfinite(target) and target >= 0.0):
            raise ValueError(f"line-of-sight distances must be finite and >= 0, got {value!r}")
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
                 zero_distance=None, drag_factor: float = 1.0, variations=None, *,
                 zero: Zero | None = None, **options):
    """The native trajectories(), plus:

    - zero=Zero(...): every shot flies with the elevation that zero leaves
      on it (its variations with the same elevation, as a rifle keeps its
      zero from shot to shot); not together with zero_distance, which
      zeroes every flight on itself;
    - key="los_distance": rows along the line of sight, found flight by
      flight in this thread (a list of trajectory() dicts, or the exception
      of a flight; variations of barrel_elevation only, native=True does
      not combine with it).

    Prepared shots (prepare()) with config left out or None."""
    at = _required(at, "trajectories", "at", 3)
    if zero is not None and zero_distance is not None:
        raise ValueError("give zero or zero_distance, not both")
    single = not isinstance(shots, Sequence)
    if zero is not None:
        shots = (_with_zero(shots, config, zero, drag_factor) if single
                 else [_with_zero(s, config, zero, drag_factor) for s in shots])
    if key != LOS_KEY:
        try:
            done = _native.trajectories(shots, config, at, key, zero_distance, drag_factor,
                                        variations, **options)
        except ValueError as error:
            raise _in_user_units(error, _first(at)) from None
        given = zero_distance if zero_distance is not None else _first(at)
        if isinstance(done, dict):
            done["errors"] = [_in_user_units(e, given) for e in done["errors"]]
        else:
            done = [_in_user_units(e, given) for e in done]
        return done
    if options.get("native"):
        raise ValueError("key='los_distance' gives rows flight by flight: native=True does "
                         "not combine with it")
    options.pop("native", None)
    progress = options.pop("progress", None)
    options.pop("threads", None)
    if single:
        flights = [(shots, v) for v in variations] if variations is not None else [(shots, None)]
    else:
        if variations is not None:
            raise ValueError("variations vary one shot: give one shot with them")
        flights = [(s, None) for s in shots]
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
    return results


def _varied(shot, config, variation, zero_distance, drag_factor):
    """A copy of `shot` with a trajectories() variation applied in Python
    (muzzle velocity and BC through a copied ammunition and drag model) and,
    with `zero_distance`, zeroed on itself."""
    for name, value in (variation or {}).items():
        if name == "barrel_elevation":
            shot = _at_elevation(shot, Angular(_radians(value), Unit.Radian))
        elif name in ("muzzle_velocity", "bc", "wind_speed", "wind_direction"):
            raise ValueError(f"key='los_distance' takes variations of barrel_elevation only, "
                             f"got {name!r}; give shots with their own {name} instead")
        else:
            raise ValueError(f"unknown variation {name!r}")
    if zero_distance is not None:
        shot = _at_elevation(shot, _native.zero_elevation(shot, config, zero_distance,
                                                          drag_factor))
    return shot


# ---- Columns with units --------------------------------------------------------------

# Column name: (row field, how a value of it becomes a number).
def _columns(units: str):
    length, small = (Unit.Yard, Unit.Inch) if units == "imperial" else (Unit.Meter, Unit.Centimeter)
    short, fine = ("yd", "in") if units == "imperial" else ("m", "cm")
    speed = (("speed_fps", "speed", lambda v: v) if units == "imperial"
             else ("speed_mps", "speed", lambda v: v * _FT_TO_M))
    energy = (("energy_ftlb", "energy", lambda v: v) if units == "imperial"
              else ("energy_j", "energy", lambda v: v * _FT_LB_TO_J))
    return [
        ("time_s", "time", lambda v: v),
        (f"distance_{short}", "distance", lambda v: v.get_in(length)),
        (f"los_distance_{short}", "los_distance", lambda v: v.get_in(length)),
        (f"drop_{fine}", "drop", lambda v: v.get_in(small)),
        ("drop_moa", "drop_angle", lambda v: v.get_in(Unit.MOA)),
        ("drop_mrad", "drop_angle", lambda v: v.get_in(Unit.MRad)),
        (f"windage_{fine}", "windage", lambda v: v.get_in(small)),
        ("windage_moa", "windage_angle", lambda v: v.get_in(Unit.MOA)),
        ("windage_mrad", "windage_angle", lambda v: v.get_in(Unit.MRad)),
        (f"spin_drift_{fine}", "spin_drift", lambda v: v.get_in(small)),
        speed,
        ("mach", "mach", lambda v: v),
        energy,
    ]


def table(result: Mapping[str, Any], units: str = "imperial") -> dict[str, array]:
    """The rows of a trajectory() result as columns: {name: array('d')},
    each name ending in its unit ("drop_in", "speed_fps"; units="metric":
    "drop_cm", "speed_mps", "energy_j"). pandas.DataFrame(table(result))
    takes it as it is."""
    return _table(result, units, "table")


def _table(result, units, call):
    if units not in ("imperial", "metric"):
        raise ValueError(f"units must be 'imperial' or 'metric', got {units!r}")
    if not isinstance(result, Mapping) or "rows" not in result:
        # A monte_carlo() dict (its impacts by column), a batch's list, a shot.
        what = ("a monte_carlo() result" if isinstance(result, Mapping) and "windage_in" in result
                else type(result).__name__)
        raise TypeError(f"{call}() takes the result of trajectory() (or one flight of "
                        f"trajectories()), a dict with 'rows'; got {what}")
    rows = result["rows"]
    if not isinstance(rows, list):
        raise TypeError(f"{call}() takes a trajectory() result with rows as dicts "
                        "(native=False)")
    columns = {}
    for name, field, number in _columns(units):
        if rows and field not in rows[0]:
            continue  # left out by fields=
        columns[name] = array("d", (number(row[field]) for row in rows))
    return columns


def to_pandas(result: Mapping[str, Any], units: str = "imperial"):
    """table(result, units) as a pandas.DataFrame (pandas is not a
    dependency of the engine: install it to use this)."""
    try:
        pandas = importlib.import_module("pandas")
    except ImportError:
        raise ImportError("to_pandas() needs pandas (pip install pandas); table() gives the "
                          "same columns without it") from None
    return pandas.DataFrame(_table(result, units, "to_pandas"))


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
