"""Coriolis: flat-fire offsets, range adjustment and the full-mode acceleration."""

import math
import struct

import pytest

OMEGA = 7.2921159e-05
MINUS_TWO_OMEGA = -0.000145842318
G = 32.17405


def bits(values):
    """Bytes of a float tuple: tells signed zeros apart. A NaN's sign and
    payload depend on operand order, which the arithmetic does not fix."""
    return struct.pack(f"<{len(values)}d", *(math.nan if math.isnan(v) else v for v in values))


def record(sin_lat=0.5, cos_lat=0.866, sin_az=1.0, cos_az=0.0, range_east=1.0, range_north=0.0,
           cross_east=0.0, cross_north=-1.0, flat_fire_only=1, muzzle_velocity_fps=2800.0):
    return (sin_lat, cos_lat, sin_az, cos_az, range_east, range_north, cross_east, cross_north,
            flat_fire_only, muzzle_velocity_fps)


def offsets_reference(c, t, x, y):
    sin_lat, cos_lat, sin_az, _, _, _, _, _, flat, mv = c
    if flat == 0:
        return 0.0, 0.0
    horizontal = ((x * OMEGA) * sin_lat) * t
    vertical = 0.0 if sin_az == 0 else ((((mv * MINUS_TWO_OMEGA) * cos_lat) * sin_az) / G) * y
    return vertical, horizontal


def adjust_reference(c, t, r):
    if c[8] == 0:
        return r
    vertical, horizontal = offsets_reference(c, t, r[0], r[1])
    if vertical == 0 and horizontal == 0:
        return r
    return (r[0], r[1] + vertical, r[2] + horizontal)


def accel_reference(c, v):
    sin_lat, cos_lat, _, _, re, rn, ce, cn, flat, _ = c
    if flat != 0:
        return (0.0, 0.0, 0.0)
    east = v[2] * ce + v[0] * re
    north = v[2] * cn + v[0] * rn
    up = v[1]
    a_east = (cos_lat * up - north * sin_lat) * MINUS_TWO_OMEGA
    a_north = (sin_lat * MINUS_TWO_OMEGA) * east
    a_up = -(cos_lat * east) * MINUS_TWO_OMEGA
    return (rn * a_north + re * a_east, a_up, cn * a_north + ce * a_east)


def test_flat_fire_example(tm):
    c = record()
    vertical, horizontal = tm.coriolis_flat_fire(c, 1.0, 500.0, -20.0)
    assert (vertical, horizontal) == offsets_reference(c, 1.0, 500.0, -20.0)
    assert horizontal == ((500.0 * OMEGA) * 0.5) * 1.0 == pytest.approx(250 * OMEGA, rel=1e-15)
    assert horizontal == pytest.approx(0.0182, abs=1e-4)
    assert vertical == pytest.approx(0.220, abs=1e-3)
    adjusted = tm.coriolis_adjust(c, 1.0, (500.0, -20.0, 3.0))
    assert adjusted == (500.0, -20.0 + vertical, 3.0 + horizontal)
    assert adjusted[1] == pytest.approx(-19.78, abs=0.01)


def test_full_mode_example(tm):
    c = record(flat_fire_only=0)
    a = tm.coriolis_accel(c, (2800.0, 0.0, 0.0))
    assert bits(a) == bits(accel_reference(c, (2800.0, 0.0, 0.0)))
    assert a[0] == 0.0 and math.copysign(1, a[0]) == -1
    assert a[2] == (-1.0 * ((0.5 * MINUS_TWO_OMEGA) * 2800.0)) + 0.0 * -0.0
    assert a[2] == pytest.approx(2 * OMEGA * 0.5 * 2800, rel=1e-12) == pytest.approx(0.204, abs=1e-3)
    assert a[1] == pytest.approx(2 * OMEGA * 0.866 * 2800, rel=1e-12) == pytest.approx(0.354, abs=1e-3)


NAN = math.nan
INF = math.inf


@pytest.mark.parametrize(
    "c",
    [
        record(),
        record(flat_fire_only=0),
        record(flat_fire_only=-3, sin_lat=-0.7, cos_lat=0.714, sin_az=-0.3, muzzle_velocity_fps=3100.0),
        record(flat_fire_only=0, sin_lat=0.64, cos_lat=0.768, range_east=0.6, range_north=0.8,
               cross_east=0.8, cross_north=-0.6),
        record(flat_fire_only=0, sin_lat=-0.2, cos_lat=0.98, range_east=-0.28, range_north=0.96,
               cross_east=0.96, cross_north=0.28),
        record(sin_az=0.0, muzzle_velocity_fps=INF),
        record(sin_az=-0.0),
        record(sin_az=NAN),
        record(flat_fire_only=0, sin_lat=0.0, cos_lat=0.0, sin_az=0.0, range_east=0.0, cross_north=0.0,
               muzzle_velocity_fps=0.0),  # the all-zero record
    ],
)
@pytest.mark.parametrize(
    "t, r, v",
    [
        (1.2, (1500.0, -35.0, 2.0), (2400.0, -10.0, 1.5)),
        (0.0, (0.0, -0.0, -0.0), (-0.0, 0.0, -0.0)),
        (0.4, (350.0, 2.5, -0.0), (2900.0, 30.0, -4.0)),
        (3.0, (3000.0, INF, 1.0), (NAN, 1.0, INF)),
    ],
)
def test_bit_exact_against_reference(tm, c, t, r, v):
    assert bits(tm.coriolis_flat_fire(c, t, r[0], r[1])) == bits(offsets_reference(c, t, r[0], r[1]))
    assert bits(tm.coriolis_adjust(c, t, r)) == bits(adjust_reference(c, t, r))
    assert bits(tm.coriolis_accel(c, v)) == bits(accel_reference(c, v))


def test_full_mode_offsets_do_nothing(tm):
    c = record(flat_fire_only=0)
    assert bits(tm.coriolis_flat_fire(c, NAN, INF, -INF)) == bits((0.0, 0.0))
    for r in [(NAN, -0.0, INF), (1.0, 2.0, 3.0)]:
        assert bits(tm.coriolis_adjust(c, 2.0, r)) == bits(r)


def test_flat_fire_acceleration_is_zero(tm):
    for flat in (1, -1, 7):
        a = tm.coriolis_accel(record(flat_fire_only=flat), (NAN, INF, -INF))
        assert bits(a) == bits((0.0, 0.0, 0.0))


def test_zero_azimuth_sine_gives_no_vertical_offset(tm):
    for sin_az in (0.0, -0.0):
        c = record(sin_az=sin_az, muzzle_velocity_fps=INF)
        vertical, horizontal = tm.coriolis_flat_fire(c, 2.0, 800.0, INF)
        assert bits((vertical,)) == bits((0.0,))
        assert horizontal == ((800.0 * OMEGA) * 0.5) * 2.0
    # with no time of flight both are zero and the input survives, -0.0 included
    c = record(sin_az=0.0)
    assert bits(tm.coriolis_flat_fire(c, 0.0, 800.0, 5.0)) == bits((0.0, 0.0))
    assert bits(tm.coriolis_adjust(c, 0.0, (800.0, -0.0, -0.0))) == bits((800.0, -0.0, -0.0))
    assert bits(tm.coriolis_adjust(c, 1.5, (0.0, -0.0, -0.0))) == bits((0.0, -0.0, -0.0))


def test_nan_offset_counts_as_non_zero(tm):
    c = record(sin_az=NAN)
    vertical, horizontal = tm.coriolis_flat_fire(c, 0.0, 800.0, 5.0)
    assert math.isnan(vertical) and horizontal == 0.0
    x, y, z = tm.coriolis_adjust(c, 0.0, (800.0, 5.0, -0.0))
    assert x == 800.0 and math.isnan(y)
    assert bits((z,)) == bits((0.0,))  # -0.0 + 0.0
