# Types of trelix_engine._native, the engine's extension module. Shots,
# configs and values are py_orbitalquarry objects; where a unit value is
# taken, a plain float in the engine's base unit is taken too (feet, ft/s,
# radians, seconds).
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal, final, overload

from py_orbitalquarry import Angular, Config, Distance, Shot

_Method = Literal["adaptive", "rk4"]
_Length = Distance | float
_Progress = Callable[[int], object]

class FlightError(ValueError):
    """A flight or a zero search that gave no result; its reason and
    quantities (feet, ft/s, seconds) as attributes, None where they do not
    apply."""
    kind: str | None
    stop: str | None
    limit: float | None
    argument: str | None
    key: str | None
    wanted: float | None
    reached: float | None
    time: float | None
    miss: float | None
    trials: int | None
    def __init__(self, message: str, /) -> None: ...

@final
class PreparedShot:
    """A shot and its config read once into the engine's native records;
    pickled, the shot and config it was read from, prepared again on arrival."""
    @property
    def barrel_elevation(self) -> Angular: ...
    @property
    def look_angle(self) -> Angular: ...
    @property
    def muzzle_velocity(self) -> float: ...
    @property
    def stability_coefficient(self) -> float: ...
    def with_elevation(self, barrel_elevation: Angular | float, /) -> PreparedShot: ...
    def __reduce__(self) -> tuple[Callable[..., PreparedShot], tuple[Any, ...]]: ...
    def __copy__(self) -> PreparedShot: ...
    def __deepcopy__(self, memo: object, /) -> PreparedShot: ...
    def _inputs(self, use: str, /) -> tuple[Shot, Config]: ...

# A prepared shot holds its config: config is then left out or None, and the
# arguments after it are given by keyword (or after an explicit None).
_Shot = Shot | PreparedShot

def prepare(shot: _Shot, config: Config | None) -> PreparedShot:
    """Reads the shot and the config once; every call takes the result in place
    of the shot and reads nothing of the Python objects again."""

def zero_elevation(shot: _Shot, config: Config | None = None, zero_distance: _Length = ...,
                   drag_factor: float = 1.0, method: _Method = "adaptive",
                   tolerance: float | None = None) -> Angular:
    """Barrel elevation from the horizontal that puts the trajectory on the line of
    sight at zero_distance (a Distance along the line of sight, or feet)."""

def trajectory(shot: _Shot, config: Config | None = None, at: Sequence[Any] = ...,
               key: str = "position.x",
               drag_factor: float = 1.0, points: bool = False, method: _Method = "adaptive",
               tolerance: float | None = None, fields: Sequence[str] | None = None,
               native: bool = False) -> dict[str, Any]:
    """Integrates the shot and returns {'rows': [...], 'key', 'stop',
    'stability_coefficient', 'barrel_elevation', 'muzzle_velocity', 'points'}."""

def derivative_evaluations() -> int:
    """Evaluations of the equations of motion by all flights since the engine loaded."""

@overload
def trajectories(shots: _Shot | Sequence[_Shot], config: Config | None = None,
                 at: Sequence[Any] = ...,
                 key: str = "position.x", zero_distance: _Length | None = None,
                 drag_factor: float = 1.0,
                 variations: Sequence[Mapping[str, Any]] | None = None,
                 threads: int | None = None, native: Literal[False] = False,
                 progress: _Progress | None = None) -> list[dict[str, Any] | BaseException]:
    """One trajectory() dict per flight, or the exception that flight raised;
    progress(done): the flights done so far, on the calling thread; raising cancels."""
@overload
def trajectories(shots: _Shot | Sequence[_Shot], config: Config | None = None,
                 at: Sequence[Any] = ...,
                 key: str = "position.x", zero_distance: _Length | None = None,
                 drag_factor: float = 1.0,
                 variations: Sequence[Mapping[str, Any]] | None = None,
                 threads: int | None = None, *, native: Literal[True],
                 progress: _Progress | None = None) -> dict[str, Any]:
    """All flights' rows as one native block, with 'errors' per flight."""

def monte_carlo(shot: _Shot, config: Config | None = None, distance: _Length = ...,
                n: int = ..., spreads: Mapping[str, Any] = ..., seed: int = ...,
                target: _Length | tuple[_Length, _Length] | None = None,
                threads: int | None = None, drag_factor: float = 1.0,
                progress: _Progress | None = None,
                target_center: tuple[_Length, _Length] | None = None,
                samples: range | None = None, lanes: int | None = None) -> dict[str, Any]:
    """Impacts of n sampled shots at distance (inches from the point of aim) and
    their statistics: in inches, mean_from_aim_in, spread_in, covariance_in2 and, with
    a target, mean_from_center_in and aim_from_center_in; mean and spread as Distance
    from the point of aim; with a target, the hit probability. With
    samples=range(start, stop), the part of the run that those samples make.
    progress(done): the samples flown so far, on the calling thread; raising cancels."""

def monte_carlo_merge(parts: Sequence[Mapping[str, Any]], /) -> dict[str, Any]:
    """The result of a whole monte_carlo() run from the parts that cover it in order;
    a part of another run (its digests, 'run', name what differs) or with block sums
    no run gives is refused with ValueError."""

# Samples per block of a Monte Carlo run's sums: parts start on a block.
MONTE_CARLO_BLOCK: int
