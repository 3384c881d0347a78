"""TRELIX_ShotProps: construction, stability coefficient, spin drift, size, copies."""

import math

import pytest

from _reference import HPA_PER_INHG, stability_coefficient
from _reference import spin_drift as spin_reference

STABILITY_ZERO = "Division by zero in stability coefficient calculation."
FTP_ZERO = "Division by zero in ftp calculation."


def shot(twist=10.0, length=1.2, diameter=0.308, weight=175.0, muzzle_velocity=2800.0,
         t0=15.0, p0=29.92 * HPA_PER_INHG, **extra):
    spec = {
        "bc": 0.5, "twist": twist, "length": length, "diameter": diameter, "weight": weight,
        "muzzle_velocity": muzzle_velocity, "atmo": (t0, 0.0, p0, 1116.0, 1.0, -90.0),
    }
    spec.update(extra)
    return spec


def reference_for(spec):
    return stability_coefficient(spec["twist"], spec["length"], spec["diameter"], spec["weight"],
                                 spec["muzzle_velocity"], spec["atmo"][0], spec["atmo"][2])


def test_example_shot(tm):
    record = tm.shot_props(shot())
    tc, lc = 10.0 / 0.308, 1.2 / 0.308
    sd = (175.0 * 30) / (((tc * tc * math.pow(0.308, 3.0)) * lc) * (1 + lc * lc))
    assert record["stability_coefficient"] == reference_for(shot())
    assert record["stability_coefficient"] == sd  # both corrections are exactly 1
    assert record["stability_coefficient"] == pytest.approx(2.70, abs=0.01)
    [drift] = tm.spin_drift(shot(), [1.0])
    assert drift == spin_reference(record["stability_coefficient"], 10.0, 1.0)
    assert drift == pytest.approx(0.407, abs=0.001)
    [drift] = tm.spin_drift(shot(twist=-10.0), [2.0])
    assert drift == pytest.approx(-1.45, abs=0.005)


@pytest.mark.parametrize(
    "spec",
    [
        shot(twist=-10.0),
        shot(twist=7.0, length=1.5, diameter=0.264, weight=140.0, muzzle_velocity=2710.0, t0=-12.5, p0=960.0),
        shot(twist=12.0, length=0.9, diameter=0.224, weight=55.0, muzzle_velocity=3240.0, t0=34.0, p0=1030.0),
        shot(twist=1e-3, length=1e-3, diameter=1e-3, weight=1.0, muzzle_velocity=50.0, t0=0.0, p0=1.0),
        shot(muzzle_velocity=-2800.0),  # pow of a negative base: NaN
    ],
)
def test_stability_and_spin_drift_bit_exact(tm, spec):
    record = tm.shot_props(spec)
    expected = reference_for(spec)
    times = [0.0, 0.37, 1.0, 2.5]
    drift = tm.spin_drift(spec, times)
    if math.isnan(expected):
        assert math.isnan(record["stability_coefficient"])
        assert all(math.isnan(d) for d in drift)
        return
    assert record["stability_coefficient"] == expected
    assert drift == [spin_reference(expected, spec["twist"], t) for t in times]


def test_negative_twist_same_coefficient_opposite_drift(tm):
    plus = tm.shot_props(shot())["stability_coefficient"]
    minus = tm.shot_props(shot(twist=-10.0))["stability_coefficient"]
    assert plus == minus
    dp = tm.spin_drift(shot(), [0.0, 1.3])
    dm = tm.spin_drift(shot(twist=-10.0), [0.0, 1.3])
    assert dm[1] == -dp[1] and dp[1] > 0
    assert dm[0] == 0.0 and math.copysign(1, dm[0]) == -1  # negative zero
    assert math.copysign(1, dp[0]) == 1


@pytest.mark.parametrize("zero", ["twist", "length", "diameter", "p0"])
def test_missing_inputs_give_zero_coefficient_without_error(tm, zero):
    spec = shot(**{zero: 0.0}, stability_coefficient=99.0)
    record = tm.shot_props(spec)
    assert record["stability_coefficient"] == 0.0
    assert tm.spin_drift(spec, [0.0, 1.0, 2.5]) == [0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "spec, message",
    [
        (shot(twist=1e-200), STABILITY_ZERO),                 # (twist/diameter)^2 underflows
        (shot(diameter=1e-120, length=1e-120), STABILITY_ZERO),  # diameter cubed underflows
        (shot(length=1e-320, diameter=1e10, twist=1e12), STABILITY_ZERO),  # length in calibers is 0
        (shot(p0=1e-323), FTP_ZERO),                          # inches of mercury underflow
    ],
)
def test_domain_error_leaves_the_constructor(tm, spec, message):
    with pytest.raises(RuntimeError) as info:
        tm.shot_props(spec)
    assert info.value.args == ("domain_error", message)
    with pytest.raises(RuntimeError):
        tm.spin_drift(spec, [1.0])


def test_update_stability_coefficient_on_a_record(tm):
    spec = shot(curve=[(0.0, 0.0, 0.1, 0.2)], mach_list=[0.5, 1.5], winds=[(5.0, 0.3, 100.0, 1e4)])
    before = tm.shot_props(spec)
    assert before["stability_coefficient"] > 0
    # a failing recomputation zeroes the coefficient and touches nothing else
    after, exc = tm.shot_update_stability(spec, {"twist": 1e-200})
    assert isinstance(exc, RuntimeError) and exc.args == ("domain_error", STABILITY_ZERO)
    assert after["stability_coefficient"] == 0.0
    assert {**before, "twist": 1e-200, "stability_coefficient": 0.0} == after
    # a successful one recomputes from the current members
    after, exc = tm.shot_update_stability(spec, {"muzzle_velocity": 3050.0, "stability_coefficient": -1.0})
    assert exc is None
    assert after["stability_coefficient"] == reference_for({**spec, "muzzle_velocity": 3050.0})
    after, exc = tm.shot_update_stability(spec, {"length": 0.0})
    assert exc is None and after["stability_coefficient"] == 0.0


def test_constructor_stores_every_argument(tm):
    numbers = {
        "bc": 0.31, "look_angle": 0.01, "twist": 0.0, "length": 1.1, "diameter": 0.3,
        "weight": 168.0, "barrel_elevation": 0.002, "barrel_azimuth": -0.4, "sight_height": 0.2,
        "cant_cosine": 0.99, "cant_sine": 0.14, "altitude": 1500.0, "engine_param": 7.5,
        "muzzle_velocity": 2650.0,
    }
    spec = dict(
        numbers,
        stability_coefficient=42.0,
        curve=[(1.0, 2.0, 3.0, 4.0), (5.0, 6.0, 7.0, 8.0)],
        mach_list=[0.1, 0.2, 0.3],
        atmo=(10.0, 1500.0, 950.0, 1100.0, 0.9, -60.0),
        coriolis=(0.5, 0.866, 1.0, 0.0, 1.0, 0.0, 0.0, -1.0, 0, 2650.0),
        winds=[(10.0, 0.0, 300.0, 9e3), (20.0, 1.0, 600.0, 9e3)],
        traj_flags=5,
    )
    record = tm.shot_props(spec)
    for name, value in numbers.items():
        assert record[name] == value, name
    assert record["stability_coefficient"] == 0.0  # twist 0: recomputed, not stored
    assert record["curve"] == spec["curve"]
    assert record["mach_list"] == spec["mach_list"]
    assert record["atmo"] == dict(zip(["_t0", "_a0", "_p0", "_mach", "density_ratio", "cLowestTempC"], spec["atmo"]))
    assert list(record["coriolis"].values()) == list(spec["coriolis"])
    assert record["wind_sock"] == {
        "winds": spec["winds"], "current": 0, "next_range": 300.0, "last_vector_cache": (10.0, 0.0, 0.0),
    }
    assert record["traj_flags"] == 5


EMPTY_WIND_SOCK = {"winds": [], "current": 0, "next_range": 1e8, "last_vector_cache": (0.0, 0.0, 0.0)}


def test_empty_record(tm):
    made, value_initialised, size = tm.shot_empty()
    assert made == value_initialised
    assert made["curve"] == [] and made["mach_list"] == []
    assert made["wind_sock"] == EMPTY_WIND_SOCK
    assert made["traj_flags"] == 0
    assert set(made["atmo"].values()) == {0.0} and set(made["coriolis"].values()) == {0}
    numbers = {k: v for k, v in made.items() if isinstance(v, float)}
    assert len(numbers) == 15 and set(numbers.values()) == {0.0}
    assert size == tm.layout()["ShotProps"]


def test_size_counts_elements_not_capacity(tm):
    layout = tm.layout()
    base = tm.shot_size({})
    assert base == layout["ShotProps"]
    assert tm.shot_size({"mach_list": [0.5] * 7}) == base + 7 * 8
    assert tm.shot_size({"curve": [(0.0, 0.0, 0.0, 0.0)] * 3}) == base + 3 * layout["CurvePoint"]
    assert tm.shot_size({"winds": [(1.0, 0.0, 10.0, 1e4)] * 5}) == base + 5 * layout["Wind"]
    assert tm.shot_size({"mach_list": [0.5] * 4, "curve": [(0.0,) * 4] * 3, "winds": [(1.0,) * 4] * 2}) == (
        base + 4 * 8 + 3 * 32 + 2 * 32
    )


def test_copies_are_deep(tm):
    spec = shot(curve=[(0.0, 0.0, 0.2, 0.3)], mach_list=[0.5, 1.5], winds=[(5.0, 0.0, 100.0, 1e4)])
    original = tm.shot_props(spec)
    source, copy, assigned = tm.shot_copies(spec)
    assert copy == original and assigned == original
    # the source really changed
    assert source["curve"] == [] and source["mach_list"] == [0.5, 1.5, 99.0] and source["bc"] == -1.0
    assert len(source["wind_sock"]["winds"]) == 2 and source["wind_sock"]["current"] == 1
