"""monte_carlo() in lockstep lanes: every sample the same bits as the
scalar flight (lanes=1) for any lane count and thread count, on shots that
exercise each part of a flight (every spread, winds in zones, inclined
and Coriolis shots, the atmosphere's switch of formula, samples that stop
or fail in the middle of a group, a last group left partly empty)."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import py_orbitalquarry as q
from _shots import U, make_shot

YARD = 3.0
SPREADS = {"muzzle_velocity": q.Velocity(15, U.FPS), "bc": 0.006,
           "wind_speed": q.Velocity(3, U.MPH), "wind_direction": q.Angular(15, U.Degree),
           "range": q.Distance(40, U.Yard), "rifle": q.Angular(0.2, U.Mil),
           "aim_vertical": q.Angular(0.1, U.Mil), "aim_horizontal": q.Angular(0.15, U.Mil)}


def zones(*winds):
    """Winds of (mph, direction_from degrees, until yards)."""
    return [q.Wind(q.Velocity(mph, U.MPH), q.Angular(deg, U.Degree), q.Distance(until, U.Yard))
            for mph, deg, until in winds]


def zoned_shot():
    shot = make_shot()
    shot.winds = zones((4.0, 90.0, 200), (8.0, 60.0, 450), (2.0, 270.0, 700), (6.0, 0.0, 3000))
    return shot


def inclined(look_deg, latitude, azimuth):
    def build():
        shot = make_shot(wind=(5.0, 120.0), latitude=latitude, azimuth=azimuth)
        shot.look_angle = q.Angular(look_deg, U.Degree)
        return shot
    return build


def canted():
    shot = make_shot(wind=(3.0, 45.0), latitude=None, azimuth=None)
    shot.cant_angle = q.Angular(4.0, U.Degree)
    return shot


# (shot, config, distance yd, spreads): one row for each part of a flight.
CASES = {
    "every spread, winds in four zones": (zoned_shot, q.Config(), 1000, SPREADS),
    "uphill with Coriolis, through the atmosphere's switch": (
        inclined(25.0, 60.0, 10.0), q.Config(), 900, SPREADS),
    "downhill, southern latitude": (inclined(-15.0, -35.0, 250.0), q.Config(), 700, SPREADS),
    "no Coriolis, canted": (canted, q.Config(), 800, SPREADS),
    "velocity stops mid-group": (
        lambda: make_shot(velocity=1800.0, wind=(2.0, 90.0)), q.Config(cMinimumVelocity=1000.0),
        600, {"muzzle_velocity": 300.0, "range": q.Distance(60, U.Yard)}),
    "drop stops mid-group": (
        lambda: make_shot(wind=(2.0, 90.0)), q.Config(cMaximumDrop=-1.0), 1000,
        {"muzzle_velocity": 40.0, "range": q.Distance(150, U.Yard)}),
    "altitude stops mid-group": (
        inclined(-20.0, 45.0, 90.0), q.Config(cMinimumAltitude=-900.0), 800,
        {"range": q.Distance(150, U.Yard), "bc": 0.01}),
    "ranges below the muzzle fail before flying": (
        lambda: make_shot(wind=(2.0, 90.0)), q.Config(), 20,
        {"range": q.Distance(25, U.Yard), "muzzle_velocity": 10.0}),
}


def impacts(engine, case, n, **options):
    build, config, yards, spreads = CASES[case]
    shot = build()
    shot.barrel_elevation = engine.zero_elevation(shot, q.Config(), q.Distance(yards, U.Yard))
    before = engine.derivative_evaluations()
    result = engine.monte_carlo(shot, config, q.Distance(yards, U.Yard), n, spreads, 23,
                                **options)
    result["evaluations"] = engine.derivative_evaluations() - before
    return np.asarray(result["windage_in"]), np.asarray(result["height_in"]), result


def same_bits(a, b):
    return a.tobytes() == b.tobytes()


@pytest.mark.parametrize("case", list(CASES))
def test_lockstep_flies_every_sample_as_the_scalar_flight(engine, case):
    # 203 samples: no lane count divides it, so the last group is part empty.
    x1, y1, scalar = impacts(engine, case, 203, lanes=1, threads=1)
    flown = np.isfinite(x1)
    if case.startswith("ranges"):
        assert 0 < scalar["failures"] < 203
    elif "stops" in case:
        assert 10 < scalar["failures"] < 193  # failures in the middle of groups
    else:
        assert flown.all()
    for lanes in (4, 8, 16):
        x, y, result = impacts(engine, case, 203, lanes=lanes, threads=3)
        assert same_bits(x, x1) and same_bits(y, y1), lanes
        assert result["failures"] == scalar["failures"]
        # The same steps, trials and rejections included.
        assert result["evaluations"] == scalar["evaluations"] > 0
        assert result["covariance_in2"] == scalar["covariance_in2"]


def test_lockstep_is_the_same_for_any_thread_count_and_lane_count(engine):
    runs = [impacts(engine, "every spread, winds in four zones", 1001, lanes=lanes,
                    threads=threads)
            for lanes, threads in ((8, 1), (8, 7), (4, 15), (16, 2), (1, 4))]
    for x, y, result in runs[1:]:
        assert same_bits(x, runs[0][0]) and same_bits(y, runs[0][1])
        assert result["mean"]["windage"]._feet == runs[0][2]["mean"]["windage"]._feet
    # A sample's impact depends on its index alone, not on its neighbours.
    x, _, _ = impacts(engine, "every spread, winds in four zones", 37, lanes=8, threads=1)
    assert same_bits(x, runs[0][0][:37])


def test_the_spreads_move_the_impacts(engine):
    """The lanes really fly their own samples: impacts differ from sample
    to sample and from the unvaried shot."""
    x, y, _ = impacts(engine, "every spread, winds in four zones", 64, lanes=8)
    assert len(set(x.tolist())) == 64 and len(set(y.tolist())) == 64
    assert np.std(y) > 1.0 and np.std(x) > 1.0


def test_progress_counts_samples(engine):
    seen = []
    impacts(engine, "every spread, winds in four zones", 3001, lanes=8, threads=4,
            progress=seen.append)
    assert seen[-1] == 3001 and seen == sorted(seen)


@pytest.mark.parametrize("lanes, error, message", [
    (3, ValueError, r"^lanes must be 1, 4, 8 or 16, got 3$"),
    (0, ValueError, r"^lanes must be 1, 4, 8 or 16, got 0$"),
    (2**70, ValueError, r"^lanes must be 1, 4, 8 or 16, got 1180591620717411303424$"),
    ("8", TypeError, r"^lanes must be an int or None, got str$"),
])
def test_lanes_argument_errors(engine, lanes, error, message):
    with pytest.raises(error, match=message):
        engine.monte_carlo(make_shot(), q.Config(), q.Distance(100, U.Yard), 10, None, 1,
                           lanes=lanes)


def test_lanes_none_is_the_default(engine):
    shot = make_shot(wind=(4.0, 90.0))
    a = engine.monte_carlo(shot, q.Config(), q.Distance(300, U.Yard), 50, SPREADS, 3)
    b = engine.monte_carlo(shot, q.Config(), q.Distance(300, U.Yard), 50, SPREADS, 3,
                           lanes=None)
    assert same_bits(np.asarray(a["windage_in"]), np.asarray(b["windage_in"]))
    assert math.isfinite(a["mean"]["height"]._feet)


@pytest.mark.skipif(bool(os.environ.get("TRELIX_SANITIZED") or os.environ.get("TRELIX_VALGRIND")),
                    reason="the sanitizer's or valgrind's allocator holds memory of its own")
def test_the_impacts_are_held_once():
    """Peak memory of a call in a fresh process: the two arrays of impacts
    (16 bytes a sample) and no other copy of them. The peak is the
    process's own high-water mark (VmHWM; ru_maxrss would carry over the
    parent's from before exec)."""
    code = (
        "import sys\n"
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "import py_orbitalquarry as q, trelix_engine as e\n"
        "from _shots import U, make_shot\n"
        "def peak():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('VmHWM:'):\n"
        "            return int(line.split()[1]) * 1024\n"
        "shot = make_shot()\n"
        "e.monte_carlo(shot, q.Config(), q.Distance(50, U.Yard), 1000, {'bc': 0.01}, 1)\n"
        "before = peak()\n"
        "e.monte_carlo(shot, q.Config(), q.Distance(50, U.Yard), 10**6, {'bc': 0.01}, 1)\n"
        "print(peak() - before)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=300, check=True)
    grown = int(out.stdout) / 10**6  # bytes per sample
    assert 14 < grown < 20, grown


@pytest.mark.parametrize("lanes", [1, 4, 16])
def test_ctrl_c_stops_a_long_run_of_any_lane_count(engine, ctrl_c, lanes):
    import _thread
    import threading
    import time
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    start = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.monte_carlo(make_shot(), q.Config(), q.Distance(1000, U.Yard), 10**7,
                               {"muzzle_velocity": 10.0}, 1, threads=2, lanes=lanes)
    finally:
        timer.cancel()
    assert time.perf_counter() - start < 3.0
