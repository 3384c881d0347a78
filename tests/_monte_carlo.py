"""What the tests of Monte Carlo in parts and on a cluster share: a shot
aimed at a far target, its spreads, and a run's values to compare bit for
bit."""

import py_orbitalquarry as q

U = q.Unit
SPREADS = {"muzzle_velocity": q.Velocity(12, U.FPS), "bc": 0.004,
           "wind_speed": q.Velocity(2, U.MPH), "wind_direction": q.Angular(10, U.Degree),
           "range": q.Distance(5, U.Yard)}
FAR = q.Distance(600, U.Yard)
TARGET = q.Distance(8, U.Inch)


def aimed(engine, shot):
    shot.barrel_elevation = engine.zero_elevation(shot, q.Config(), FAR)
    return shot


def bits(result):
    """Every value of a Monte Carlo result as plain numbers, the impacts as
    their bytes (NaN included), to compare two runs bit for bit."""
    out = {k: v for k, v in result.items() if k not in ("mean", "spread", "distance")}
    for name in ("mean", "spread"):
        out[name] = {k: (v._feet if k in ("windage", "height") else v._rad)
                     for k, v in result[name].items()}
    out["distance"] = result["distance"]._feet
    out["windage_in"], out["height_in"] = bytes(result["windage_in"]), bytes(result["height_in"])
    return out
