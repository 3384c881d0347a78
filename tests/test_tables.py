"""A batch as a table, as an analyst takes it: table(), to_pandas() and
to_xarray() of trajectories() results, rows as dicts or native, with the
flight's index and what each flight varied as columns."""

import math
import os
import re
import statistics
import time

import numpy as np
import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
CONFIG = q.Config()
AT = [q.Distance(d, U.Yard) for d in (0, 300, 600, 900)]
# What the flights vary: a faster load, a wind and a raised barrel, the
# shot as it is ({}), and one that cannot fly (its flight is left out).
VARIATIONS = [
    {"muzzle_velocity": q.Velocity(2500, U.FPS), "bc": 0.25},
    {},
    {"wind_speed": q.Velocity(5, U.MPH), "wind_direction": q.Angular(45, U.Degree)},
    {"bc": -1.0},
    {"barrel_elevation": q.Angular(3.0, U.MOA), "muzzle_velocity": 2700.0},
]
# The columns of what the flights vary: (entry, the unit of the column).
VARIED = {
    "imperial": {"muzzle_velocity_fps": ("muzzle_velocity", U.FPS), "bc": ("bc", None),
                 "barrel_elevation_moa": ("barrel_elevation", U.MOA),
                 "barrel_elevation_mrad": ("barrel_elevation", U.MRad),
                 "wind_speed_mph": ("wind_speed", U.MPH),
                 "wind_direction_deg": ("wind_direction", U.Degree)},
    "metric": {"muzzle_velocity_mps": ("muzzle_velocity", U.MPS), "bc": ("bc", None),
               "barrel_elevation_moa": ("barrel_elevation", U.MOA),
               "barrel_elevation_mrad": ("barrel_elevation", U.MRad),
               "wind_speed_mps": ("wind_speed", U.MPS),
               "wind_direction_deg": ("wind_direction", U.Degree)},
}
BASE = {"muzzle_velocity": (q.Velocity, U.FPS), "wind_speed": (q.Velocity, U.FPS),
        "barrel_elevation": (q.Angular, U.Radian), "wind_direction": (q.Angular, U.Radian)}


def in_unit(entry, value, unit):
    """A variation's value (a unit value, or a number in the engine's base unit) in `unit`."""
    if unit is None:
        return float(value)
    kind, base = BASE[entry]
    return (value if isinstance(value, kind) else kind(value, base)).get_in(unit)


@pytest.fixture(scope="module")
def shot(engine):
    shot = make_shot(wind=(10.0, 90.0))
    shot.barrel_elevation = engine.zero_elevation(shot, CONFIG, q.Distance(100, U.Yard))
    return shot


def close(a, b):
    """Equal columns: the same bits, or (a native row's angle made with one
    factor where a dict row's unit divides) within a few units in the last place."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.allclose(a, b, rtol=4e-16 * 8, atol=0.0, equal_nan=True)


@pytest.mark.parametrize("units", ["imperial", "metric"])
@pytest.mark.parametrize("native", [False, True], ids=["dict", "native"])
def test_a_varied_batch_is_its_flights_one_after_another(engine, shot, native, units):
    batch = engine.trajectories(shot, CONFIG, AT, variations=VARIATIONS, native=native)
    columns = engine.table(batch, units, variations=VARIATIONS)
    # Flight index, then the varied inputs (in one order), then the rows.
    singles = engine.trajectories(shot, CONFIG, AT, variations=VARIATIONS)
    row_names = list(engine.table(singles[0], units))
    assert list(columns) == ["flight", *VARIED[units], *row_names]
    assert isinstance(singles[3], ValueError)  # bc=-1: it has no rows
    flown = [0, 1, 2, 4]
    assert list(columns["flight"]) == [i for i in flown for _ in AT]
    for i in flown:
        mine = np.asarray(columns["flight"]) == i
        alone = engine.table(singles[i], units)
        for name in row_names:
            assert close(np.asarray(columns[name])[mine], alone[name]), (i, name)
        for name, (entry, unit) in VARIED[units].items():
            given = VARIATIONS[i].get(entry)
            expected = math.nan if given is None else in_unit(entry, given, unit)
            assert close(np.asarray(columns[name])[mine], [expected] * len(AT)), (i, name)
    # A native batch's table is its to_pandas() frame, bit for bit.
    frame = engine.to_pandas(batch, units, variations=VARIATIONS)
    assert list(frame.columns) == list(columns)
    assert str(frame["flight"].dtype) == "int64"
    for name, values in columns.items():
        assert np.array_equal(frame[name].to_numpy(), np.asarray(values), equal_nan=True), name


@pytest.mark.parametrize("native", [False, True], ids=["dict", "native"])
def test_a_batch_of_shots_is_their_single_calls(engine, shot, native):
    shots = [shot, make_shot(velocity=2300.0), make_shot(bc=0.3, wind=(5.0, 270.0))]
    for s in shots[1:]:
        s.barrel_elevation = shot.barrel_elevation
    batch = engine.trajectories(shots, CONFIG, AT, native=native, threads=2)
    frame = engine.to_pandas(batch)
    assert frame["flight"].tolist() == [0] * 4 + [1] * 4 + [2] * 4
    for i, s in enumerate(shots):
        alone = engine.to_pandas(engine.trajectory(s, CONFIG, AT))
        mine = frame[frame["flight"] == i].drop(columns="flight").reset_index(drop=True)
        assert list(mine.columns) == list(alone.columns)
        for name in alone.columns:
            assert close(mine[name], alone[name]), (i, name)


def test_a_pandas_without_frames_from_blocks_gives_the_same_frame(engine, shot, monkeypatch):
    """pandas before 2.3 has no create_dataframe_from_blocks: its constructor then."""
    pandas = pytest.importorskip("pandas")
    batch = engine.trajectories(shot, CONFIG, AT, variations=VARIATIONS, native=True)
    made = engine.to_pandas(batch, variations=VARIATIONS)
    monkeypatch.delattr(pandas.api.internals, "create_dataframe_from_blocks")
    pandas.testing.assert_frame_equal(engine.to_pandas(batch, variations=VARIATIONS), made)


def test_a_single_native_result_and_a_batch_of_nothing(engine, shot):
    native = engine.trajectory(shot, CONFIG, AT, native=True)
    alone = engine.table(engine.trajectory(shot, CONFIG, AT))
    for made in (engine.table(native), engine.to_pandas(native)):
        assert list(made) == list(alone)
        assert all(close(made[name], alone[name]) for name in alone)
    for empty in (engine.trajectories([], CONFIG, AT), engine.trajectories([], CONFIG, AT,
                                                                           native=True)):
        frame = engine.to_pandas(empty)
        assert frame.shape == (0, 14) and list(frame.columns)[:2] == ["flight", "time_s"]
    # Dict rows made with fields= give those columns only.
    slim = engine.trajectories([shot], CONFIG, AT, key="los_distance", fields=["time", "drop"])
    assert list(engine.table(slim)) == ["flight", "time_s", "drop_in"]


def test_to_xarray_has_flights_by_distances_with_units(engine, shot):
    xarray = pytest.importorskip("xarray")
    for native in (False, True):
        batch = engine.trajectories(shot, CONFIG, AT, variations=VARIATIONS, native=native)
        data = engine.to_xarray(batch, "metric", variations=VARIATIONS)
        assert isinstance(data, xarray.Dataset)
        assert dict(data.sizes) == {"flight": 4, "distance": 4}
        assert data["flight"].values.tolist() == [0, 1, 2, 4]
        assert data["distance"].values == pytest.approx([0.0, 274.32, 548.64, 822.96])
        assert data["distance"].attrs["units"] == "m"
        assert data["drop_cm"].dims == ("flight", "distance")
        assert data["drop_cm"].attrs["units"] == "cm"
        assert data["muzzle_velocity_mps"].dims == ("flight",)
        assert data["muzzle_velocity_mps"].values[0] == pytest.approx(762.0)
        table = engine.table(batch, "metric", variations=VARIATIONS)
        assert np.array_equal(data["drop_cm"].values.ravel(), np.asarray(table["drop_cm"]))
        third = data["distance"].values[2]
        assert data["drop_cm"].sel(flight=4, distance=third).item() == table["drop_cm"][-2]
    alone = engine.to_xarray(engine.trajectory(shot, CONFIG, AT))
    assert dict(alone.sizes) == {"distance": 4} and alone["speed_fps"].attrs["units"] == "ft/s"


@pytest.mark.parametrize("call", ["table", "to_pandas", "to_xarray"])
@pytest.mark.parametrize("result, what", [
    (lambda e, s: e.monte_carlo(s, CONFIG, 1000.0, 16, {"muzzle_velocity": 5.0}, 1, target=1.0),
     "a monte_carlo() result"),
    (lambda e, s: e.monte_carlo(s, CONFIG, 1000.0, 16, {}, 1, samples=range(0, 16)),
     "a monte_carlo(..., samples=) part"),
    (lambda e, s: e.hit_probability_over_range(s, CONFIG, [300.0], 16, {}, 1, 1.0),
     "a list of monte_carlo() results (hit_probability_over_range())"),
    (lambda e, s: e.trajectories(s, CONFIG, AT, variations=[{"bc": -1.0}])[0],
     "the exception of a flight that failed (ValueError: ammo.dm.BC must be a finite number "
     "> 0, got -1)"),
    (lambda e, s: s, "Shot"),
    (lambda e, s: [s, s], "a list of Shot"),
    (lambda e, s: {"stop": "target"}, "a dict without trajectory rows"),
], ids=["monte_carlo", "part", "over-range", "failed-flight", "shot", "shots", "dict"])
def test_another_calls_result_is_named_with_what_is_taken(engine, shot, call, result, what):
    if call == "to_xarray":
        pytest.importorskip("xarray")
    with pytest.raises(TypeError, match=rf"^{call}\(\) takes the result of trajectory\(\) or "
                                        rf"trajectories\(\) \(rows as dicts or native=True\); "
                                        rf"got {re.escape(what)}$"):
        getattr(engine, call)(result(engine, shot))


@pytest.mark.parametrize("call", ["table", "to_pandas"])
@pytest.mark.parametrize("result, variations, error, message", [
    (lambda e, s: e.trajectory(s, CONFIG, AT), [{}], TypeError,
     r"^{call}\(\) takes variations with a trajectories\(\) batch: a trajectory\(\) result is "
     r"one flight$"),
    (lambda e, s: e.trajectories(s, CONFIG, AT, variations=[{}, {}], native=True), [{}],
     ValueError, r"^{call}\(\) was given 1 variations for a batch of 2 flights: give those the "
                 r"batch flew$"),
    (lambda e, s: e.trajectories(s, CONFIG, AT, variations=[{}]), [{"speed": 1.0}], ValueError,
     r"^variations\[0\] has the unknown entry 'speed' \(a batch varies muzzle_velocity, bc, "),
    (lambda e, s: e.trajectories(s, CONFIG, AT, variations=[{}]), [{"bc": "x"}], TypeError,
     r"^variations\[0\]\[bc\] must be a number, got str$"),
    (lambda e, s: e.trajectories(s, CONFIG, AT, variations=[{}]), {"bc": 1.0}, TypeError,
     r"^{call}\(\) takes variations as the sequence of dicts given to trajectories\(\), got "
     r"dict$"),
], ids=["single", "count", "entry", "value", "not-a-sequence"])
def test_variations_that_are_not_the_batchs(engine, shot, call, result, variations, error,
                                            message):
    with pytest.raises(error, match=message.replace("{call}", call)):
        getattr(engine, call)(result(engine, shot), variations=variations)


@pytest.mark.skipif(bool(os.environ.get("TRELIX_SANITIZED")),
                    reason="a cost measured on an instrumented build says nothing of the real one")
def test_to_pandas_of_a_native_batch_costs_what_numpy_columns_cost(engine, shot):
    """The conversion alone, 1000 flights of 11 rows: to_pandas() against
    the same columns made with NumPy from the native array, timed side by
    side in alternating order (the median ratio is near 1; the bound leaves
    room for a busy machine)."""
    at = [q.Distance(100 * i, U.Yard) for i in range(11)]
    speeds = [{"muzzle_velocity": 2500.0 + i * 0.2} for i in range(1000)]
    batch = engine.trajectories(shot, CONFIG, at, variations=speeds, native=True)
    names = engine.shooting._columns("imperial")
    where = [batch["columns"].index(c.native) for c in names]
    factors = [c.factor for c in names]

    def by_hand():
        rows = np.asarray(batch["rows"]).reshape(-1, len(batch["columns"]))
        made = {"flight": np.repeat(np.arange(1000), 11)}
        for c, k, f in zip(names, where, factors):
            made[c.name] = rows[:, k] * f
        return made

    by_hand_frame = by_hand()
    frame = engine.to_pandas(batch)
    for name, values in by_hand_frame.items():
        assert np.array_equal(frame[name].to_numpy(), values), name
    ratios = []
    for round_ in range(41):
        times = {}
        for side in (("ours", "numpy") if round_ % 2 else ("numpy", "ours")):
            start = time.perf_counter()
            for _ in range(5):
                engine.to_pandas(batch) if side == "ours" else by_hand()
            times[side] = time.perf_counter() - start
        ratios.append(times["ours"] / times["numpy"])
    assert statistics.median(ratios) < 2.0, sorted(ratios)
