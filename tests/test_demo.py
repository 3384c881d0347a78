"""examples/demo.py as a user runs it: the range table, option errors and
impossible shots (messages, never a traceback)."""

import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(REPO, "examples", "demo.py")


@pytest.fixture(scope="session")
def engine_dir(tmp_path_factory):
    """Build folder of the example engine for the demo runs (built once)."""
    folder = os.environ.get("TRELIX_ENGINE_DIR") or str(tmp_path_factory.mktemp("demo-engine"))
    sys.path.insert(0, os.path.join(REPO, "examples", "engine"))
    import engine_build

    try:
        engine_build.build_engine(folder)
    except engine_build.EngineBuildError as error:
        pytest.fail(str(error))
    return folder


def run_demo(engine_dir, *args):
    return subprocess.run([sys.executable, DEMO, "--engine-dir", engine_dir, *args],
                          capture_output=True, text=True, timeout=300)


def table_rows(stdout):
    rows = []
    for line in stdout.splitlines():
        cells = line.split()
        if len(cells) == 12 and all(c.replace(".", "").replace("-", "").isdigit() for c in cells):
            rows.append([float(c) for c in cells])
    return rows


def test_default_shot_prints_a_range_table_every_100_yards(engine_dir):
    done = run_demo(engine_dir)
    assert done.returncode == 0, done.stderr
    assert ".308 Winchester 175 gr" in done.stdout
    assert "zero 100 yd" in done.stdout
    rows = table_rows(done.stdout)
    assert [r[0] for r in rows] == [100.0 * i for i in range(11)]
    muzzle, zero, last = rows[0], rows[1], rows[-1]
    assert muzzle[8] == 2600.0 and muzzle[1] == -1.5  # velocity, sight height below the line
    assert zero[1] == 0.0  # on the line of sight at the zero
    drop_in, drop_moa, drop_mil = last[1:4]
    assert -500.0 < drop_in < -350.0
    assert drop_moa == pytest.approx(drop_mil * 3.375, abs=0.02)  # 1 mil = 3.375 MOA
    assert last[4] > last[7] > 0.0  # windage right, spin drift part of it
    assert 1.6 < last[11] < 1.9  # time of flight, s
    velocities = [r[8] for r in rows]
    assert velocities == sorted(velocities, reverse=True)


def test_options_change_the_shot(engine_dir):
    calm = table_rows(run_demo(engine_dir, "--wind", "0", "--no-coriolis", "--twist", "0").stdout)
    assert all(r[4] == 0.0 for r in calm)
    far_zero = table_rows(run_demo(engine_dir, "--zero", "300", "--step", "300",
                                   "--max-range", "900").stdout)
    assert [r[0] for r in far_zero] == [0.0, 300.0, 600.0, 900.0]
    assert far_zero[1][1] == 0.0
    thin_air = table_rows(run_demo(engine_dir, "--altitude", "8000").stdout)
    sea_level = table_rows(run_demo(engine_dir).stdout)
    assert thin_air[-1][8] > sea_level[-1][8]  # less drag up high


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
    ],
    ids=["not-a-number", "latitude", "zero", "drag-model", "step", "plot-name", "zero-reach",
         "range-reach"],
)
def test_bad_options_and_impossible_shots_give_messages(engine_dir, args, code, message):
    done = run_demo(engine_dir, *args)
    assert done.returncode == code
    assert message in done.stderr
    assert "Traceback" not in done.stderr


def test_plot_is_written(engine_dir, tmp_path):
    pytest.importorskip("matplotlib")
    target = tmp_path / "shot.png"
    done = run_demo(engine_dir, "--plot", str(target))
    assert done.returncode == 0, done.stderr
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
