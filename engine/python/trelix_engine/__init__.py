"""A point-mass trajectory engine on py_orbitalquarry_exts.

Shots are described with py_orbitalquarry objects (Shot, Config, Distance,
...); the engine reads them through the C-API table of
py_orbitalquarry_exts.bind, integrates natively and returns rows of
py_orbitalquarry values, or native points:

    zero_elevation(shot, config, zero_distance)   barrel elevation for a zero
    trajectory(shot, config, at)                  one shot's rows
    trajectories(shots, config, at)               many shots, or one shot's
                                                  variations, on native threads
    monte_carlo(shot, config, distance, n, spreads, seed)
                                                  impacts and hit probability
    derivative_evaluations()                      integration work so far
    prepare(shot, config)                         the shot read once: a PreparedShot,
                                                  taken by every call in place of
                                                  the shot (config left out)

Each call's docstring gives its arguments and its result. The command-line
tool is `trelix` (or `python -m trelix_engine`, see trelix_engine.cli).
"""

from ._native import (
    PreparedShot,
    derivative_evaluations,
    monte_carlo,
    prepare,
    trajectories,
    trajectory,
    zero_elevation,
)

__all__ = [
    "PreparedShot",
    "derivative_evaluations",
    "monte_carlo",
    "prepare",
    "trajectories",
    "trajectory",
    "zero_elevation",
]
