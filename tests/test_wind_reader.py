"""TRELIX_WindSock_from_pytuple through the C-API table."""

import math
import sys

import pytest

from _reader_recording import EMPTY_WIND_SOCK, Injected, Node, Tracker
from _traceback import BIND_FILE, LINE, bind_entries, newest_entry

QUALNAME = "py_orbitalquarry_exts.bind.TRELIX_WindSock_from_pytuple"


def wind_spec(tag, velocity, direction, until, max_distance=1e8):
    return Node(tag, velocity=Node("velocity", _fps=velocity),
                direction_from=Node("direction_from", _rad=direction),
                until_distance=Node("until_distance", _feet=until),
                MAX_DISTANCE_FEET=max_distance)


def wind_log(tag):
    return [(f"{tag}.velocity", LINE.wind_velocity), ("velocity._fps", LINE.wind_velocity),
            (f"{tag}.direction_from", LINE.wind_direction_from),
            ("direction_from._rad", LINE.wind_direction_from),
            (f"{tag}.until_distance", LINE.wind_until_distance),
            ("until_distance._feet", LINE.wind_until_distance),
            (f"{tag}.MAX_DISTANCE_FEET", LINE.wind_max_distance)]


TWO_WINDS_LOG = wind_log("w0") + wind_log("w1")


def two_winds(tracker):
    return (tracker.make(wind_spec("w0", 10.0, 0.5, 300.0)),
            tracker.make(wind_spec("w1", 4.0, -1.0, 900.0, 5e7)))


def assert_failed(result, exc, exc_type, line):
    assert result == EMPTY_WIND_SOCK
    assert type(exc) is exc_type
    assert newest_entry(exc) == (BIND_FILE, QUALNAME, line)


def test_none_has_no_len(tm):
    result, exc = tm.wind_sock_from_pytuple_ex(None)
    assert_failed(result, exc, TypeError, LINE.wind_size)
    assert str(exc) == "object of type 'NoneType' has no len()"
    assert bind_entries(exc) == [(QUALNAME, LINE.wind_size)]


def test_empty_tuple_gives_the_default_schedule(tm):
    assert tm.wind_sock_from_pytuple_ex(()) == (EMPTY_WIND_SOCK, None)


def test_one_wind_schedule_starts_on_it(tm):
    from py_orbitalquarry import Angular, Distance, Unit, Velocity, Wind

    wind = Wind(Velocity(10, Unit.FPS), Angular(0, Unit.Radian), Distance(500, Unit.Foot))
    assert tm.wind_sock_from_pytuple((wind,)) == {
        "winds": [(10.0, 0.0, 500.0, 1e8)], "current": 0, "next_range": 500.0,
        "last_vector_cache": (10.0, 0.0, 0.0)}


def test_reads_in_order_keeps_tuple_order_and_releases(tm):
    tracker = Tracker()
    winds = two_winds(tracker)  # until 300 then 900 ...
    winds = winds[::-1]         # ... given in decreasing order
    counts = [sys.getrefcount(w) for w in winds]
    tuple_count = sys.getrefcount(winds)
    record = tm.wind_sock_from_pytuple(winds)
    assert record["winds"] == [(4.0, -1.0, 900.0, 5e7), (10.0, 0.5, 300.0, 1e8)]
    assert record["current"] == 0
    assert record["next_range"] == 900.0
    assert record["last_vector_cache"] == pytest.approx((4 * math.cos(-1.0), 0.0,
                                                          4 * math.sin(-1.0)), rel=1e-15)
    assert tracker.log == [entry for entry, _ in wind_log("w1") + wind_log("w0")]
    assert [sys.getrefcount(w) for w in winds] == counts
    assert sys.getrefcount(winds) == tuple_count
    assert tracker.alive() == list(winds[::-1])


@pytest.mark.parametrize("index", range(len(TWO_WINDS_LOG)))
def test_failure_at_each_read_gives_the_empty_schedule(tm, index):
    tracker = Tracker(fail_at=index)
    winds = two_winds(tracker)
    counts = [sys.getrefcount(w) for w in winds]
    tuple_count = sys.getrefcount(winds)
    result, exc = tm.wind_sock_from_pytuple_ex(winds)
    line = TWO_WINDS_LOG[index][1]
    assert_failed(result, exc, Injected, line)
    assert bind_entries(exc) == [(QUALNAME, line)]
    assert tracker.log == [entry for entry, _ in TWO_WINDS_LOG[:index + 1]]
    del exc
    assert [sys.getrefcount(w) for w in winds] == counts
    assert sys.getrefcount(winds) == tuple_count
    assert tracker.alive() == list(winds)


def test_missing_max_distance_after_the_other_three(tm):
    tracker = Tracker()
    wind = wind_spec("w0", 10.0, 0.0, 500.0)
    del wind.attrs["MAX_DISTANCE_FEET"]
    result, exc = tm.wind_sock_from_pytuple_ex((tracker.make(wind),))
    assert_failed(result, exc, AttributeError, LINE.wind_max_distance)
    assert tracker.log == [entry for entry, _ in wind_log("w0")]


@pytest.mark.parametrize("tag, spec, line", [
    ("velocity", wind_spec("w", "fast", 0.0, 1.0), LINE.wind_velocity),
    ("direction", wind_spec("w", 1.0, None, 1.0), LINE.wind_direction_from),
    ("until", wind_spec("w", 1.0, 0.0, "far"), LINE.wind_until_distance),
    ("max", wind_spec("w", 1.0, 0.0, 1.0, "x"), LINE.wind_max_distance),
])
def test_values_that_are_not_numbers(tm, tag, spec, line):
    result, exc = tm.wind_sock_from_pytuple_ex((Tracker().make(spec),))
    assert_failed(result, exc, TypeError, line)


def test_ints_are_accepted(tm):
    record = tm.wind_sock_from_pytuple((Tracker().make(wind_spec("w", 12, 0, 600, 100)),))
    assert record["winds"] == [(12.0, 0.0, 600.0, 100.0)]


def test_stand_in_winds(tm):
    from py_orbitalquarry import Angular, Distance, Unit, Velocity, Wind

    winds = (Wind(Velocity(5, Unit.MPS), Angular(45, Unit.Degree), Distance(200, Unit.Meter)),
             Wind(Velocity(8, Unit.MPH), Angular(-90, Unit.Degree), Distance(800, Unit.Yard)))
    record = tm.wind_sock_from_pytuple(winds)
    assert record["winds"] == [
        (w.velocity._fps, w.direction_from._rad, w.until_distance._feet, w.MAX_DISTANCE_FEET)
        for w in winds]
    assert record["next_range"] == winds[0].until_distance._feet


def test_reservation_failures_are_translated(tm):
    # Beyond the vector's maximum size: the standard length error.
    result, exc = tm.wind_sock_from_sized_tuple_ex(tm.wind_vector_max_size() + 1)
    assert_failed(result, exc, RuntimeError, LINE.wind_reserve)
    assert str(exc) == "vector::reserve"
    # Within it but far beyond any memory: bad_alloc.
    result, exc = tm.wind_sock_from_sized_tuple_ex(tm.wind_vector_max_size())
    assert_failed(result, exc, MemoryError, LINE.wind_reserve)


def test_a_list_is_refused_not_read_as_a_tuple(tm):
    # Callers let only tuples through; anything else must not be misread.
    result, exc = tm.wind_sock_from_pytuple_ex([Tracker().make(wind_spec("w", 1.0, 0.0, 1.0))])
    assert_failed(result, exc, SystemError, LINE.wind_size)
