"""A batch as a table: the conversion alone, after the batch has flown.

trelix_engine.to_pandas() of a native batch of 1000 flights x 11 rows
(one shot's muzzle-velocity variations, the demo shot zeroed at 100 yd)
against the same columns made by hand with NumPy from the native array
(the flight index, then each table column as the native column times its
unit factor), and against those columns put into a pandas.DataFrame as a
user would. Both sides make the same numbers (checked bit for bit first).
"""

from timing import Ratio, at_most, calibrate, interleave

FLIGHTS = 1000
ROWS = 11


def run(bench):
    import numpy as np
    import pandas
    import py_orbitalquarry as q
    import trelix_engine

    U = q.Unit
    shot = q.Shot(q.Weapon(sight_height=q.Distance(1.5, U.Inch), twist=q.Distance(10, U.Inch)),
                  q.Ammo(q.DragModel(0.243, q.TableG7, weight=175.0, diameter=0.308,
                                     length=1.24), q.Velocity(2600, U.FPS)),
                  atmo=q.Atmo.icao())
    config = q.Config()
    shot.barrel_elevation = trelix_engine.zero_elevation(shot, config, q.Distance(100, U.Yard))
    at = [q.Distance(100 * i, U.Yard) for i in range(ROWS)]
    speeds = [{"muzzle_velocity": 2500.0 + 0.2 * i} for i in range(FLIGHTS)]
    batch = trelix_engine.trajectories(shot, config, at, variations=speeds, native=True)
    columns = trelix_engine.shooting._columns("imperial")
    where = [batch["columns"].index(c.native) for c in columns]

    def by_hand():
        rows = np.asarray(batch["rows"]).reshape(-1, len(batch["columns"]))
        made = {"flight": np.repeat(np.arange(FLIGHTS), ROWS)}
        for c, k in zip(columns, where):
            made[c.name] = rows[:, k] * c.factor
        return made

    frame = trelix_engine.to_pandas(batch)
    for name, values in by_hand().items():
        if not np.array_equal(frame[name].to_numpy(), values):
            raise AssertionError(f"to_pandas() differs from the NumPy columns in {name}")

    def block(work):
        import time

        def timed(reps):
            start = time.perf_counter_ns()
            for _ in range(reps):
                work()
            return time.perf_counter_ns() - start
        return timed

    sides = {"to_pandas": block(lambda: trelix_engine.to_pandas(batch)),
             "numpy": block(by_hand),
             "numpy frame": block(lambda: pandas.DataFrame(by_hand()))}
    reps = {name: calibrate(side, bench.block_ns) for name, side in sides.items()}
    ours, numpy_columns, numpy_frame = interleave(
        [lambda name=name: sides[name](reps[name]) for name in sides], bench.rounds)
    section = "tables"
    bench.add(section, f"to_pandas() of a native batch ({FLIGHTS} flights x {ROWS} rows) / "
              "the same columns made with NumPy", Ratio.of(
                  ours, numpy_columns, reps["numpy"] / reps["to_pandas"]), at_most(1.2))
    bench.add(section, "to_pandas() / the NumPy columns put into a pandas.DataFrame", Ratio.of(
        ours, numpy_frame, reps["numpy frame"] / reps["to_pandas"]))
