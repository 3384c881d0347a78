"""The hit probability as a shooter uses it: every sample dialled and held
for its distance, over the range of a table (trelix_engine.
hit_probability_over_range and trelix --hit-table)."""

import math
import os
import subprocess
import sys

import pytest

import py_orbitalquarry as q
from test_engine import make_shot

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
