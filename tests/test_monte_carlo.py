"""monte_carlo(): impacts, their statistics and hit probabilities, the same
bits on any number of threads, and its argument errors."""

import math

import numpy as np
import pytest

import py_orbitalquarry as q
from _shots import U, make_shot

THREADS = (1, 3, 8)


def zeroed(engine, shot, config):
    shot.barrel_elevation = engine.zero_elevation(shot, config, q.Distance(100, U.Yard))
    return shot


SPREADS = {"muzzle_velocity": q.Velocity(12, U.FPS), "bc": 0.004,
           "wind_speed": q.Velocity(2, U.MPH), "wind_direction": q.Angular(10, U.Degree),
           "range": q.Distance(5, U.Yard)}
FAR = q.Distance(600, U.Yard)


def mc(engine, shot, n, seed, spreads=SPREADS, **options):
    return engine.monte_carlo(shot, q.Config(), FAR, n, spreads, seed, **options)


def summary(result):
    out = {k: v for k, v in result.items() if k not in ("mean", "spread", "distance")}
    for name in ("mean", "spread"):
        out[name] = {k: (v._feet if k in ("windage", "height") else v._rad)
                     for k, v in result[name].items()}
    out["windage_in"] = list(result["windage_in"])
    out["height_in"] = list(result["height_in"])
    return out


def aimed(engine, shot):
    shot.barrel_elevation = engine.zero_elevation(shot, q.Config(), FAR)
    return shot


def test_monte_carlo_is_the_same_for_any_thread_count(engine):
    shot = aimed(engine, make_shot(wind=(2.0, 90.0)))
    runs = [summary(mc(engine, shot, 400, 7, target=q.Distance(8, U.Inch), threads=t))
            for t in THREADS]
    assert runs[0] == runs[1] == runs[2]
    assert runs[0]["failures"] == 0 and 0 < runs[0]["hits"] < 400
    # Each sample's stream depends on (seed, index) alone.
    shorter = mc(engine, shot, 50, 7, threads=5)
    assert list(shorter["windage_in"]) == runs[0]["windage_in"][:50]
    other = mc(engine, shot, 50, 8, threads=5)
    assert list(other["windage_in"]) != list(shorter["windage_in"])


def test_monte_carlo_statistics_of_its_impacts(engine):
    shot = aimed(engine, make_shot(wind=(1.0, 90.0)))
    result = mc(engine, shot, 300, 3, target=(q.Distance(10, U.Inch), q.Distance(14, U.Inch)))
    x = np.asarray(result["windage_in"])
    y = np.asarray(result["height_in"])
    assert result["mean"]["windage"].get_in(U.Inch) == pytest.approx(x.mean(), rel=1e-12)
    assert result["spread"]["height"].get_in(U.Inch) == pytest.approx(y.std(ddof=1), rel=1e-12)
    assert np.allclose(result["covariance_in2"], np.cov(x, y), rtol=1e-10)
    assert result["mean"]["height_angle"]._rad == pytest.approx(
        math.atan2(y.mean() / 12.0, FAR._feet), rel=1e-12)
    hits = int(((np.abs(x) <= 5.0) & (np.abs(y) <= 7.0)).sum())
    assert result["hits"] == hits and result["hit_probability"] == hits / 300
    low, high = result["confidence_interval"]
    assert low < hits / 300 < high


def far_shot(engine):
    return aimed(engine, make_shot(wind=(2.0, 90.0)))


def slow_shot(engine):
    """Some of its samples cannot fly (NaN impacts)."""
    return zeroed(engine, make_shot(velocity=1800.0), q.Config(cMinimumVelocity=1000.0))


CENTRE = (q.Distance(3, U.Inch), q.Distance(-2, U.Inch))


@pytest.mark.parametrize("run, centre", [
    (lambda e: mc(e, far_shot(e), 3000, 3, target=q.Distance(8, U.Inch), target_center=CENTRE),
     (3.0, -2.0)),
    (lambda e: mc(e, far_shot(e), 3000, 3, target=(q.Distance(10, U.Inch), q.Distance(14, U.Inch))),
     (0.0, 0.0)),
    (lambda e: mc(e, far_shot(e), 3000, 3), None),
    (lambda e: e.monte_carlo(slow_shot(e), q.Config(cMinimumVelocity=1000.0), FAR, 500,
                             {"muzzle_velocity": 300.0}, 5, target=1.0, target_center=(0.25, 0.5)),
     (3.0, 6.0)),
    # Dialled and held for 800 yd, as the trelix command shoots: the target's
    # centre is the hold, and the mean from it is what the command reports.
    (lambda e: e.hit_probability_over_range(make_shot(wind=(10.0, 90.0)), q.Config(),
                                            [q.Distance(800, U.Yard)], 2000, SPREADS, 1,
                                            q.Distance(12, U.Inch))[0], "hold"),
], ids=["held-off", "on-aim", "no-target", "failures", "as-the-command-holds"])
def test_statistics_in_the_impacts_inches_from_the_aim_and_the_centre(engine, run, centre):
    result = run(engine)
    x, y = np.asarray(result["windage_in"]), np.asarray(result["height_in"])
    flown = ~np.isnan(x)
    x, y = x[flown], y[flown]
    assert len(x) == result["n"] - result["failures"] > 1
    assert result["mean_from_aim_in"] == pytest.approx((x.mean(), y.mean()), rel=1e-12)
    assert result["spread_in"] == pytest.approx((x.std(ddof=1), y.std(ddof=1)), rel=1e-12)
    assert np.allclose(result["covariance_in2"], np.cov(x, y), rtol=1e-10)
    # The fields of before hold the same statistics, as Distance from the aim.
    assert result["mean_from_aim_in"] == pytest.approx(
        (result["mean"]["windage"].get_in(U.Inch), result["mean"]["height"].get_in(U.Inch)),
        rel=1e-15)
    assert result["spread_in"][1] == pytest.approx(result["spread"]["height"].get_in(U.Inch),
                                                   rel=1e-15)
    if centre is None:
        assert result["mean_from_center_in"] is None and result["aim_from_center_in"] is None
        return
    if centre == "hold":
        centre = tuple(value.get_in(U.Inch) for value in result["hold"])
        assert abs(result["mean_from_center_in"][0]) < 2.0 < abs(result["mean_from_aim_in"][0])
    assert result["aim_from_center_in"] == pytest.approx((-centre[0], -centre[1]), rel=1e-15)
    assert result["mean_from_center_in"] == pytest.approx(
        (x.mean() - centre[0], y.mean() - centre[1]), rel=1e-12, abs=1e-12)
    assert result["mean_from_center_in"] == pytest.approx(
        np.add(result["mean_from_aim_in"], result["aim_from_center_in"]), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("size, expected", [(1.01, 1.0), (0.99, 0.0)])
def test_monte_carlo_without_spread_hits_always_or_never(engine, size, expected):
    shot = aimed(engine, make_shot(wind=(5.0, 90.0)))
    # The one deviation from the point of aim: the wind's drift (and spin).
    row = engine.trajectory(shot, q.Config(), [FAR])["rows"][0]
    x, y = row["windage"]._feet * 12.0, row["drop"]._feet * 12.0
    n = 64
    for target in (q.Distance(2 * math.hypot(x, y) * size, U.Inch),
                   (q.Distance(2 * abs(x) * size, U.Inch), q.Distance(2 * abs(y) * size, U.Inch))):
        result = mc(engine, shot, n, 1, spreads=None, target=target)
        assert list(result["windage_in"]) == [x] * n
        assert list(result["height_in"]) == [y] * n
        assert result["hit_probability"] == expected
        low, high = result["confidence_interval"]
        assert (low <= expected <= high) and high - low < 0.06
        assert result["spread"]["windage"]._feet < 1e-12


@pytest.mark.parametrize("target", [q.Distance(1, U.Inch),
                                    (q.Distance(1, U.Inch), q.Distance(1, U.Inch))],
                         ids=["circle", "rectangle"])
def test_a_target_centred_off_the_point_of_aim(engine, target):
    """A hold-off: a target centred where the bullet lands (windage, height
    from the point of aim) is hit every time; centred with either offset
    the other way round, never."""
    shot = zeroed(engine, make_shot(wind=(5.0, 90.0)), q.Config())
    row = engine.trajectory(shot, q.Config(), [FAR])["rows"][0]
    x, y = row["windage"]._feet, row["drop"]._feet
    assert abs(x) * 12.0 > 2.0 and abs(y) * 12.0 > 2.0  # an impact well off on both axes
    for centre, expected in [((x, y), 1.0), ((-x, y), 0.0), ((x, -y), 0.0), ((0.0, 0.0), 0.0)]:
        result = mc(engine, shot, 8, 1, spreads=None, target=target, target_center=centre)
        assert result["hit_probability"] == expected, centre


@pytest.mark.parametrize("shape", ["circle", "rectangle"])
def test_hit_probability_matches_a_normal_wind(engine, shape):
    """Only the wind speed varies (mean calm, normal spread), with no spin
    drift or Coriolis: the windage is W * k for a drift k per unit of wind,
    nearly exactly linear, so P(hit) = 2 Phi(r / (k sigma)) - 1 for a
    circle of radius r, and for a rectangle 2 r wide (and much higher than
    the heights, which do not vary)."""
    config = q.Config()
    shot = make_shot(wind=(0.0, 90.0), twist=0.0, latitude=None, azimuth=None)
    shot.barrel_elevation = engine.zero_elevation(shot, config, FAR)
    sigma_mph, radius_in, n = 3.0, 6.0, 20000
    drift = {}
    for mph in (sigma_mph, -sigma_mph):
        s = make_shot(wind=(mph, 90.0), twist=0.0, latitude=None, azimuth=None)
        s.barrel_elevation = shot.barrel_elevation
        drift[mph] = engine.trajectory(s, config, [FAR])["rows"][0]["windage"]._feet * 12.0
    k = (drift[sigma_mph] - drift[-sigma_mph]) / (2 * sigma_mph)
    assert abs(drift[sigma_mph] + drift[-sigma_mph]) < 1e-3 * abs(drift[sigma_mph])
    expected = math.erf(radius_in / (abs(k) * sigma_mph) / math.sqrt(2.0))
    target = {"circle": q.Distance(2 * radius_in, U.Inch),
              "rectangle": (q.Distance(2 * radius_in, U.Inch), q.Distance(1, U.Inch))}[shape]
    result = engine.monte_carlo(shot, config, FAR, n, {"wind_speed": q.Velocity(sigma_mph, U.MPH)},
                                11, target=target)
    assert np.abs(np.asarray(result["height_in"])).max() < 0.01
    tolerance = 4.0 * math.sqrt(expected * (1 - expected) / n)
    assert abs(result["hit_probability"] - expected) < tolerance
    low, high = result["confidence_interval"]
    assert low <= expected <= high
    assert high - low < 2.5 * 1.96 * math.sqrt(expected * (1 - expected) / n)


def test_monte_carlo_samples_that_cannot_fly_are_counted(engine):
    shot = zeroed(engine, make_shot(velocity=1800.0), q.Config(cMinimumVelocity=1000.0))
    result = engine.monte_carlo(shot, q.Config(cMinimumVelocity=1000.0), FAR, 200,
                                {"muzzle_velocity": 300.0}, 5, target=q.Distance(1, U.Foot))
    x = np.asarray(result["windage_in"])
    assert 0 < result["failures"] < 200
    assert np.isnan(x).sum() == result["failures"]
    assert result["mean"]["windage"].get_in(U.Inch) == pytest.approx(np.nanmean(x), rel=1e-12)


@pytest.mark.parametrize("args, options, error, message", [
    ((0, None, 1), {}, ValueError, r"n must be at least 1, got 0"),
    ((10, None, 1.5), {}, TypeError, r"seed must be an int, got float"),
    ((10, {"mv": 1.0}, 1), {}, ValueError, r"spreads has an unknown entry 'mv'"),
    ((10, {"bc": -0.1}, 1), {}, ValueError, r"spreads\[bc\] must be a finite number >= 0"),
    ((10, [1.0], 1), {}, TypeError, r"spreads must be a dict or None, got list"),
    ((10, {"wind_speed": 1.0}, 1), {}, ValueError, r"wind spreads need a wind on the shot"),
    ((10, {"wind_direction": q.Angular(5, U.Degree)}, 1), {}, ValueError,
     r"^wind spreads need a wind on the shot \(a wind of speed 0 will do\)$"),
    ((10, None, 1), {"target": (1.0, 2.0, 3.0)}, ValueError,
     r"target must be a diameter or a \(width, height\) pair"),
    ((10, None, 1), {"target": -1.0}, ValueError, r"the target diameter must be a positive"),
    ((10, None, 1), {"target": (1.0, 0.0)}, ValueError, r"the target height must be a positive"),
    ((10, None, 1), {"threads": -2}, ValueError, r"threads must be from 1 to 1024"),
    ((2.0, None, 1), {}, TypeError, r"^n must be an int, got float$"),
    ((10**12, None, 1), {}, MemoryError,
     r"^n=1000000000000 samples need about 1.6e\+04 GB, more than the .* GB of memory"),
    ((2**64, None, 1), {}, MemoryError, r"^n=18446744073709551616 samples need about"),
    ((10, {"bc": math.nan}, 1), {}, ValueError, r"^spreads\[bc\] must not be NaN$"),
    ((10, {"range": "far"}, 1), {}, TypeError,
     r"^spreads\[range\] must be a number or a Distance, got str$"),
    ((10, {"bc": math.inf}, 1), {}, ValueError, r"^spreads\[bc\] must be finite, got inf$"),
    ((10, None, 1), {"target": math.nan}, ValueError, r"^the target diameter must not be NaN$"),
    ((10, None, 1), {"target": "big"}, TypeError,
     r"^the target diameter must be a number or a Distance, got str$"),
    ((10, None, 1), {"target": 1.0, "target_center": (0.0, math.nan)}, ValueError,
     r"^the target centre's height must not be NaN$"),
    ((10, None, 1), {"target": 1.0, "target_center": "ab"}, ValueError,
     r"^target_center must be a \(windage, height\) pair, got 'ab'$"),
    ((10, None, 1), {"drag_factor": None}, TypeError,
     r"^drag_factor must be a number, got NoneType$"),
])
def test_monte_carlo_argument_errors(engine, args, options, error, message):
    with pytest.raises(error, match=message):
        engine.monte_carlo(make_shot(), q.Config(), FAR, *args, **options)


def test_monte_carlo_seed_takes_any_int(engine):
    shot = make_shot()
    a = mc(engine, shot, 8, -1, spreads={"muzzle_velocity": 5.0})
    b = mc(engine, shot, 8, 2**64 - 1, spreads={"muzzle_velocity": 5.0})
    assert list(a["windage_in"]) == list(b["windage_in"]) and a["seed"] == 2**64 - 1
