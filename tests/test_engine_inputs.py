"""The example engine against what a user may hand it: `at` values that
change their own list, NaN and impossible inputs, zero searches that cannot
converge, Ctrl-C, inclined and canted shots."""

import math
import os
import re

import pytest

import py_orbitalquarry as q
from _shots import make_shot
from conftest import CTRL_C_HANDLER

U = q.Unit
NAN = float("nan")


PRELUDE = """
import os, subprocess, sys, time
sys.path[:0] = [{tests_dir!r}]
import py_orbitalquarry as q
import trelix_engine as engine
from _shots import make_shot
"""


@pytest.fixture
def run_with_engine(python_subprocess, engine):
    """Runs `code` after PRELUDE in a child interpreter (for calls that
    crashed or hung before they were mended)."""
    prelude = PRELUDE.format(tests_dir=os.path.dirname(os.path.abspath(__file__)))

    def run(code, timeout=120):
        return python_subprocess(prelude + code, timeout=timeout)

    return run


# ---- The `at` list ------------------------------------------------------------------------

AT_MUTATION = """

class Clearing:
    # Reading the value empties the list it sits in.
    def __init__(self, at, feet):
        self.at, self.feet = at, feet
    def __float__(self):
        self.at.clear()
        return self.feet

class Removing:
    # The unit accessor removes its own item (and drops the list's reference).
    def __init__(self, at, feet):
        self.at, self.feet = at, feet
    @property
    def _feet(self):
        self.at.remove(self)
        return self.feet

shot, config = make_shot(), q.Config()
for kind in (Clearing, Removing):
    at = []
    at += [kind(at, 300.0), kind(at, 600.0), 900.0]
    rows = engine.trajectory(shot, config, at)["rows"]
    print(kind.__name__, [round(r["distance"]._feet) for r in rows])
"""


def test_at_values_that_change_their_own_list(run_with_engine):
    done = run_with_engine(AT_MUTATION)
    assert done.returncode == 0, done.stderr
    # Every value as the list held it when the call began.
    assert done.stdout.split("\n")[:2] == ["Clearing [300, 600, 900]", "Removing [300, 600, 900]"]


# ---- Impossible inputs --------------------------------------------------------------------


def _set(path, value):
    """Mutator of the shot: sets the attribute at dotted `path`."""

    def apply(shot):
        *parents, name = path.split(".")
        target = shot
        for parent in parents:
            target = getattr(target, parent)
        setattr(target, name, value)

    return apply


def _drag_point(index, mach, cd):
    def apply(shot):
        shot.ammo.dm.drag_table[index] = q.DragDataPoint(mach, cd)

    return apply


def _drag_cd(index, cd):
    """The table's point `index` with drag `cd`: the last two points are the
    two ends of the curve's last segment."""
    def apply(shot):
        table = shot.ammo.dm.drag_table
        table[index] = q.DragDataPoint(table[index].Mach, cd)

    return apply


def _nan_wind(shot):
    shot.winds = (q.Wind(q.Velocity(NAN, U.FPS), q.Angular(90, U.Degree)),)


HOSTILE = [
    (_set("weapon.twist", q.Distance(NAN, U.Inch)), r"^weapon\.twist must be a finite number, got nan in$"),
    (_set("ammo.dm.length", q.Distance(NAN, U.Inch)), r"^ammo\.dm\.length must be .*, got nan in$"),
    (_set("ammo.dm.diameter", q.Distance(NAN, U.Inch)), r"^ammo\.dm\.diameter must be .*, got nan in$"),
    (_set("ammo.dm.diameter", q.Distance(-0.308, U.Inch)), r"^ammo\.dm\.diameter must be a finite number >= 0, got -0\.308 in$"),
    (_set("ammo.dm.weight", q.Weight(NAN, U.Grain)), r"^ammo\.dm\.weight must be .*, got nan gr$"),
    (_set("ammo.dm.weight", q.Weight(0.0, U.Grain)), r"^ammo\.dm\.weight must be a finite number > 0, got 0 gr$"),
    (_set("weapon.sight_height", q.Distance(NAN, U.Inch)), r"^weapon\.sight_height must be .*, got nan ft$"),
    (_set("atmo._t0", NAN), r"^atmosphere temperature \(atmo\._t0\) must be .*, got nan C$"),
    (_set("atmo._t0", -300.0), r"^atmosphere temperature \(atmo\._t0\) must be a finite temperature above -273\.15, got -300 C$"),
    (_set("atmo._p0", 0.0), r"^atmosphere pressure \(atmo\._p0\) must be a finite number > 0, got 0 hPa$"),
    (_set("atmo._density_ratio", -1.0), r"^atmo\.density_ratio must be a finite number > 0, got -1$"),
    (_set("atmo._altitude", q.Distance(math.inf, U.Foot)), r"^atmo\.altitude must be a finite number, got inf ft$"),
    (_set("ammo.dm.BC", -0.243), r"^ammo\.dm\.BC must be a finite number > 0, got -0\.243$"),
    (_set("ammo.dm.BC", NAN), r"^ammo\.dm\.BC must be a finite number > 0, got nan$"),
    (_set("look_angle", q.Angular(90, U.Degree)), r"^look_angle must be a finite angle between -90 and 90 degrees, got 1\.5708 rad$"),
    (_set("barrel_elevation", q.Angular(NAN, U.Radian)), r"^barrel_elevation must be .*, got nan rad$"),
    (_set("cant_angle", q.Angular(NAN, U.Radian)), r"^cant_angle cosine must be a finite number, got nan$"),
    (_set("latitude", q.Angular(NAN, U.Degree)), r"^coriolis sin_lat must be a finite number, got nan$"),
    (_drag_point(5, 0.5, -0.1), r"^ammo\.dm\.drag_table drag coefficient must be a finite number >= 0, got -0\.1$"),
    (_drag_point(5, NAN, 0.1), r"must be a finite number, got nan$"),
    (_drag_cd(-2, -0.1), r"^ammo\.dm\.drag_table drag coefficient must be a finite number >= 0, got -0\.1$"),
    (_drag_cd(-1, -0.1), r"^ammo\.dm\.drag_table drag coefficient must be a finite number >= 0, got -0\.1$"),
    (_nan_wind, r"^wind velocity must be a finite number, got nan ft/s$"),
]


@pytest.mark.parametrize("prepare, message", HOSTILE)
@pytest.mark.parametrize("call", ["trajectory", "zero"])
def test_impossible_inputs_raise_before_any_flight(engine, prepare, message, call):
    shot = make_shot(wind=(10.0, 90.0))
    prepare(shot)
    with pytest.raises(ValueError, match=message):
        if call == "trajectory":
            engine.trajectory(shot, q.Config(), [q.Distance(1000, U.Yard)])
        else:
            engine.zero_elevation(shot, q.Config(), q.Distance(100, U.Yard))


@pytest.mark.parametrize(
    "config, message",
    [
        ({"cMinimumVelocity": NAN}, r"^cMinimumVelocity must be a finite number, got nan ft/s$"),
        ({"cMaximumDrop": NAN}, r"^cMaximumDrop must be a finite number, got nan ft$"),
        ({"cGravityConstant": math.inf}, r"^cGravityConstant must be a finite number, got inf"),
        ({"cMinimumAltitude": NAN}, r"^cMinimumAltitude must be a finite number, got nan ft$"),
        ({"cZeroFindingAccuracy": NAN}, r"^cZeroFindingAccuracy must be .*, got nan ft$"),
        ({"cStepMultiplier": -1.0}, r"^cStepMultiplier must be a finite number > 0, got -1$"),
    ],
)
def test_impossible_config_values_raise(engine, config, message):
    with pytest.raises(ValueError, match=message):
        engine.trajectory(make_shot(), q.Config(**config), [q.Distance(100, U.Yard)])


# ---- The zero search ----------------------------------------------------------------------


def _vacuum_shot(cant=0.0):
    # No drag, spin or Earth: the trajectory is a parabola that fourth-order
    # steps and quadratic interpolation follow to rounding.
    shot = make_shot(table=[(0.0, 0.0), (5.0, 0.0)], twist=0.0, latitude=None, azimuth=None)
    shot.cant_angle = q.Angular(cant, U.Degree)
    return shot


def _vacuum_height(elevation, x, sight_height=1.5 / 12, v=2600.0, g=32.17405):
    return -sight_height + x * math.tan(elevation) - g * x * x / (2 * (v * math.cos(elevation)) ** 2)


def test_max_iterations_counts_the_trials_after_the_first(engine):
    # The first trial (barrel along the line of sight) misses; the second,
    # turned by the angle of that miss, misses by `second` feet.
    x = 300.0
    first = _vacuum_height(0.0, x, g=-q.Config().cGravityConstant)
    turned = -math.atan2(first, x)
    second = _vacuum_height(turned, x, g=-q.Config().cGravityConstant)
    assert abs(second) < abs(first) / 100
    zero = q.Distance(x, U.Foot)
    found = engine.zero_elevation(_vacuum_shot(), q.Config(cMaxIterations=1,
                                  cZeroFindingAccuracy=2 * abs(second)), zero)
    assert found._rad == pytest.approx(turned, rel=1e-9)
    with pytest.raises(ValueError, match=r"^no zero found for 300 ft within cMaxIterations \(1\)"):
        engine.zero_elevation(_vacuum_shot(), q.Config(cMaxIterations=1,
                              cZeroFindingAccuracy=abs(second) / 2), zero)


UNREACHABLE = """
# cMaxIterations would allow days of flights; the search ends by itself.
config = q.Config(cZeroFindingAccuracy=0.0, cMaxIterations=2**31 - 1)
try:
    engine.zero_elevation(make_shot(), config, q.Distance(100, q.Unit.Yard))
except ValueError as error:
    print(error)
"""


def test_unreachable_accuracy_ends_with_an_error(run_with_engine):
    done = run_with_engine(UNREACHABLE, timeout=60)
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(r"cZeroFindingAccuracy 0 ft cannot be reached for 300 ft: after \d+ "
                        r"trials the closest trajectory misses the line of sight by [-0-9.e]+ "
                        r"ft\n", done.stdout)


CTRL_C = """
shot, U = make_shot(), q.Unit
calls = {
    # Hundreds of flights of some 700000 fixed steps each.
    "zero": lambda: engine.zero_elevation(
        shot, q.Config(cStepMultiplier=1e-3, cZeroFindingAccuracy=0.0, cMaxIterations=2**31 - 1),
        q.Distance(1000, U.Yard), method="rk4"),
    # One flight up to the step limit.
    "flight": lambda: engine.trajectory(
        shot, q.Config(cStepMultiplier=1e-4, cMinimumVelocity=0.0, cMaximumDrop=-1e9,
                       cMinimumAltitude=-1e9), [1e6], key="time", method="rk4"),
}
for name, call in calls.items():
    # Ctrl-C as a terminal sends it: from outside, while the call holds
    # the interpreter lock.
    subprocess.Popen(["sh", "-c", f"sleep 0.1; kill -INT {os.getpid()}"])
    start = time.monotonic()
    try:
        call()
        print(name, "finished")
    except KeyboardInterrupt:
        print(name, "interrupted", round(time.monotonic() - start, 3))
    except ValueError:
        print(name, "ValueError")
"""


def test_ctrl_c_stops_the_zero_search_and_long_flights(run_with_engine):
    done = run_with_engine(CTRL_C_HANDLER + CTRL_C)
    assert done.returncode == 0, done.stderr
    lines = [line.split() for line in done.stdout.splitlines()]
    assert [line[:2] for line in lines] == [["zero", "interrupted"], ["flight", "interrupted"]]
    # The search alone would run for many seconds: Ctrl-C acts at once.
    assert float(lines[0][2]) < 2.0


# ---- Inclined and canted shots ------------------------------------------------------------


@pytest.mark.parametrize("look", [5.0, 30.0, -30.0])
def test_inclined_shot_has_no_angle_at_the_muzzle(engine, look):
    shot = make_shot(wind=(10.0, 90.0))
    shot.look_angle = q.Angular(look, U.Degree)
    shot.barrel_elevation = engine.zero_elevation(shot, q.Config(), q.Distance(100, U.Yard))
    muzzle, row = engine.trajectory(shot, q.Config(), [0.0, q.Distance(300, U.Yard)])["rows"]
    assert muzzle["drop_angle"]._rad == 0.0 and muzzle["windage_angle"]._rad == 0.0
    assert row["drop_angle"]._rad == pytest.approx(
        math.atan2(row["drop"]._feet, row["los_distance"]._feet), rel=1e-12)
    assert abs(row["drop_angle"].get_in(U.MOA)) < 60.0


@pytest.mark.parametrize("cant", [20.0, -20.0, 90.0])
def test_cant_turns_the_barrel_about_the_line_of_sight(engine, cant):
    # Clockwise cant (seen from behind, positive) turns the barrel's raise
    # above the line of sight to the right and the sight to the right of
    # the bore, so the bore starts left of the sight.
    raise_ = 0.004
    shot = _vacuum_shot(cant)
    shot.barrel_elevation = q.Angular(raise_, U.Radian)
    x = 1500.0
    row = engine.trajectory(shot, q.Config(), [q.Distance(x, U.Foot)])["rows"][0]
    c, sh, v = math.radians(cant), 1.5 / 12, 2600.0
    elevation, azimuth = raise_ * math.cos(c), raise_ * math.sin(c)
    vx = v * math.cos(elevation) * math.cos(azimuth)
    t = x / vx
    g = -q.Config().cGravityConstant
    assert row["windage"]._feet == pytest.approx(-sh * math.sin(c) + x * math.tan(azimuth), rel=1e-9)
    assert row["drop"]._feet == pytest.approx(
        -sh * math.cos(c) + v * math.sin(elevation) * t - g * t * t / 2, rel=1e-9)


# A line of sight so steep that the bullet reaches the zero's range down
# the x axis only below it, and a higher barrel falls short of that range
# (near the vertical a raise steepens the flight): no Coriolis drift, so
# the trials near the line do reach that range.
@pytest.mark.parametrize("look, zero_yards", [(89.9999, 100), (20.0, 5000)])
def test_a_zero_the_bullet_passes_only_below_says_so(engine, look, zero_yards):
    shot = make_shot(latitude=None)
    shot.look_angle = q.Angular(look, U.Degree)
    with pytest.raises(ValueError) as caught:
        engine.zero_elevation(shot, q.Config(), q.Distance(zero_yards, U.Yard))
    match = re.fullmatch(r"no zero for (\S+) ft: the line of sight is too steep for this shot, "
                         r"the bullet never comes back up to it: every trajectory that gets (\S+) "
                         r"ft down range \(the zero's range\) passes below it there, the closest "
                         r"by (\S+) ft, and a higher barrel falls short", str(caught.value))
    assert match, str(caught.value)
    zero_feet, reached, below = (float(group) for group in match.groups())
    assert zero_feet == 3 * zero_yards
    assert reached == pytest.approx(zero_feet * math.cos(math.radians(look)), rel=1e-5)
    assert below > 0.0


def _monte_carlo(engine, n=8, seed=1, **options):
    return engine.monte_carlo(make_shot(), q.Config(), q.Distance(300, U.Yard), n,
                              {"muzzle_velocity": 5.0}, seed, **options)


# A count is an int, not a bool, and its whole value is checked before it
# is narrowed; a seed is 64 bits, signed or not, never wrapped.
@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.trajectories([make_shot()], q.Config(), [100.0], threads=True), TypeError,
     r"^threads must be an int or None, got bool$"),
    (lambda e: _monte_carlo(e, threads=True), TypeError,
     r"^threads must be an int or None, got bool$"),
    (lambda e: _monte_carlo(e, lanes=True), TypeError, r"^lanes must be an int or None, got bool$"),
    (lambda e: _monte_carlo(e, lanes=2**32 + 4), ValueError,
     r"^lanes must be 1, 4, 8 or 16, got 4294967300$"),
    (lambda e: _monte_carlo(e, lanes=2**33 + 16), ValueError,
     r"^lanes must be 1, 4, 8 or 16, got 8589934608$"),
    (lambda e: _monte_carlo(e, n=True), TypeError, r"^n must be an int, got bool$"),
    (lambda e: _monte_carlo(e, n=True, samples=range(0, 1)), TypeError,
     r"^n must be an int, got bool$"),
    (lambda e: _monte_carlo(e, seed=True), TypeError, r"^seed must be an int, got bool$"),
    (lambda e: _monte_carlo(e, seed=2**64), ValueError,
     r"^seed must be from -2\*\*63 to 2\*\*64 - 1, got 18446744073709551616$"),
    (lambda e: _monte_carlo(e, seed=-2**63 - 1), ValueError,
     r"^seed must be from -2\*\*63 to 2\*\*64 - 1, got -9223372036854775809$"),
], ids=["batch_threads_bool", "monte_carlo_threads_bool", "lanes_bool", "lanes_2_32_plus_4",
        "lanes_2_33_plus_16", "n_bool", "part_n_bool", "seed_bool", "seed_2_64",
        "seed_below_minus_2_63"])
def test_counts_and_seeds_are_checked_whole(engine, call, error, message):
    with pytest.raises(error, match=message):
        call(engine)


def test_a_seed_takes_its_64_bits_signed_or_not(engine):
    low = _monte_carlo(engine, seed=-2**63)
    assert low["seed"] == 2**63
    assert list(low["windage_in"]) == list(_monte_carlo(engine, seed=2**63)["windage_in"])
