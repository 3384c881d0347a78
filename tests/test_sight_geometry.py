"""Where the bore starts: the sight is fixed to the rifle, so the bore sits
the sight height below the line of sight, square to it, at any look angle,
and cant turns that offset about the line of sight. Level shots keep their
numbers to the bit."""

import math

import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
CONFIG = q.Config()
SIGHT_IN = 1.5
LOOKS = [-45.0, -30.0, -15.0, 0.0, 15.0, 30.0, 45.0]
CANTS = [0.0, 20.0, -90.0]


def shot_at(look, cant, wind=None):
    shot = make_shot(sight_height=SIGHT_IN, wind=wind)
    shot.look_angle = q.Angular(look, U.Degree)
    shot.cant_angle = q.Angular(cant, U.Degree)
    return shot


@pytest.mark.parametrize("cant", CANTS)
@pytest.mark.parametrize("look", LOOKS)
def test_the_bore_starts_the_sight_height_square_to_the_line_of_sight(engine, look, cant):
    shot = shot_at(look, cant)
    shot.barrel_elevation = q.Angular(look + 0.07, U.Degree)  # about a 100 yd zero
    tilt, turn = math.radians(look), math.radians(cant)
    # The muzzle row, asked for by time, by range and along the line of sight.
    for key in ("time", "position.x", "los_distance"):
        row = engine.trajectory(shot, CONFIG, [0.0], key=key)["rows"][0]
        assert row["time"] == 0.0, key
        p = row["position"]
        x, y, z = (q.Distance(c, U.Foot).get_in(U.Inch) for c in (p.x, p.y, p.z))
        across = y * math.cos(tilt) - x * math.sin(tilt)  # up, square to the line of sight
        along = x * math.cos(tilt) + y * math.sin(tilt)
        assert across == pytest.approx(-SIGHT_IN * math.cos(turn), abs=1e-9), key
        assert z == pytest.approx(-SIGHT_IN * math.sin(turn), abs=1e-9), key
        assert along == pytest.approx(0.0, abs=1e-9), key
        assert row["drop"].get_in(U.Inch) == pytest.approx(-SIGHT_IN * math.cos(turn), abs=1e-9)
        assert row["los_distance"].get_in(U.Inch) == pytest.approx(0.0, abs=1e-9)
        # No angle is seen from the sight to the bore beside it.
        assert row["drop_angle"]._rad == 0.0 and row["windage_angle"]._rad == 0.0


@pytest.mark.parametrize("cant", CANTS[:2])
@pytest.mark.parametrize("look", LOOKS)
def test_a_zero_on_the_slope_meets_the_line_of_sight_at_the_zero(engine, look, cant):
    shot = shot_at(look, cant, wind=(10.0, 90.0))
    zero = q.Distance(300, U.Yard)
    shot.barrel_elevation = engine.zero_elevation(shot, CONFIG, zero)
    row = engine.trajectory(shot, CONFIG, [zero], key="los_distance")["rows"][0]
    assert row["drop"].get_in(U.Inch) == pytest.approx(0.0, abs=1e-4)
    # The same through the Python layer's zero, made on the slope itself.
    zeroed = engine.trajectory(shot_at(look, cant, wind=(10.0, 90.0)), CONFIG, [zero],
                               key="los_distance",
                               zero=engine.Zero(zero, look_angle=q.Angular(look, U.Degree),
                                                cant=q.Angular(cant, U.Degree)))
    assert zeroed["rows"][0]["drop"].get_in(U.Inch) == pytest.approx(0.0, abs=1e-4)
    # And aimed_at() holds nothing for height at the distance it dials for.
    _, (_, height) = engine.aimed_at(shot_at(look, cant, wind=(10.0, 90.0)), CONFIG, zero)
    assert height.get_in(U.Inch) == pytest.approx(0.0, abs=1e-3)


def test_a_level_zero_shot_up_a_slope_is_off_by_the_slope_alone(engine):
    """A rifle zeroed level keeps its raise above the line of sight: fired
    up 45 degrees its path at the muzzle is still the sight height below
    the line, and across the line it starts as the level path does."""
    level = shot_at(0.0, 0.0)
    up = shot_at(45.0, 0.0)
    zero = engine.Zero(q.Distance(100, U.Yard))
    at = [q.Distance(d, U.Yard) for d in (0, 1)]
    flat = engine.trajectory(level, CONFIG, at, key="los_distance", zero=zero)["rows"]
    steep = engine.trajectory(up, CONFIG, at, key="los_distance", zero=zero)["rows"]
    assert steep[0]["drop"].get_in(U.Inch) == pytest.approx(-SIGHT_IN, abs=1e-9)
    # One yard out gravity has had 1 ms: the paths still agree within a thou.
    assert steep[1]["drop"].get_in(U.Inch) == pytest.approx(flat[1]["drop"].get_in(U.Inch),
                                                             abs=1e-3)


# Level shots flown before the sight's offset was turned with the line of
# sight (cant 0, 5 with wind, -20): zero elevation, drop and windage at 300
# and 1000 yd, in feet and radians.
LEVEL_BITS = {
    (0.0, False): ("0x1.3027e9d75e9fap-10",
                   [("-0x1.4f498b4d79955p+0", "0x1.563ffc2fade89p-4"),
                    ("-0x1.1e4100cbbc35ep+5", "0x1.5380b61c90ec9p+0")]),
    (5.0, True): ("0x1.30e69dd1abd46p-10",
                  [("-0x1.4f8805db86700p+0", "0x1.8c5adb655b98dp-1"),
                   ("-0x1.1e4a4fce3aa9fp+5", "0x1.5ed774aee3bd0p+3")]),
    (-20.0, False): ("0x1.3ca9820a15ceep-10",
                     [("-0x1.532674dbe8387p+0", "-0x1.f6d612fb60904p-3"),
                      ("-0x1.1ecc0c58c00b7p+5", "0x1.092fe05f78c60p-3")]),
}


@pytest.mark.parametrize("cant, wind", LEVEL_BITS.keys())
def test_level_shots_keep_their_bits(engine, cant, wind):
    zero_hex, rows_hex = LEVEL_BITS[(cant, wind)]
    shot = shot_at(0.0, cant, wind=(10.0, 90.0) if wind else None)
    shot.barrel_elevation = engine.zero_elevation(shot, CONFIG, q.Distance(100, U.Yard))
    assert shot.barrel_elevation._rad.hex() == zero_hex
    rows = engine.trajectory(shot, CONFIG, [q.Distance(d, U.Yard) for d in (300, 1000)])["rows"]
    assert [(r["drop"]._feet.hex(), r["windage"]._feet.hex()) for r in rows] == rows_hex


def test_a_zero_behind_the_muzzle_is_refused(engine):
    """Up a line of sight 0.01 degree from the vertical the point 100 yd
    along it lies 0.05 ft down range, the bore starts 0.125 ft down range:
    no barrel reaches it."""
    shot = shot_at(89.99, 0.0)
    with pytest.raises(ValueError, match=r"too steep for this shot: the bore starts 0\.125 ft "
                                         r"down range of the sight, past the zero's range"):
        engine.zero_elevation(shot, CONFIG, q.Distance(100, U.Yard))
