"""The hit probability as a shooter uses it: every sample dialled and held
for its distance, over the range of a table (trelix_engine.
hit_probability_over_range and trelix --hit-table)."""

import math
import os
import subprocess
import sys

import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
CONFIG = q.Config()
TRELIX = os.path.join(os.path.dirname(sys.executable), "trelix")
LOAD_SPREADS = {"muzzle_velocity": q.Velocity(10, U.FPS), "bc": 0.003,
                "wind_speed": q.Velocity(2, U.MPH), "wind_direction": q.Angular(15, U.Degree)}


def test_over_range_each_distance_is_dialled_and_held_for(engine):
    shot = make_shot(wind=(10.0, 90.0))
    shot.barrel_elevation = engine.zero_elevation(shot, CONFIG, q.Distance(100, U.Yard))
    distances = [q.Distance(d, U.Yard) for d in (200, 600, 1000)]
    done = []
    results = engine.hit_probability_over_range(shot, CONFIG, distances, 500, LOAD_SPREADS, 7,
                                                q.Distance(12, U.Inch), progress=done.append)
    assert [r["distance"]._feet for r in results] == [d._feet for d in distances]
    for distance, result in zip(distances, results):
        # The same as dialling for the distance by hand and flying monte_carlo.
        aimed, hold = engine.aimed_at(shot, CONFIG, distance)
        alone = engine.monte_carlo(aimed, CONFIG, distance, 500, LOAD_SPREADS, 7,
                                   target=q.Distance(12, U.Inch), target_center=hold)
        assert result["hits"] == alone["hits"]
        assert list(result["height_in"]) == list(alone["height_in"])
        assert result["barrel_elevation"]._rad == aimed.barrel_elevation._rad
        # Dialled and held: the mean impact sits on the target's centre.
        assert result["mean"]["height"].get_in(U.Inch) - hold[1].get_in(U.Inch) == pytest.approx(
            0.0, abs=0.3)
    hits = [r["hit_probability"] for r in results]
    assert hits[0] == 1.0 and hits[0] > hits[1] > hits[2]
    assert done and done[-1] == 1500  # progress counts the samples of all distances
    # The shot's own elevation (its zero) is left alone.
    assert shot.barrel_elevation._rad == engine.zero_elevation(
        shot, CONFIG, q.Distance(100, U.Yard))._rad


@pytest.mark.parametrize("look", [20.0, -15.0])
def test_on_a_slope_the_hold_is_the_nominal_impact_at_the_distance(engine, look):
    """The distances are along the line of sight: the hold is where the
    nominal bullet crosses the target there (the row at that line-of-sight
    distance, on the line of sight as the zero puts it), and a run without
    spreads centres every impact on it."""
    shot = make_shot(wind=(10.0, 90.0))
    shot.look_angle = q.Angular(look, U.Degree)
    distance = q.Distance(600, U.Yard)
    aimed, (windage, height) = engine.aimed_at(shot, CONFIG, distance)
    there = engine.trajectory(aimed, CONFIG, [distance], key="los_distance")["rows"][0]
    assert windage.get_in(U.Inch) == pytest.approx(there["windage"].get_in(U.Inch), abs=1e-3)
    assert height.get_in(U.Inch) == pytest.approx(there["drop"].get_in(U.Inch), abs=1e-3)
    assert abs(height.get_in(U.Inch)) < 0.01 and windage.get_in(U.Inch) > 10.0
    result, = engine.hit_probability_over_range(shot, CONFIG, [distance], 64, None, 3,
                                                q.Distance(1, U.Inch))
    assert result["hits"] == 64
    assert result["mean"]["height"].get_in(U.Inch) == pytest.approx(height.get_in(U.Inch),
                                                                    abs=1e-6)
    assert result["mean"]["windage"].get_in(U.Inch) == pytest.approx(windage.get_in(U.Inch),
                                                                     abs=1e-6)


def test_hit_table_and_its_plot_from_the_command(engine, tmp_path):
    pytest.importorskip("matplotlib")
    picture = tmp_path / "hits.png"
    done = subprocess.run([TRELIX, "--monte-carlo", "400", "--hit-table", "--target", "12",
                           "--max-range", "800", "--step", "200", "--plot", str(picture)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    table = done.stdout.split("Hit probability over range:")[1].splitlines()
    assert "400 shots at each distance on a 12 in circle, each dialled and held" in table[0]
    rows = [line.split() for line in table[6:10]]
    assert [float(r[0]) for r in rows] == [200.0, 400.0, 600.0, 800.0]
    percents = [float(r[1]) for r in rows]
    assert percents[0] == 100.0 and percents == sorted(percents, reverse=True)
    for r in rows:
        low, high = (float(v) for v in r[2].split("-"))
        assert low <= float(r[1]) <= high
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "plot of the hit probability written to" in done.stdout


# ---- The rifle and the shooter ------------------------------------------------------------

MRAD = 1e-3
RANGE = q.Distance(600, U.Yard)


def aimed_shot(engine):
    shot = make_shot(wind=(10.0, 90.0))
    return engine.aimed_at(shot, CONFIG, RANGE)


def circle(diameter_in, sx, sy):
    # A round normal spread (sx == sy, radians at RANGE) on a centred circle.
    sigma = RANGE._feet * 12.0 * sx
    return 1.0 - math.exp(-((diameter_in / 2) ** 2) / (2 * sigma**2))


def rectangle(width_in, height_in, sx, sy):
    feet = RANGE._feet * 12.0
    return (math.erf(width_in / 2 / (math.sqrt(2) * feet * sx))
            * math.erf(height_in / 2 / (math.sqrt(2) * feet * sy)))


@pytest.mark.parametrize("spreads, target, analytic", [
    ({"rifle": q.Angular(1.0, U.MRad)}, q.Distance(50, U.Inch), lambda: circle(50, MRAD, MRAD)),
    ({"rifle": 0.6 * MRAD, "aim_vertical": 0.8 * MRAD, "aim_horizontal": 0.8 * MRAD},
     q.Distance(40, U.Inch), lambda: circle(40, MRAD, MRAD)),
    ({"aim_vertical": q.Angular(1.0, U.MRad), "aim_horizontal": q.Angular(0.4, U.MRad)},
     (q.Distance(20, U.Inch), q.Distance(30, U.Inch)),
     lambda: rectangle(20, 30, 0.4 * MRAD, MRAD)),
    ({"rifle": q.Angular(0.5, U.MRad), "aim_vertical": q.Angular(1.0, U.MRad)},
     (q.Distance(30, U.Inch), q.Distance(30, U.Inch)),
     lambda: rectangle(30, 30, 0.5 * MRAD, math.hypot(0.5, 1.0) * MRAD)),
], ids=["rifle-circle", "rifle-and-aim-circle", "aim-rectangle", "rifle-and-aim-rectangle"])
def test_angular_spreads_give_the_analytic_hit_probability(engine, spreads, target, analytic):
    shot, hold = aimed_shot(engine)
    # One fixed seed: a deterministic check that a fault of the spreads'
    # sizes or axes fails (a 95 % interval misses the value for one seed in
    # twenty; seed 11 is such a seed for the aim-rectangle case, 2.6 sd off,
    # while its mean over 20 seeds is within 0.0005 of the value).
    result = engine.monte_carlo(shot, CONFIG, RANGE, 20000, spreads, 12, target=target,
                                target_center=hold)
    low, high = result["confidence_interval"]
    assert low <= analytic() <= high
    assert 0.2 < result["hit_probability"] < 0.9  # a case the test can tell apart
    # The spreads as drawn: per axis, the angles times the range.
    feet = RANGE._feet * 12.0
    sx = math.hypot(_rad(spreads.get("rifle")), _rad(spreads.get("aim_horizontal")))
    sy = math.hypot(_rad(spreads.get("rifle")), _rad(spreads.get("aim_vertical")))
    assert result["spread"]["windage"].get_in(U.Inch) == pytest.approx(feet * sx, rel=0.03)
    assert result["spread"]["height"].get_in(U.Inch) == pytest.approx(feet * sy, rel=0.03)


def _rad(value):
    return 0.0 if value is None else value._rad if isinstance(value, q.Angular) else value


def test_the_rifles_spread_never_raises_the_hit_probability(engine):
    shot = make_shot(wind=(10.0, 90.0))
    distances = [q.Distance(d, U.Yard) for d in (300, 600, 900)]
    hits = []
    for moa in (0.0, 0.25, 0.5, 1.0, 2.0):
        spreads = dict(LOAD_SPREADS, rifle=q.Angular(moa, U.MOA),
                       aim_vertical=q.Angular(0.2, U.MOA))
        results = engine.hit_probability_over_range(shot, CONFIG, distances, 4000, spreads, 3,
                                                    q.Distance(10, U.Inch))
        hits.append([r["hit_probability"] for r in results])
    for at_distance in zip(*hits):
        assert list(at_distance) == sorted(at_distance, reverse=True)
        assert at_distance[0] > at_distance[-1]


def test_angular_spreads_are_the_same_bits_on_any_number_of_threads(engine):
    shot, hold = aimed_shot(engine)
    spreads = dict(LOAD_SPREADS, rifle=q.Angular(0.3, U.MOA), aim_vertical=q.Angular(0.2, U.MOA),
                   aim_horizontal=q.Angular(0.1, U.MOA), range=q.Distance(5, U.Yard))
    one, many = (engine.monte_carlo(shot, CONFIG, RANGE, 3000, spreads, 5,
                                    target=q.Distance(10, U.Inch), threads=t) for t in (1, 7))
    assert one["windage_in"].tobytes() == many["windage_in"].tobytes()
    assert one["height_in"].tobytes() == many["height_in"].tobytes()
    # Spreads of 0 leave the load's samples as they were, bit for bit; a
    # rifle spread moves every sample by its own angle.
    base = engine.monte_carlo(shot, CONFIG, RANGE, 500, LOAD_SPREADS, 5)
    zeros = engine.monte_carlo(shot, CONFIG, RANGE, 500, dict(LOAD_SPREADS, rifle=0.0,
                                                              aim_vertical=0.0,
                                                              aim_horizontal=0.0), 5)
    rifle = engine.monte_carlo(shot, CONFIG, RANGE, 500, dict(LOAD_SPREADS, rifle=1e-4), 5)
    assert base["height_in"].tobytes() == zeros["height_in"].tobytes()
    assert base["windage_in"].tobytes() == zeros["windage_in"].tobytes()
    moved = [abs(a - b) for a, b in zip(rifle["height_in"], base["height_in"])]
    assert min(moved) > 0.0 and max(moved) < 4 * 1e-4 * RANGE._feet * 12.0 * 1.1


@pytest.mark.parametrize("name", ["rifle", "aim_vertical", "aim_horizontal"])
def test_angular_spreads_must_be_angles_at_least_zero(engine, name):
    shot, _ = aimed_shot(engine)
    with pytest.raises(ValueError, match=rf"^spreads\[{name}\] must be a finite number >= 0, "
                                         r"got -0\.001$"):
        engine.monte_carlo(shot, CONFIG, RANGE, 10, {name: -0.001}, 1)


def test_the_rifles_group_from_the_command(engine):
    def run(*args):
        done = subprocess.run([TRELIX, "--monte-carlo", "4000", "--target", "10",
                               "--target-distance", "800", "--angle-unit", "moa", *args],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        line = next(l for l in done.stdout.splitlines() if "hit probability" in l)
        return done.stdout, float(line.split()[2])

    plain, without = run()
    shown, grouped = run("--rifle-group", "1.5", "--group-shots", "5")
    assert "rifle 0 MOA, aim 0 MOA vertical" in plain
    assert "rifle 0.49 MOA (a 1.5 MOA group of 5 shots / 3.064)" in shown
    _, same = run("--sd-rifle", str(1.5 / 3.064))
    assert grouped == same < without
    _, aimed = run("--sd-aim-vertical", "0.5", "--sd-aim-horizontal", "0.3")
    assert aimed < without
