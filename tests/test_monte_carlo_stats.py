"""Monte Carlo's statistics against their definitions on small known
samples, the independence of its draws and of its seeds' streams, and sums
that do not depend on the order in which the samples finish."""

import math
import os

import numpy as np
import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
FAR = q.Distance(600, U.Yard)
Z95 = 1.959963984540054


def zeroed(engine, shot, config=None):
    shot.barrel_elevation = engine.zero_elevation(shot, config or q.Config(), FAR)
    return shot


def wilson(hits, n):
    """The 95 % Wilson score interval, as its definition writes it."""
    p = hits / n
    centre = (p + Z95 ** 2 / (2 * n)) / (1 + Z95 ** 2 / n)
    half = Z95 / (1 + Z95 ** 2 / n) * math.sqrt(p * (1 - p) / n + Z95 ** 2 / (4 * n * n))
    return max(0.0, centre - half), min(1.0, centre + half)


@pytest.mark.parametrize("velocity, spread, n, diameter", [(2600.0, 15.0, 40, 6.0),
                                                           (1800.0, 300.0, 60, 100.0)],
                         ids=["all-fly", "with-failures"])
def test_statistics_follow_their_definitions(engine, velocity, spread, n, diameter):
    """Mean, sample variance (n - 1), covariance, hits and the Wilson
    interval over the same n as the hit probability, recomputed from the
    impacts the call returns; the second sample has flights that cannot
    reach the target (NaN impacts, counted in the probability's n)."""
    config = q.Config(cMinimumVelocity=1000.0)
    shot = zeroed(engine, make_shot(velocity=velocity, wind=(3.0, 90.0)), config)
    spreads = {"muzzle_velocity": spread, "wind_speed": q.Velocity(2, U.MPH)}
    result = engine.monte_carlo(shot, config, FAR, n, spreads, 9, target=q.Distance(diameter, U.Inch))
    x = np.asarray(result["windage_in"])
    y = np.asarray(result["height_in"])
    flew = ~np.isnan(x)
    assert (flew == ~np.isnan(y)).all() and result["failures"] == n - flew.sum()
    assert (result["failures"] > 0) == (velocity < 2000.0)
    x, y = x[flew], y[flew]
    assert result["mean"]["windage"].get_in(U.Inch) == pytest.approx(x.mean(), rel=1e-12)
    assert result["mean"]["height"].get_in(U.Inch) == pytest.approx(y.mean(), rel=1e-12)
    for name, values in (("windage", x), ("height", y)):
        variance = ((values - values.mean()) ** 2).sum() / (len(values) - 1)
        assert result["spread"][name].get_in(U.Inch) == pytest.approx(math.sqrt(variance),
                                                                       rel=1e-12)
    cov = ((x - x.mean()) * (y - y.mean())).sum() / (len(x) - 1)
    assert result["covariance_in2"][0][1] == pytest.approx(cov, rel=1e-10)
    hits = int((x ** 2 + y ** 2 <= (diameter / 2) ** 2).sum())
    assert 0 < hits < n
    assert result["hits"] == hits and result["hit_probability"] == hits / n
    low, high = result["confidence_interval"]
    expected = wilson(hits, n)
    assert low == pytest.approx(expected[0], rel=1e-12)
    assert high == pytest.approx(expected[1], rel=1e-12)


@pytest.mark.parametrize("hits, n", [(0, 10), (10, 10), (3, 7)])
def test_wilson_interval_at_the_ends(engine, hits, n):
    """No hit, every hit, and a few: a target that every impact (or none)
    lands in, and one around some of them."""
    shot = zeroed(engine, make_shot(wind=(0.0, 90.0)))
    spreads = {"muzzle_velocity": 20.0}
    impacts = engine.monte_carlo(shot, q.Config(), FAR, n, spreads, 4)["height_in"]
    heights = sorted(abs(h) for h in impacts)
    if hits == 0:
        size = heights[0] / 2
    elif hits == n:
        size = heights[-1] * 2 + 1
    else:
        size = (heights[hits - 1] + heights[hits]) / 2
    wide = q.Distance(1000, U.Inch)
    result = engine.monte_carlo(shot, q.Config(), FAR, n, spreads, 4,
                                target=(wide, q.Distance(2 * size, U.Inch)))
    assert result["hits"] == hits
    low, high = result["confidence_interval"]
    expected = wilson(hits, n)
    assert (low, high) == (pytest.approx(expected[0], abs=1e-15),
                           pytest.approx(expected[1], abs=1e-15))
    # (1 - 1e-16 for ten hits in ten: the rounding of centre + half)
    assert low <= hits / n <= high + 1e-15


# One spread at a time, and what it moves.
SPREAD_EFFECTS = {
    "muzzle_velocity": ({"muzzle_velocity": 15.0}, "height_in"),
    "bc": ({"bc": 0.005}, "height_in"),
    "wind_speed": ({"wind_speed": 3.0}, "windage_in"),
    "wind_direction": ({"wind_direction": 0.2}, "windage_in"),
    "range": ({"range": 30.0}, "height_in"),
}


def test_each_quantity_draws_its_own_normal_number(engine):
    """The impacts that one spread alone moves are uncorrelated with those
    of any other spread under the same seed: each quantity of a sample has
    a normal number of its own (a pair made equal, or two quantities on
    one number, correlate fully)."""
    # A quartering wind, so that its direction moves the windage linearly.
    shot = zeroed(engine, make_shot(wind=(5.0, 45.0)))
    deviations = {}
    for name, (spreads, moved) in SPREAD_EFFECTS.items():
        impacts = np.asarray(engine.monte_carlo(shot, q.Config(), FAR, 400, spreads, 21)[moved])
        deviations[name] = impacts - impacts.mean()
        assert deviations[name].std() > 0.05  # the spread moves it
    names = list(deviations)
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            r = np.corrcoef(deviations[a], deviations[b])[0, 1]
            assert abs(r) < 0.25, (a, b, r)


def test_neighbouring_seeds_have_unrelated_streams(engine):
    shot = zeroed(engine, make_shot())
    runs = [np.asarray(engine.monte_carlo(shot, q.Config(), FAR, 100, {"muzzle_velocity": 15.0},
                                          seed)["height_in"]) for seed in (41, 42)]
    assert len(set(runs[0]) & set(runs[1])) == 0
    assert abs(np.corrcoef(runs[0][1:], runs[1][:-1])[0, 1]) < 0.4


def test_sums_do_not_depend_on_the_order_samples_finish(engine):
    """Ranges drawn from 100 to 1100 yd make flights of very different
    lengths, so that on many threads the samples finish far out of order;
    every statistic must still be the same bits as on one thread."""
    shot = zeroed(engine, make_shot(wind=(4.0, 90.0)))
    spreads = {"range": q.Distance(250, U.Yard), "wind_speed": 2.0, "muzzle_velocity": 10.0}

    def statistics(threads):
        r = engine.monte_carlo(shot, q.Config(), FAR, 3000, spreads, 5, threads=threads,
                               target=q.Distance(20, U.Inch))
        return ([r["mean"][k]._feet for k in ("windage", "height")],
                [r["spread"][k]._feet for k in ("windage", "height")],
                r["covariance_in2"], r["hits"], r["failures"])

    serial = statistics(1)
    assert serial[4] > 0  # some drawn ranges are negative: failures count too
    many = max(16, 2 * (os.cpu_count() or 1))
    for _ in range(3):
        assert statistics(many) == serial
