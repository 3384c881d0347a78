"""A point-mass trajectory engine on py_orbitalquarry_exts.

Shots are described with py_orbitalquarry objects (Shot, Config, Distance,
...); the engine reads them through the C-API table of
py_orbitalquarry_exts.bind, integrates natively and returns rows of
py_orbitalquarry values, or native points:

    zero_elevation(shot, config, zero_distance)   barrel elevation for a zero
                                                  made on the shot itself
    elevation_for_zero(shot, config, Zero(...))   barrel elevation of a rifle
                                                  zeroed in other conditions
                                                  (level by default)
    trajectory(shot, config, at)                  one shot's rows (zero=Zero(...),
                                                  key="los_distance")
    trajectories(shots, config, at)               many shots, or one shot's
                                                  variations, on native threads
    monte_carlo(shot, config, distance, n, spreads, seed)
                                                  impacts and hit probability
    monte_carlo(..., samples=range(start, stop)), monte_carlo_merge(parts)
                                                  a run in parts, merged into
                                                  the same bits
    hit_probability_over_range(shot, config, distances, n, spreads, seed, target)
                                                  dialled and held at each distance
    group_spread(extreme_spread, shots)           rifle's angular spread from a group
    table(result), to_pandas(result)              rows as columns named with
                                                  their units, a batch's with
                                                  its flights and what they
                                                  varied (to_xarray: flight x
                                                  distance)
    parse_quantity("59F", "temperature")          a value typed with its unit,
                                                  as a py_orbitalquarry quantity
    derivative_evaluations()                      integration work so far
    FlightError                                   a flight or zero search with no
                                                  result (a ValueError), its reason
                                                  and quantities as attributes
    prepare(shot, config)                         the shot read once: a PreparedShot,
                                                  taken by every call in place of
                                                  the shot (config left out)
    true_shot(shot, config, zero, observations, fit)
                                                  the muzzle velocity, a drag scale
                                                  per Mach band, or both, fitted to
                                                  observed come-ups, drops and times
                                                  of flight (trelix_engine.truing)

`drag_factor`, which every call takes (default 1), multiplies the drag
curve of the shot's drag model at every Mach number: 0.95 flies the bullet
with 5 % less drag, as a ballistic coefficient 1/0.95 times the shot's
would.

Each call's docstring gives its arguments and its result. The command-line
tool is `trelix` (or `python -m trelix_engine`, see trelix_engine.cli).
trelix_engine.cluster runs batches and Monte Carlo on a Dask cluster (the
[dask] extra; it is imported only when asked for).
"""

from ._native import (
    FlightError,
    PreparedShot,
    derivative_evaluations,
    monte_carlo,
    monte_carlo_merge,
    prepare,
)
from .shooting import (
    Zero,
    aimed_at,
    elevation_for_zero,
    group_spread,
    hit_probability_over_range,
    table,
    to_pandas,
    to_xarray,
    trajectories,
    trajectory,
    zero_elevation,
)
from .truing import (
    DragBand,
    Observation,
    Prediction,
    Residual,
    Truing,
    predict,
    scaled_table,
    true_shot,
)
from .units import parse_quantity
from . import _native, shooting, truing

# Constants are bound here, not imported by name, so that their comments
# document them (the API page).

#: Samples per block of a Monte Carlo run's sums: a part of a run
#: (monte_carlo(..., samples=range(start, stop))) starts on a block.
MONTE_CARLO_BLOCK: int = _native.MONTE_CARLO_BLOCK

#: The expected extreme spread of a group of N shots from a round normal
#: distribution, in standard deviations along one axis, for N from 2 to 10
#: ({N: factor}); group_spread() divides a group's extreme spread by it.
EXTREME_SPREAD_FACTOR: dict[int, float] = shooting.EXTREME_SPREAD_FACTOR

#: The Mach numbers that divide the drag curve into the bands true_shot()
#: fits a scale to, fastest first: supersonic from Mach 1.2 up, transonic
#: from 0.9 to 1.2, subsonic below 0.9.
DEFAULT_BREAKPOINTS: tuple[float, ...] = truing.DEFAULT_BREAKPOINTS

__all__ = [
    "parse_quantity",
    "MONTE_CARLO_BLOCK",
    "EXTREME_SPREAD_FACTOR",
    "DEFAULT_BREAKPOINTS",
    "DragBand",
    "Observation",
    "Prediction",
    "FlightError",
    "PreparedShot",
    "Residual",
    "Truing",
    "Zero",
    "aimed_at",
    "group_spread",
    "hit_probability_over_range",
    "derivative_evaluations",
    "elevation_for_zero",
    "monte_carlo",
    "monte_carlo_merge",
    "predict",
    "prepare",
    "scaled_table",
    "table",
    "to_pandas",
    "to_xarray",
    "trajectories",
    "trajectory",
    "true_shot",
    "zero_elevation",
]
