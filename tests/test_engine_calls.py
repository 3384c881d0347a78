"""What every call of the example engine owes its caller, whatever the
call: each required argument missing in turn is a TypeError, progress
counts the items done (monotone, never above n, ending at n), a batch's
native summary arrays match its flights, a MemoryError ends a batch, the
errors a batch returns are objects of their own, and the zero search can
raise the barrel above a steep line of sight."""

import gc
import math
import sys

import numpy as np
import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
RANGES = [q.Distance(100 * i, U.Yard) for i in range(1, 6)]

REQUIRED = {
    "trajectory": {"shot": make_shot(), "config": q.Config(), "at": RANGES},
    "zero_elevation": {"shot": make_shot(), "config": q.Config(),
                       "zero_distance": q.Distance(100, U.Yard)},
    "trajectories": {"shots": [make_shot()], "config": q.Config(), "at": RANGES},
    "monte_carlo": {"shot": make_shot(), "config": q.Config(),
                    "distance": q.Distance(300, U.Yard), "n": 4, "spreads": None, "seed": 1},
}
MISSING = [(name, i) for name, args in REQUIRED.items() for i in range(len(args))]


@pytest.mark.parametrize("function, index", MISSING,
                         ids=[f"{f}-{list(REQUIRED[f])[i]}" for f, i in MISSING])
def test_each_required_argument_missing_in_turn(engine, function, index):
    names = list(REQUIRED[function])
    missing = names[index]
    call = getattr(engine._native, function)  # the native calls check their own arguments
    keywords = {k: v for k, v in REQUIRED[function].items() if k != missing}
    message = rf"^{function}\(\) missing required argument '{missing}' \(pos {index + 1}\)$"
    with pytest.raises(TypeError, match=message):
        call(**keywords)
    # The arguments before it given by position, the rest by keyword.
    positional = [REQUIRED[function][k] for k in names[:index]]
    later = {k: REQUIRED[function][k] for k in names[index + 1:]}
    with pytest.raises(TypeError, match=message):
        call(*positional, **later)
    call(*positional, REQUIRED[function][missing], **later)  # and complete, it runs


# ---- Progress --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def slow_shot(engine):
    """A shot whose wind changes every 0.0075 ft, prepared: the steps end at
    each change, so each trial of its zero at 600 yd is a flight of 240 000
    steps, and the zero with its flight takes some 0.4 s here, one thread
    however many cores there are: sixteen times the 25 ms the caller waits
    between two progress reports."""
    shot = make_shot(latitude=None, azimuth=None)
    shot.winds = [q.Wind(q.Velocity(1 + i % 2, U.MPH), q.Angular(90, U.Degree),
                         q.Distance(0.0075 * (i + 1), U.Foot)) for i in range(240000)]
    return engine.prepare(shot, q.Config())


def check_progress(seen, n):
    assert seen and seen[-1] == n
    assert seen == sorted(seen)
    assert max(seen) <= n


def test_progress_counts_the_flights_done(engine, slow_shot):
    """The slow flight last: the other workers run out of items while it
    flies, and the reports in the meantime must still count it as not
    done (counting items started would say more than n)."""
    n = 40
    seen = []
    far = q.Distance(600, U.Yard)
    batch = engine.trajectories([engine.prepare(make_shot(), q.Config())] * (n - 1) + [slow_shot],
                                None, [far], zero_distance=far, threads=8, progress=seen.append)
    assert all(isinstance(r, dict) for r in batch)
    check_progress(seen, n)
    assert len(seen) >= 2 and seen[-2] < n  # reports came while the slow flight flew


def test_monte_carlo_progress(engine):
    seen = []
    n = 20000
    engine.monte_carlo(make_shot(), q.Config(), q.Distance(300, U.Yard), n,
                       {"muzzle_velocity": 10.0}, 3, threads=3, progress=seen.append)
    check_progress(seen, n)


# ---- Batch results ---------------------------------------------------------------------

def test_native_summary_arrays_are_those_of_the_flights(engine):
    shots = [make_shot(velocity=v, twist=t) for v, t in ((2400.0, 12.0), (2700.0, 9.0),
                                                         (3000.0, 11.0))]
    config = q.Config()
    native = engine.trajectories(shots, config, RANGES, threads=2, native=True)
    for i, shot in enumerate(shots):
        single = engine.trajectory(shot, config, RANGES)
        assert native["muzzle_velocity"][i] == single["muzzle_velocity"]
        assert native["stability_coefficient"][i] == single["stability_coefficient"]
        assert native["barrel_elevation"][i] == single["barrel_elevation"]._rad


# Configs that end a flight for each reason; rows keyed by Mach make every
# flight fly on to its own end after its row.
ENDS = {"minimum_velocity": q.Config(cMinimumVelocity=2000.0),
        "maximum_drop": q.Config(cMaximumDrop=-5.0),
        "minimum_altitude": q.Config()}


@pytest.mark.parametrize("threads", [1, 3])
def test_each_flight_of_a_batch_reports_why_it_ended(engine, threads):
    """A batch whose flights end for different reasons (prepared shots, each
    with its own config) reports each flight's own stop, in both forms of
    result; the first flight's is no pattern for the others."""
    order = ["minimum_velocity", "maximum_drop", "minimum_altitude", "maximum_drop",
             "minimum_velocity", "minimum_altitude"]
    shots = [engine.prepare(make_shot(), ENDS[end]) for end in order]
    at, key = [2.0], "mach"
    assert [engine.trajectory(p, at=at, key=key)["stop"] for p in shots] == order
    native = engine.trajectories(shots, at=at, key=key, threads=threads, native=True)
    assert native["stop"] == order and native["errors"] == [None] * len(order)
    dicts = engine.trajectories(shots, at=at, key=key, threads=threads)
    assert [result["stop"] for result in dicts] == order


class Exhausting:
    """A shot whose reading runs out of memory."""

    def __getattr__(self, name):
        raise MemoryError("no room for " + name)


@pytest.mark.parametrize("native", [False, True])
def test_memory_error_while_reading_a_shot_ends_the_batch(engine, native):
    """A shot that cannot be read is an error in its place; running out of
    memory is not the shot's fault and ends the whole call."""
    with pytest.raises(MemoryError, match="^no room for "):
        engine.trajectories([make_shot(), Exhausting(), make_shot()], q.Config(), RANGES,
                            native=native)


class Unreadable:
    def __getattr__(self, name):
        raise LookupError("unreadable " + name)


@pytest.mark.parametrize("native", [False, True])
def test_errors_in_a_batch_are_objects_of_their_own(engine, native):
    """Each shot's error is held by the result alone: after many batches
    and a collection every error is whole, and its only holders are the
    result and this test."""
    results = []
    for _ in range(200):
        batch = engine.trajectories([Unreadable(), make_shot(), Unreadable()], q.Config(),
                                    RANGES[:1], native=native)
        results.append(batch["errors"] if native else batch)
        junk = [object() for _ in range(50)]  # reuse of freed memory shows as garbage
        del junk
    gc.collect()
    for errors in results:
        for i in (0, 2):
            error = errors[i]
            assert type(error) is LookupError and str(error).startswith("unreadable ")
            assert sys.getrefcount(error) == 3  # the list, `error`, the argument
            del error


# ---- The zero search -------------------------------------------------------------------

@pytest.mark.parametrize("look", [50.0, 70.0])
def test_zero_above_a_steep_line_of_sight(engine, look):
    """The search may raise the barrel up to 45 degrees above the line of
    sight, not above the horizontal: a line of sight steeper than 45
    degrees still has its zero."""
    shot = make_shot()
    shot.look_angle = q.Angular(look, U.Degree)
    zero = q.Distance(300, U.Yard)
    elevation = engine.zero_elevation(shot, q.Config(), zero)
    assert elevation.get_in(U.Degree) > look
    shot.barrel_elevation = elevation
    x = zero._feet * math.cos(math.radians(look))
    row = engine.trajectory(shot, q.Config(), [x])["rows"][0]
    assert abs(row["position"].y - x * math.tan(math.radians(look))) < 0.01  # on the line


def test_flight_reaches_the_largest_request_of_an_unsorted_at(engine):
    shot = make_shot()
    at = [q.Distance(y, U.Yard) for y in (500, 1000, 200)]
    rows = engine.trajectory(shot, q.Config(), at)["rows"]
    assert [round(r["distance"].get_in(U.Yard), 6) for r in rows] == [500, 1000, 200]
    alone = engine.trajectory(shot, q.Config(), at[1:2])["rows"][0]
    assert rows[1]["drop"]._feet == alone["drop"]._feet
    assert np.isfinite(rows[2]["drop"]._feet)
