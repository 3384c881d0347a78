"""The trelix command (trelix_engine.cli) as a user runs it: the range table,
option errors and impossible shots (messages, never a traceback)."""

import csv
import math
import os
import subprocess
import sys

import pytest

# The console script that pip installed beside this interpreter.
TRELIX = os.path.join(os.path.dirname(sys.executable), "trelix")


@pytest.fixture(scope="session")
def trelix(engine):
    """The installed command (with the engine it runs)."""
    assert os.access(TRELIX, os.X_OK), f"no trelix command at {TRELIX}; run make engine"
    return TRELIX


def run_demo(*args, command=(TRELIX,)):
    return subprocess.run([*command, *args], capture_output=True, text=True, timeout=300)


def table_rows(stdout):
    rows = []
    for line in stdout.splitlines():
        cells = line.split()
        if len(cells) == 12 and all(c.replace(".", "").replace("-", "").isdigit() for c in cells):
            rows.append([float(c) for c in cells])
    return rows


def test_default_shot_prints_a_range_table_every_100_yards(trelix):
    done = run_demo()
    assert done.returncode == 0, done.stderr
    assert ".308 Winchester 175 gr" in done.stdout
    assert "zero 100 yd" in done.stdout
    rows = table_rows(done.stdout)
    assert [r[0] for r in rows] == [100.0 * i for i in range(11)]
    muzzle, zero, last = rows[0], rows[1], rows[-1]
    assert muzzle[8] == 2600.0 and muzzle[1] == -1.5  # velocity, sight height below the line
    assert zero[1] == 0.0  # on the line of sight at the zero
    drop_in, drop_moa, drop_mrad = last[1:4]
    assert -500.0 < drop_in < -350.0
    # Milliradians, as scopes dial them: 1 mrad = 10.8 / pi MOA.
    assert drop_moa == pytest.approx(drop_mrad * 10.8 / math.pi, abs=0.02)
    assert last[6] == pytest.approx(last[5] * math.pi / 10.8, abs=0.01)
    assert "   mrad " in done.stdout and " mil " not in done.stdout
    assert last[4] > last[7] > 0.0  # windage right, spin drift part of it
    assert 1.6 < last[11] < 1.9  # time of flight, s
    velocities = [r[8] for r in rows]
    assert velocities == sorted(velocities, reverse=True)


def test_options_change_the_shot(trelix):
    calm = table_rows(run_demo("--wind", "0", "--no-coriolis", "--twist", "0").stdout)
    assert all(r[4] == 0.0 for r in calm)
    far_zero = table_rows(run_demo("--zero", "300", "--step", "300",
                                   "--max-range", "900").stdout)
    assert [r[0] for r in far_zero] == [0.0, 300.0, 600.0, 900.0]
    assert far_zero[1][1] == 0.0
    thin_air = table_rows(run_demo("--altitude", "8000").stdout)
    sea_level = table_rows(run_demo().stdout)
    assert thin_air[-1][8] > sea_level[-1][8]  # less drag up high


def test_nato_mils_on_request(trelix):
    done = run_demo("--angle-unit", "mil")
    last = table_rows(done.stdout)[-1]
    assert last[2] == pytest.approx(last[3] * 3.375, abs=0.02)  # 1 mil = 3.375 MOA
    assert " mil)" in done.stdout and "mrad" not in done.stdout


def test_inclined_rows_by_line_of_sight_or_horizontal_distance(trelix, tmp_path):
    dope = tmp_path / "dope.csv"
    by_los = run_demo("--look-angle", "30", "--csv", str(dope))
    by_x = run_demo("--look-angle", "30", "--rows-by", "horizontal")
    assert by_los.returncode == 0 and by_x.returncode == 0, by_los.stderr + by_x.stderr
    assert "rows by line-of-sight distance (as a rangefinder reads it)" in by_los.stdout
    assert "rows by horizontal distance" in by_x.stdout
    assert by_los.stdout.split("\n\n")[1].split()[0] == "LOS"
    assert by_x.stdout.split("\n\n")[1].split()[0] == "Horiz"
    los, horizontal = table_rows(by_los.stdout), table_rows(by_x.stdout)
    muzzle = los[0]
    assert muzzle[1] == -1.3 and muzzle[2:4] == [0.0, 0.0]  # sight height x cos 30; no angle
    assert los[1][1] == 0.0  # the zero is along the line of sight
    # 1000 yd along a 30 degree line lie 866 yd away horizontally: a shorter
    # flight than 1000 yd horizontally.
    assert los[-1][11] < horizontal[-1][11] and los[-1][1] > horizontal[-1][1]

    with open(dope, newline="", encoding="utf-8") as handle:
        card = list(csv.reader(handle))
    assert card[0] == ["LOS (yd)", "Drop (in)", "Drop (MOA)", "Drop (mrad)", "Windage (in)",
                       "Windage (MOA)", "Windage (mrad)", "Spin (in)", "Velocity (ft/s)", "Mach",
                       "Energy (ft-lb)", "Time (s)"]
    assert [[float(c) for c in row] for row in card[1:]] == los


def test_cant_moves_the_shot_right_and_down(trelix):
    # Clockwise cant turns the barrel's raise to the right of the line of
    # sight and takes some of it away.
    level, right, left = (table_rows(run_demo("--cant", cant, "--wind", "0").stdout)[-1]
                          for cant in ("0", "10", "-10"))
    assert right[4] > level[4] > left[4]
    assert right[1] < level[1] and left[1] < level[1]


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["--wind", "fast"], 2, "argument --wind: not a number: 'fast'"),
        (["--latitude", "91"], 2, "argument --latitude: latitude must be at most 90, got 91"),
        (["--zero", "0"], 2, "argument --zero: zero distance must be greater than 0, got 0"),
        (["--drag-model", "G5"], 2, "argument --drag-model: invalid choice: 'G5'"),
        (["--step", "200", "--max-range", "100"], 2, "--step 200 is larger than --max-range 100"),
        (["--plot", "out.jpg"], 2, "--plot expects a .png file name, got 'out.jpg'"),
        (["--zero", "20000"], 1, "error: this shot cannot be computed: zero distance 60000 ft "
         "is beyond the reach of this shot"),
        (["--velocity", "900", "--bc", "0.05", "--zero", "100", "--max-range", "3000"], 1,
         "error: this shot cannot be computed: the trajectory never reaches position.x"),
        (["--monte-carlo", str(10**13)], 1,
         "error: this shot cannot be computed: n=10000000000000 samples need about"),
    ],
    ids=["not-a-number", "latitude", "zero", "drag-model", "step", "plot-name", "zero-reach",
         "range-reach", "monte-carlo-memory"],
)
def test_bad_options_and_impossible_shots_give_messages(trelix, args, code, message):
    done = run_demo(*args)
    assert done.returncode == code
    assert message in done.stderr
    assert "Traceback" not in done.stderr


def test_plot_is_written(trelix, tmp_path):
    pytest.importorskip("matplotlib")
    target = tmp_path / "shot.png"
    done = run_demo("--plot", str(target))
    assert done.returncode == 0, done.stderr
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


NO_SPREAD = ["--sd-velocity", "0", "--sd-bc", "0", "--sd-wind", "0", "--sd-wind-direction", "0"]


@pytest.mark.parametrize("args, percent", [
    (NO_SPREAD, "100.0 %"),  # dialled and held: every shot in the centre
    (NO_SPREAD + ["--target-rect", "0.01", "0.01"], "100.0 %"),
    (["--target", "1000"], "100.0 %"),
    (["--target-rect", "0.0001", "1000"], "0.0 %"),  # the wind scatters shots off a slit
])
def test_monte_carlo_hit_probability(trelix, args, percent):
    done = run_demo("--monte-carlo", "400", "--target-distance", "600", *args)
    assert done.returncode == 0, done.stderr
    line = next(l for l in done.stdout.splitlines() if "hit probability" in l)
    assert line.strip().startswith(f"hit probability {percent} (95 % confidence")
    assert "Hit probability: 400 shots at 600 yd" in done.stdout
    assert done.stderr == ""  # too short a run for a progress bar


def test_monte_carlo_dials_up_from_the_zero(trelix):
    def dialled(*args):
        done = run_demo("--monte-carlo", "100", "--target-distance", "600", *args)
        assert done.returncode == 0, done.stderr
        line = next(l for l in done.stdout.splitlines() if "elevation dialled" in l)
        assert "up from the 100 yd zero;" in line
        row = next(r for r in table_rows(done.stdout) if r[0] == 600)
        return float(line.split(":")[1].split("MOA")[0]), row[2]

    level, drop_moa = dialled()
    # What the table says to dial at 600 yd: its drop in MOA, turned up.
    assert level == pytest.approx(-drop_moa, rel=0.02)
    inclined, _ = dialled("--look-angle", "10")
    # Uphill the bullet falls less across the line of sight: a little less to
    # dial, never the look angle's 600 MOA on top.
    assert 0.9 * level < inclined < level


def test_monte_carlo_plot_and_option_errors(trelix, tmp_path):
    pytest.importorskip("matplotlib")
    target = tmp_path / "hits.png"
    done = run_demo("--monte-carlo", "300", "--plot", str(target))
    assert done.returncode == 0, done.stderr
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "plot of the impacts written to" in done.stdout
    done = run_demo("--monte-carlo", "0")
    assert done.returncode == 2 and "--monte-carlo expects a number of shots >= 1" in done.stderr


def test_python_m_runs_the_same_command(trelix):
    as_module = (sys.executable, "-m", "trelix_engine")
    for args in ([], ["--look-angle", "15", "--angle-unit", "mil"]):
        script, module = run_demo(*args), run_demo(*args, command=as_module)
        assert module.returncode == script.returncode == 0, module.stderr
        assert module.stdout == script.stdout
    usage = run_demo("--zero", "0", command=as_module)
    assert usage.returncode == 2
    assert usage.stderr.splitlines()[0].startswith("usage: trelix ")
    assert "trelix: error: argument --zero:" in usage.stderr


def test_progress_bar_appears_only_after_its_delay():
    import io

    from trelix_engine import cli as demo

    quiet = io.StringIO()
    bar = demo.ProgressBar(100, stream=quiet, delay=60.0)
    bar(50)
    bar.close()
    assert quiet.getvalue() == ""
    shown = io.StringIO()
    bar = demo.ProgressBar(100, stream=shown, delay=0.0)
    bar(25)
    bar(100)
    bar.close()
    assert "[#######" in shown.getvalue() and "100/100 shots" in shown.getvalue()
    assert shown.getvalue().endswith("\n")


def test_ctrl_c_stops_a_long_run_quietly(trelix):
    import signal
    import time

    demo = subprocess.Popen([TRELIX, "--monte-carlo", "10000000"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The bar shows once the run has lasted a second: the shots are flying by then.
    line = ""
    while "shots" not in line:
        line = demo.stderr.read(64)
        assert line, "the demo ended before its progress bar showed"
    demo.send_signal(signal.SIGINT)
    sent = time.monotonic()
    _, err = demo.communicate(timeout=60)
    assert demo.returncode == 130
    assert time.monotonic() - sent < 5
    assert err.rstrip().endswith("trelix: interrupted") and "Traceback" not in err


def test_output_into_a_closed_pipe_ends_quietly(trelix):
    # trelix | head: the reader is gone before the table is written.
    demo = subprocess.Popen([TRELIX, "--step", "1"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    demo.stdout.close()
    err = demo.stderr.read()
    assert demo.wait(timeout=60) == 141
    assert err == ""
