"""A Monte Carlo run in parts: monte_carlo(..., samples=range(start, stop))
and monte_carlo_merge(parts) give the same bits as one call."""

import math
import pickle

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
], ids=["empty", "str", "not-a-dict", "order", "gap", "short", "seed", "target", "entry",
        "blocks", "impacts", "block-size"])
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
