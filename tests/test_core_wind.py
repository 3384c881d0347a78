"""Wind schedule: segment vectors, the one-segment-per-call cursor, push, copies."""

import math

import pytest

ZERO = (0.0, 0.0, 0.0)
FAR = 1e8


def vec(velocity, direction):
    return (velocity * math.cos(direction), 0.0, velocity * math.sin(direction))


@pytest.mark.parametrize(
    "velocity, direction",
    [(10.0, 0.0), (7.5, 0.3), (12.0, math.pi / 2), (-4.0, 1.1), (3.0, -2.5), (0.0, 1.0)],
)
def test_wind_vector(tm, velocity, direction):
    v = tm.wind_vector(velocity, direction, 100.0, 1e4)
    assert v == vec(velocity, direction)
    assert math.copysign(1, v[1]) == 1  # y is +0.0


def test_quarter_turn_is_not_exactly_cross_range(tm):
    x, y, z = tm.wind_vector(10.0, math.pi / 2, 100.0, 1e4)
    assert x == 10.0 * math.cos(math.pi / 2) and x == pytest.approx(6.123e-16, rel=1e-3)
    assert y == 0.0 and z == 10.0
    assert tm.wind_vector(-10.0, math.pi / 2, 100.0, 1e4) == (-x, 0.0, -z)


@pytest.mark.parametrize("winds", [None, []])
def test_empty_schedule_is_calm_everywhere(tm, winds):
    sock = tm.windsock() if winds is None else tm.windsock(winds)
    assert sock.state() == {"winds": [], "current": 0, "next_range": FAR, "last_vector_cache": ZERO}
    for distance in (0.0, -50.0, 1e3, math.nan):
        assert sock.vector_for_range(distance) == ZERO
    assert sock.state()["next_range"] == FAR
    # a distance beyond 1e8 moves the cursor with no visible change
    assert sock.vector_for_range(2e8) == ZERO
    assert sock.state() == {"winds": [], "current": 1, "next_range": FAR, "last_vector_cache": ZERO}


def test_single_wind_until_its_boundary(tm):
    sock = tm.windsock([(10.0, 0.0, 1000.0, 1e4)])
    assert sock.state() == {"winds": [(10.0, 0.0, 1000.0, 1e4)], "current": 0, "next_range": 1000.0,
                            "last_vector_cache": (10.0, 0.0, 0.0)}
    assert sock.vector_for_range(0.0) == (10.0, 0.0, 0.0)
    assert sock.vector_for_range(999.0) == (10.0, 0.0, 0.0)
    assert sock.vector_for_range(1000.0) == ZERO  # equality advances
    assert sock.state()["next_range"] == FAR and sock.state()["current"] == 1
    assert sock.current_vector() == ZERO


def test_one_segment_per_call(tm):
    winds = [(1.0, 0.0, 100.0, 1e4), (2.0, 0.5, 200.0, 1e4), (3.0, 1.0, 300.0, 1e4)]
    sock = tm.windsock(winds)
    assert sock.vector_for_range(250.0) == vec(2.0, 0.5)  # not the third wind yet
    assert sock.state()["next_range"] == 200.0
    assert sock.vector_for_range(250.0) == vec(3.0, 1.0)
    assert sock.vector_for_range(299.0) == vec(3.0, 1.0)
    assert sock.vector_for_range(300.0) == ZERO
    assert sock.state() == {"winds": winds, "current": 3, "next_range": FAR, "last_vector_cache": ZERO}


def test_segments_used_in_sequence_order(tm):
    # An until_distance not beyond the distance is served by one call only.
    sock = tm.windsock([(1.0, 0.0, 500.0, 1e4), (2.0, 0.0, 100.0, 1e4), (3.0, 0.0, 900.0, 1e4)])
    assert sock.vector_for_range(600.0) == (2.0, 0.0, 0.0)
    assert sock.vector_for_range(600.0) == (3.0, 0.0, 0.0)
    assert sock.vector_for_range(600.0) == (3.0, 0.0, 0.0)


def test_nan_distance_never_advances(tm):
    sock = tm.windsock([(4.0, 0.2, 100.0, 1e4), (5.0, 0.0, 200.0, 1e4)])
    before = sock.state()
    for _ in range(3):
        assert sock.vector_for_range(math.nan) == vec(4.0, 0.2)
    assert sock.state() == before
    # a NaN boundary is never reached either
    sock = tm.windsock([(4.0, 0.2, math.nan, 1e4), (5.0, 0.0, 200.0, 1e4)])
    assert sock.vector_for_range(1e9) == vec(4.0, 0.2)


def test_current_vector_does_not_advance(tm):
    sock = tm.windsock([(4.0, 0.2, 100.0, 1e4)])
    before = sock.state()
    assert sock.current_vector() == vec(4.0, 0.2)
    assert sock.state() == before


def test_push_leaves_the_cache_stale(tm):
    sock = tm.windsock()
    sock.push((6.0, 0.4, 500.0, 1e4))
    sock.push((7.0, 0.0, 800.0, 1e4))
    assert sock.current_vector() == ZERO
    assert sock.vector_for_range(100.0) == ZERO
    assert sock.state() == {"winds": [(6.0, 0.4, 500.0, 1e4), (7.0, 0.0, 800.0, 1e4)], "current": 0,
                            "next_range": FAR, "last_vector_cache": ZERO}
    sock.update_cache()
    assert sock.current_vector() == vec(6.0, 0.4) and sock.state()["next_range"] == 500.0
    # pushing onto a loaded schedule does not touch the active segment
    sock.push((8.0, 0.0, 900.0, 1e4))
    assert sock.current_vector() == vec(6.0, 0.4) and sock.state()["next_range"] == 500.0


def test_advance_after_push_skips_the_first_pushed_wind(tm):
    sock = tm.windsock()
    sock.push((6.0, 0.4, 500.0, 1e4))
    sock.push((7.0, 0.0, 800.0, 1e4))
    assert sock.vector_for_range(FAR) == (7.0, 0.0, 0.0)
    assert sock.state()["current"] == 1 and sock.state()["next_range"] == 800.0


def test_update_cache_past_the_end(tm):
    sock = tm.windsock([(4.0, 0.0, 100.0, 1e4)])
    sock.vector_for_range(100.0)
    sock.update_cache()
    assert sock.state() == {"winds": [(4.0, 0.0, 100.0, 1e4)], "current": 1, "next_range": FAR,
                            "last_vector_cache": ZERO}


def test_copies_continue_independently(tm):
    winds = [(1.0, 0.0, 100.0, 1e4), (2.0, 0.5, 200.0, 1e4), (3.0, 1.0, 300.0, 1e4)]
    source = tm.windsock(winds)
    source.vector_for_range(150.0)
    copy = source.copy()
    assigned = tm.windsock()
    source.assign_to(assigned)
    assert copy.state() == source.state() == assigned.state()
    assert copy.vector_for_range(250.0) == vec(3.0, 1.0)
    assert copy.vector_for_range(300.0) == ZERO
    assert source.state()["current"] == 1 and source.current_vector() == vec(2.0, 0.5)
    assert assigned.vector_for_range(250.0) == vec(3.0, 1.0)
    # the sequence is copied too
    source.push((9.0, 0.0, 400.0, 1e4))
    assert len(copy.state()["winds"]) == 3 and len(assigned.state()["winds"]) == 3
    assert source.vector_for_range(250.0) == vec(3.0, 1.0)
