"""A Monte Carlo run in parts: monte_carlo(..., samples=range(start, stop))
and monte_carlo_merge(parts) give the same bits as one call."""

import base64
import hashlib
import math
import os
import pickle
import struct

import numpy as np
import pytest

import py_orbitalquarry as q
from _monte_carlo import FAR, SPREADS, TARGET, aimed, bits
from _shots import make_shot

U = q.Unit
B = 1024


@pytest.fixture(scope="module")
def shot(engine):
    return aimed(engine, make_shot(wind=(2.0, 90.0)))


def run(engine, shot, n, config=None, spreads=SPREADS, **options):
    return engine.monte_carlo(shot, config or q.Config(), FAR, n, spreads, 7, **options)


def in_parts(engine, shot, n, cuts, config=None, spreads=SPREADS, **options):
    """The run merged from parts cut at `cuts`, each through pickle (as parts
    come back from other processes), on varying thread counts."""
    bounds = [0, *cuts, n]
    parts = [pickle.loads(pickle.dumps(run(engine, shot, n, config, spreads,
                                           samples=range(a, b), threads=1 + k % 4, **options)))
             for k, (a, b) in enumerate(zip(bounds, bounds[1:]))]
    return engine.monte_carlo_merge(parts)


@pytest.mark.parametrize("n, cuts, options", [
    (20000, [B, 2 * B, 2 * B, 10 * B, 19 * B], {"target": TARGET}),  # an empty part too
    (20000, [], {"target": (TARGET, TARGET)}),  # one part, the last block short
    (5 * B, [4 * B], {}),  # whole blocks, no target
    (700, [], {"target": TARGET}),  # less than a block
])
def test_parts_merge_into_the_bits_of_one_call(engine, shot, n, cuts, options):
    whole = bits(run(engine, shot, n, **options))
    assert bits(in_parts(engine, shot, n, cuts, **options)) == whole


def test_parts_with_samples_that_cannot_fly(engine):
    config = q.Config(cMinimumVelocity=1000.0)
    shot = make_shot(velocity=1800.0)
    shot.barrel_elevation = engine.zero_elevation(shot, config, FAR)
    spreads = {"muzzle_velocity": 300.0}
    whole = run(engine, shot, 3000, config, spreads, target=TARGET)
    merged = in_parts(engine, shot, 3000, [B, 2 * B], config, spreads, target=TARGET)
    assert 0 < whole["failures"] < 3000
    assert bits(merged) == bits(whole)


def test_a_part_flies_its_own_samples(engine, shot):
    whole = run(engine, shot, 5000)
    part = run(engine, shot, 5000, samples=range(2 * B, 5000))
    assert part["samples"] == range(2 * B, 5000) and part["n"] == 5000
    # The impacts as bytes of doubles, the whole run's from sample 2048 on.
    assert part["windage_in"] == bytes(whole["windage_in"])[2 * B * 8:]
    assert part["height_in"] == bytes(whole["height_in"])[2 * B * 8:]
    # Three blocks of seven doubles: 1024, 1024 and 904 samples, none failed.
    blocks = np.frombuffer(part["blocks"], dtype=float).reshape(3, 7)
    assert list(blocks[:, 0]) == [1024.0, 1024.0, 904.0]


@pytest.mark.parametrize("options", [
    {"target": TARGET, "target_center": (q.Distance(2, U.Inch), q.Distance(-1, U.Inch))},
    {"target": (TARGET, TARGET)},
    {},
], ids=["held-off", "on-aim", "no-target"])
def test_merged_parts_give_the_statistics_in_inches_of_one_call(engine, shot, options):
    def inches(result):
        """The statistics in inches as the bytes of their doubles (None without a target)."""
        return {name: None if result[name] is None else np.asarray(result[name]).tobytes()
                for name in ("mean_from_aim_in", "spread_in", "covariance_in2",
                             "mean_from_center_in", "aim_from_center_in")}

    whole = run(engine, shot, 5 * B, **options)
    merged = in_parts(engine, shot, 5 * B, [B, 3 * B], **options)
    assert inches(merged) == inches(whole)
    assert (merged["mean_from_center_in"] is None) == ("target" not in options)
    if "target_center" in options:
        assert merged["aim_from_center_in"] == (-2.0, 1.0)


def test_merged_statistics_are_those_of_the_impacts(engine, shot):
    n = 6000
    merged = in_parts(engine, shot, n, [B, 4 * B], target=(TARGET, TARGET))
    x, y = np.asarray(merged["windage_in"]), np.asarray(merged["height_in"])
    assert merged["mean"]["windage"].get_in(U.Inch) == pytest.approx(x.mean(), rel=1e-12)
    assert np.allclose(merged["covariance_in2"], np.cov(x, y), rtol=1e-10)
    hits = int(((np.abs(x) <= 4.0) & (np.abs(y) <= 4.0)).sum())
    assert merged["hits"] == hits and merged["hit_probability"] == hits / n


@pytest.mark.parametrize("samples, error, message", [
    ([0, 10], TypeError, r"^samples must be a range or None, got list$"),
    (range(0, 10, 2), ValueError, r"^samples must be a range of step 1 within range\(0, n\) = "
                                  r"range\(0, 5000\), got range\(0, 10, 2\)$"),
    (range(0, 5001), ValueError, r"within range\(0, n\)"),
    (range(-B, 0), ValueError, r"within range\(0, n\)"),
    (range(2**70, 2**71), ValueError, r"within range\(0, n\)"),
    (range(2 * B, B), ValueError, r"within range\(0, n\)"),
    (range(5, B), ValueError, r"^samples must start at a multiple of 1024 and end at one or at "
                              r"n=5000, got range\(5, 1024\)$"),
    (range(0, 1000), ValueError, r"must start at a multiple of 1024 and end at one or at n"),
])
def test_samples_must_be_a_range_of_whole_blocks(engine, shot, samples, error, message):
    with pytest.raises(error, match=message):
        run(engine, shot, 5000, samples=samples)


def test_a_part_needs_the_memory_of_its_samples_only(engine, shot):
    part = run(engine, shot, 10**12, samples=range(0, B))
    assert len(part["windage_in"]) == 8 * B
    # The merge holds the whole run's impacts, as one call would.
    with pytest.raises(MemoryError, match=r"^n=1000000000000 samples need about"):
        engine.monte_carlo_merge([part])
    with pytest.raises(MemoryError, match=r"^samples=range\(0, 999999995904\) need about"):
        run(engine, shot, 10**12, samples=range(0, 10**12 - 4096))
    with pytest.raises(ValueError, match=r"^n must be less than 2\*\*63"):
        run(engine, shot, 2**64, samples=range(0, 0))


def parts_of(engine, shot, n=3 * B, **options):
    return [run(engine, shot, n, samples=range(a, min(a + B, n)), **options)
            for a in range(0, n, B)]


@pytest.mark.parametrize("change, error, message", [
    (lambda p: [], ValueError, r"^parts must not be empty$"),
    (lambda p: "abc", TypeError, r"^parts must be a sequence of monte_carlo\(\) parts, got str$"),
    (lambda p: [p[0], 3], TypeError, r"^parts\[1\] must be a dict, got int$"),
    (lambda p: [p[1], p[0], p[2]], ValueError,
     r"^parts\[0\] starts at sample 1024, where sample 0 is next: the parts must cover "
     r"range\(0, n\) in order$"),
    (lambda p: [p[0], p[2]], ValueError, r"^parts\[1\] starts at sample 2048, where sample 1024"),
    (lambda p: p[:2], ValueError, r"^the parts end at sample 2048, before n=3072"),
    (lambda p: [p[0], dict(p[1], seed=8), p[2]], ValueError,
     r"^parts\[1\] is a part of another run than parts\[0\]"),
    (lambda p: [p[0], dict(p[1], target=True), p[2]], ValueError, r"another run"),
    (lambda p: [{k: v for k, v in p[0].items() if k != "blocks"}], ValueError,
     r"^parts\[0\] has no 'blocks': not a monte_carlo\(\.\.\., samples=\) part$"),
    (lambda p: [dict(p[0], blocks=b"\0" * 8), p[1], p[2]], ValueError,
     r"^parts\[0\]\['blocks'\] holds 8 bytes, not the 56 of its samples$"),
    (lambda p: [dict(p[0], height_in=p[1]["height_in"][:40]), p[1], p[2]], ValueError,
     r"^parts\[0\]\['height_in'\] holds 40 bytes"),
    (lambda p: [dict(p[0], block=512), p[1], p[2]], ValueError,
     r"^parts\[0\] is not a part of this engine's monte_carlo\(\) \(blocks of 1024 samples\)$"),
    (lambda p: [{k: v for k, v in p[0].items() if k != "run"}], ValueError,
     r"^parts\[0\] has no 'run': not a monte_carlo\(\.\.\., samples=\) part$"),
    (lambda p: [p[0], dict(p[1], run="ab" * 144), p[2]], TypeError,
     r"^parts\[1\]\['run'\] must be the bytes of the digests of its run, got str$"),
    (lambda p: [p[0], dict(p[1], run=p[1]["run"][:100]), p[2]], ValueError,
     r"^parts\[1\]\['run'\] holds 100 bytes, not the 288 of the digests of its run$"),
    # Every part changed alike: each must agree with the digests it carries.
    (lambda p: [dict(part, seed=8) for part in p], ValueError,
     r"^parts\[0\]\['seed'\] is not that of the run its digests \('run'\) are of: the part "
     r"was changed$"),
    (lambda p: [dict(part, n=4 * B) for part in p], ValueError, r"^parts\[0\]\['n'\] is not"),
    (lambda p: [dict(part, distance_ft=part["distance_ft"] + 1.0) for part in p], ValueError,
     r"^parts\[0\]\['distance_ft'\] is not"),
    (lambda p: [dict(part, target=True) for part in p], ValueError,
     r"^parts\[0\]\['target'\] is not"),
    (lambda p: [dict(part, target_center_ft=(0.5, 0.0)) for part in p], ValueError,
     r"^parts\[0\]\['target_center_ft'\] is not that of the run its digests \('run'\) are "
     r"of: the part was changed$"),
    (lambda p: [p[0], dict(p[1], target_center_ft=(0.5, 0.0)), p[2]], ValueError,
     r"^parts\[1\] is a part of another run than parts\[0\]: they differ in the target "
     r"centre$"),
    (lambda p: [dict(p[0], target_center_ft=[0.0, 0.0]), p[1], p[2]], ValueError,
     r"^parts\[0\]\['target_center_ft'\] must be a \(windage, height\) pair of floats, "
     r"got list$"),
    (lambda p: [{k: v for k, v in p[0].items() if k != "target_center_ft"}], ValueError,
     r"^parts\[0\] has no 'target_center_ft': not a monte_carlo\(\.\.\., samples=\) part$"),
], ids=["empty", "str", "not-a-dict", "order", "gap", "short", "seed", "target", "entry",
        "blocks", "impacts", "block-size", "no-run", "run-type", "run-size", "changed-seed",
        "changed-n", "changed-distance", "changed-target", "changed-centre", "centre-of-another",
        "centre-type", "no-centre"])
def test_merge_refuses_what_is_not_a_whole_run(engine, shot, change, error, message):
    parts = parts_of(engine, shot)
    with pytest.raises(error, match=message):
        engine.monte_carlo_merge(change(parts))


def test_merge_takes_the_parts_as_their_buffers(engine, shot):
    """Parts whose arrays arrive as other buffers of the same doubles."""
    parts = parts_of(engine, shot, target=TARGET)
    whole = bits(run(engine, shot, 3 * B, target=TARGET))
    moved = [dict(p, windage_in=memoryview(bytes(p["windage_in"])).cast("d"),
                  height_in=bytearray(p["height_in"]), blocks=bytearray(p["blocks"]))
             for p in parts]
    assert bits(engine.monte_carlo_merge(moved)) == whole
    assert not math.isnan(whole["mean"]["windage"])


# ---- Parts of one run, and of others -------------------------------------------------

def part_of(engine, aimed_shot, samples, **change):
    """A part of the run of 2 * B samples at TARGET (or of the run `change`d)."""
    args = {"shot": aimed_shot, "config": q.Config(), "distance": FAR, "n": 2 * B,
            "spreads": SPREADS, "seed": 7, "target": TARGET, **change}
    return engine.monte_carlo(**args, samples=samples)


def other_shot(shot, **change):
    """The shot made with `change`, at the same barrel elevation."""
    other = make_shot(**{"wind": (2.0, 90.0), **change})
    other.barrel_elevation = shot.barrel_elevation
    return other


def with_spread(name, value):
    return {"spreads": dict(SPREADS, **{name: value})}


@pytest.mark.parametrize("change, differs", [
    (lambda e, s: {"shot": other_shot(s, velocity=2610.0)}, "the shot"),
    (lambda e, s: {"shot": other_shot(s, wind=(2.0, 91.0))}, "the shot"),
    (lambda e, s: {"drag_factor": 1.01}, "the shot"),
    (lambda e, s: {"config": q.Config(cMinimumVelocity=100.0)}, "the config"),
    # The config's step multiplier sets the integration's time step too.
    (lambda e, s: {"config": q.Config(cStepMultiplier=0.5)},
     "the config and the integration's stepping"),
    (lambda e, s: with_spread("muzzle_velocity", q.Velocity(13, U.FPS)), "the spreads"),
    (lambda e, s: with_spread("bc", 0.005), "the spreads"),
    (lambda e, s: with_spread("wind_speed", q.Velocity(3, U.MPH)), "the spreads"),
    (lambda e, s: with_spread("wind_direction", q.Angular(11, U.Degree)), "the spreads"),
    (lambda e, s: with_spread("range", q.Distance(6, U.Yard)), "the spreads"),
    (lambda e, s: with_spread("rifle", q.Angular(0.2, U.MOA)), "the spreads"),
    (lambda e, s: with_spread("aim_vertical", q.Angular(0.2, U.MOA)), "the spreads"),
    (lambda e, s: with_spread("aim_horizontal", q.Angular(0.2, U.MOA)), "the spreads"),
    (lambda e, s: {"target": q.Distance(9, U.Inch)}, "the target"),
    (lambda e, s: {"target": (TARGET, TARGET)}, "the target"),
    (lambda e, s: {"target": None}, "the target"),
    (lambda e, s: {"target_center": (q.Distance(1, U.Inch), 0.0)}, "the target centre"),
    (lambda e, s: {"distance": q.Distance(601, U.Yard)}, "the distance"),
    (lambda e, s: {"n": 2 * B + 1}, "n"),
    (lambda e, s: {"seed": 8}, "the seed"),
    (lambda e, s: {"seed": 8, "target": None}, "the target and the seed"),
], ids=["muzzle-velocity", "wind", "drag-factor", "config", "step-multiplier", "spread-velocity",
        "spread-bc", "spread-wind-speed", "spread-wind-direction", "spread-range", "spread-rifle",
        "spread-aim-vertical", "spread-aim-horizontal", "target-size", "target-shape",
        "no-target", "target-center", "distance", "n", "seed", "two"])
def test_merge_refuses_a_part_of_another_run(engine, shot, change, differs):
    first = part_of(engine, shot, range(0, B))
    foreign = part_of(engine, shot, range(B, 2 * B), **change(engine, shot))
    with pytest.raises(ValueError, match=rf"^parts\[1\] is a part of another run than "
                                         rf"parts\[0\]: they differ in {differs}$"):
        engine.monte_carlo_merge([first, foreign])


@pytest.mark.parametrize("change", [
    lambda e, s: {"shot": e.prepare(s, q.Config()), "config": None},
    lambda e, s: {"lanes": 1, "threads": 3},
    lambda e, s: {"target_center": (0.0, q.Distance(0, U.Inch))},
], ids=["prepared", "lanes", "centre-on-aim"])
def test_parts_flown_other_ways_are_of_the_same_run(engine, shot, change):
    whole = bits(run(engine, shot, 2 * B, target=TARGET))
    parts = [part_of(engine, shot, range(0, B)),
             part_of(engine, shot, range(B, 2 * B), **change(engine, shot))]
    assert bits(engine.monte_carlo_merge(parts)) == whole


TESTS = os.path.dirname(os.path.abspath(__file__))


def test_a_part_made_in_another_process_merges(engine, shot, python_subprocess):
    """Its digests are those of a part made here: no hash seed, address or
    padding byte of the process goes into them."""
    done = python_subprocess(f"""
        import base64, pickle, sys
        sys.path.insert(0, {TESTS!r})
        import py_orbitalquarry as q
        import trelix_engine as engine
        from _monte_carlo import FAR, SPREADS, TARGET, aimed
        from _shots import make_shot
        shot = aimed(engine, make_shot(wind=(2.0, 90.0)))
        part = engine.monte_carlo(shot, q.Config(), FAR, {2 * B}, SPREADS, 7, target=TARGET,
                                  samples=range({B}, {2 * B}), threads=2)
        print(base64.b64encode(pickle.dumps(part)).decode())
        """, env={"PYTHONHASHSEED": "4321"})
    assert done.returncode == 0, done.stderr
    theirs = pickle.loads(base64.b64decode(done.stdout))
    ours = part_of(engine, shot, range(B, 2 * B))
    assert theirs["run"] == ours["run"]
    merged = engine.monte_carlo_merge([part_of(engine, shot, range(0, B)), theirs])
    assert bits(merged) == bits(run(engine, shot, 2 * B, target=TARGET))


def test_the_digests_of_a_run_are_of_its_canonical_bytes(engine, shot):
    """SHA-256 of each component's name, a NUL byte and its fields, doubles
    as their bits and integers as 64 bits, little-endian, in the order the
    docs give: the same on any machine."""
    centre = (q.Distance(1, U.Inch), q.Distance(-2, U.Inch))
    part = part_of(engine, shot, range(0, B), target=(TARGET, q.Distance(6, U.Inch)),
                   target_center=centre, n=5000, seed=-1)
    config = q.Config()
    spreads = (SPREADS["muzzle_velocity"]._fps, SPREADS["bc"], SPREADS["wind_speed"]._fps,
               SPREADS["wind_direction"]._rad, SPREADS["range"]._feet, 0.0, 0.0, 0.0)
    expected = {
        1: b"config\0" + struct.pack("<4dq2d", config.cStepMultiplier,
                                      config.cZeroFindingAccuracy, config.cMinimumVelocity,
                                      config.cMaximumDrop, config.cMaxIterations,
                                      config.cGravityConstant, config.cMinimumAltitude),
        3: b"spreads\0" + struct.pack("<8d", *spreads),
        4: b"target\0" + struct.pack("<Q3d", 2, 0.0, TARGET._feet, 0.5),
        5: b"target centre\0" + struct.pack("<2d", 1 / 12, -2 / 12),
        6: b"distance\0" + struct.pack("<d", FAR._feet),
        7: b"n\0" + struct.pack("<Q", 5000),
        8: b"seed\0" + struct.pack("<Q", 2**64 - 1),
    }
    digests = [part["run"][k:k + 32] for k in range(0, 288, 32)]
    assert {k: digests[k] for k in expected} == {
        k: hashlib.sha256(v).digest() for k, v in expected.items()}
    assert len(set(digests)) == 9


# ---- Forged block sums ---------------------------------------------------------------

SUMS = ("flown", "hits", "mean_x", "mean_y", "sxx", "syy", "sxy")


def forged(part, block, **values):
    """The part with the sums of its block `block` changed, the bytes as many."""
    sums = np.frombuffer(part["blocks"], dtype=float).reshape(-1, 7).copy()
    for name, value in values.items():
        sums[block, SUMS.index(name)] = value
    return dict(part, blocks=sums.tobytes())


NAN_IMPACTS = np.full(B, math.nan).tobytes()


@pytest.mark.parametrize("target, index, change, message", [
    (TARGET, 1, lambda p: forged(p, 0, flown=5000.0),
     r"^parts\[1\]\['blocks'\]\[0\] \(samples 1024 to 2047\) counts 5000 samples flown, not a "
     r"whole number from 0 to its 1024$"),
    (TARGET, 1, lambda p: forged(p, 0, flown=math.nan), r"counts nan samples flown, not a whole"),
    (TARGET, 1, lambda p: forged(p, 0, flown=math.inf), r"counts inf samples flown, not a whole"),
    (TARGET, 1, lambda p: forged(p, 0, flown=-1.0), r"counts -1 samples flown, not a whole"),
    (TARGET, 1, lambda p: forged(p, 0, flown=1000.5), r"counts 1000.5 samples flown, not a whole"),
    (TARGET, 1, lambda p: forged(p, 0, flown=1023.0000001),
     r"counts 1023.0000001 samples flown, not a whole"),
    # The run's last block is short: 904 samples.
    (TARGET, 2, lambda p: forged(p, 0, flown=1000.0),
     r"^parts\[2\]\['blocks'\]\[0\] \(samples 2048 to 2951\) counts 1000 samples flown, not a "
     r"whole number from 0 to its 904$"),
    (TARGET, 1, lambda p: forged(p, 0, hits=1025.0),
     r"\(samples 1024 to 2047\) counts 1025 hits, not a whole number from 0 to its 1024 "
     r"samples flown$"),
    (TARGET, 0, lambda p: forged(p, 0, hits=math.nan), r"counts nan hits, not a whole number"),
    (TARGET, 0, lambda p: forged(p, 0, hits=2.5), r"counts 2.5 hits, not a whole number"),
    (None, 1, lambda p: forged(p, 0, hits=3.0),
     r"^parts\[1\]\['blocks'\]\[0\] \(samples 1024 to 2047\) counts 3 hits in a run without a "
     r"target$"),
    (TARGET, 1, lambda p: forged(p, 0, mean_x=math.nan),
     r"\(samples 1024 to 2047\) has a sum that is not finite \(mean_x nan\)$"),
    (TARGET, 1, lambda p: forged(p, 0, sxy=-math.inf),
     r"has a sum that is not finite \(sxy -inf\)$"),
    (TARGET, 1, lambda p: forged(p, 0, syy=-1.0), r"has a negative sum of squares \(sxx "),
    # Counts that fit their block, and impacts that do not fit the counts.
    (TARGET, 1, lambda p: dict(p, windage_in=NAN_IMPACTS, height_in=NAN_IMPACTS),
     r"^parts\[1\]\['windage_in'\] holds 0 impacts in samples 1024 to 2047, where its blocks "
     r"count 1024 flown$"),
    (TARGET, 1, lambda p: forged(p, 0, flown=1000.0),
     r"^parts\[1\]\['windage_in'\] holds 1024 impacts in samples 1024 to 2047, where its blocks "
     r"count 1000 flown$"),
], ids=["flown-above-block", "flown-nan", "flown-inf", "flown-negative", "flown-fraction",
        "flown-nearly-whole", "flown-above-short-block", "hits-above-flown", "hits-nan",
        "hits-fraction", "hits-without-target", "mean-nan", "sum-infinite", "negative-squares",
        "impacts-nan", "impacts-uncounted"])
def test_merge_refuses_block_sums_no_run_gives(engine, shot, target, index, change, message):
    parts = parts_of(engine, shot, n=3 * B - 120, target=target)
    assert engine.monte_carlo_merge(parts)["failures"] == 0  # every sample flew
    parts[index] = change(parts[index])
    with pytest.raises(ValueError, match=message):
        engine.monte_carlo_merge(parts)
