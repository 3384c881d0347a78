"""The trelix command (trelix_engine.cli) as a user runs it: the range table,
option errors and impossible shots (messages, never a traceback)."""

import csv
import math
import os
import re
import subprocess
import sys

import pytest

import py_orbitalquarry as q
import trelix_engine

# The console script that pip installed beside this interpreter.
TRELIX = os.path.join(os.path.dirname(sys.executable), "trelix")


@pytest.fixture(scope="session")
def trelix(engine):
    """The installed command (with the engine it runs)."""
    assert os.access(TRELIX, os.X_OK), f"no trelix command at {TRELIX}; run make engine"
    return TRELIX


def run_demo(*args, command=(TRELIX,)):
    return subprocess.run([*command, *args], capture_output=True, text=True, timeout=300)


def dope(stdout):
    """The range table of the output as dicts keyed "Title (unit)" (cells
    are right-aligned under their titles; numbers as floats, directions as
    text)."""
    lines = stdout.splitlines()
    first = next(i for i, l in enumerate(lines) if l.split()[:1] in (["Range"], ["LOS"], ["Horiz"]))
    titles, units = lines[first], lines[first + 1]
    spans, start = [], 0
    for match in re.finditer(r"\S+", titles):
        spans.append((start, match.end()))
        start = match.end() + 1
    names = [f"{titles[a:b].strip()} ({units[a:b].strip()})".replace(" ()", "")
             for a, b in spans]
    rows = []
    for line in lines[first + 3:]:
        if not line.strip():
            break
        cells = [line[a:b].strip() for a, b in spans]
        rows.append({n: (float(c) if re.fullmatch(r"-?[0-9.]+", c) else c)
                     for n, c in zip(names, cells)})
    return rows


def signed_elevation(row, unit="mrad"):
    """The elevation correction, + up."""
    return row[f"Elev ({unit})"] * (-1.0 if row["Elev (U/D)"] == "D" else 1.0)


def signed_windage(row, unit="mrad"):
    """The windage correction, + right."""
    return row[f"Wind ({unit})"] * (-1.0 if row["Wind (L/R)"] == "L" else 1.0)


def test_default_shot_prints_a_dope_card_every_100_yards(trelix):
    done = run_demo()
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(".308 Winchester 175 gr\n")
    assert "zero 100 yd, made level, in the shot's atmosphere: barrel raised 3.99 MOA" in done.stdout
    assert "U up, D down, L left, R right; Path + above the line of sight" in done.stdout
    rows = dope(done.stdout)
    assert [r["Range (yd)"] for r in rows] == [100.0 * i for i in range(11)]
    muzzle, zero, last = rows[0], rows[1], rows[-1]
    assert muzzle["Velocity (ft/s)"] == 2600.0 and muzzle["Path (in)"] == -1.5
    assert zero["Path (in)"] == 0.0 and zero["Elev (U/D)"] == ""  # nothing to dial at the zero
    assert -500.0 < last["Path (in)"] < -350.0
    # Below the line: dial up, as a positive number; drift right: dial left.
    for row in rows[2:]:
        assert row["Elev (U/D)"] == "U" and row["Elev (mrad)"] > 0
        assert row["Wind (L/R)"] == "L" and row["Wind (mrad)"] > 0
    # The correction subtends the path: 1 mrad is 3.6 in at 100 yd.
    assert last["Elev (mrad)"] == pytest.approx(-last["Path (in)"] / 36.0, abs=0.01)
    assert last["Wind (mrad)"] == pytest.approx(last["Windage (in)"] / 36.0, abs=0.01)
    assert last["Windage (in)"] > last["Spin (in)"] > 0.0
    assert 1.6 < last["Time (s)"] < 1.9
    velocities = [r["Velocity (ft/s)"] for r in rows]
    assert velocities == sorted(velocities, reverse=True)


def test_options_change_the_shot(trelix):
    calm = dope(run_demo("--wind", "0", "--no-coriolis", "--twist", "0").stdout)
    assert all(r["Windage (in)"] == 0.0 and r["Wind (L/R)"] == "" for r in calm)
    far_zero = dope(run_demo("--zero", "300", "--step", "300", "--max-range", "900").stdout)
    assert [r["Range (yd)"] for r in far_zero] == [0.0, 300.0, 600.0, 900.0]
    assert far_zero[1]["Path (in)"] == 0.0
    thin_air = dope(run_demo("--altitude", "8000").stdout)
    sea_level = dope(run_demo().stdout)
    assert thin_air[-1]["Velocity (ft/s)"] > sea_level[-1]["Velocity (ft/s)"]  # less drag
    # 1.5 % per 15 °C, 15 °C warmer than the reference: 1.5 % faster.
    warm = run_demo("--powder-sensitivity", "1.5", "--powder-temp", "30")
    assert "muzzle velocity 2639 ft/s at 30 °C powder temperature (2600 ft/s at 15 °C)" in (
        warm.stdout)
    assert dope(warm.stdout)[0]["Velocity (ft/s)"] == 2639.0


@pytest.mark.parametrize("unit, factor", [("moa", 10.8 / math.pi), ("mil", 3.2 / math.pi)])
def test_corrections_in_the_chosen_angle_unit(trelix, unit, factor):
    mrad = dope(run_demo().stdout)[-1]
    done = run_demo("--angle-unit", unit)
    other = dope(done.stdout)[-1]
    label = {"moa": "MOA", "mil": "mil"}[unit]
    assert other[f"Elev ({label})"] == pytest.approx(mrad["Elev (mrad)"] * factor, abs=0.02)
    assert other[f"Wind ({label})"] == pytest.approx(mrad["Wind (mrad)"] * factor, abs=0.02)
    assert f"corrections to dial in {label}" in done.stdout


@pytest.mark.parametrize("click, unit, per_click", [("0.1mrad", "mrad", 0.1),
                                                    ("0.25moa", "MOA", 0.25)])
def test_clicks_for_a_turret(trelix, click, unit, per_click):
    done = run_demo("--click", click, "--angle-unit", unit.lower())
    assert done.returncode == 0, done.stderr
    for row in dope(done.stdout):
        # The nearest click to the correction (shown rounded to 0.01).
        for what in ("Elev", "Wind"):
            assert row[f"{what} (clicks)"] == int(row[f"{what} (clicks)"])
            assert abs(row[f"{what} (clicks)"] * per_click - row[f"{what} ({unit})"]) <= (
                per_click / 2 + 0.005)
    assert dope(done.stdout)[-1]["Elev (clicks)"] > 10


def test_metric_units_in_and_out(trelix, tmp_path):
    card = tmp_path / "metric.csv"
    done = run_demo("--units", "metric", "--zero", "100", "--max-range", "800", "--wind", "4",
                    "--csv", str(card))
    assert done.returncode == 0, done.stderr
    rows = dope(done.stdout)
    assert [r["Range (m)"] for r in rows] == [100.0 * i for i in range(9)]
    assert rows[0]["Path (cm)"] == -3.81 and rows[0]["Velocity (m/s)"] == 792.0
    assert rows[1]["Path (cm)"] == 0.0  # zeroed at 100 m
    imperial = dope(run_demo("--zero", str(100 / 0.9144), "--wind", str(4 / 0.44704),
                             "--step", str(100 / 0.9144), "--max-range", str(800 / 0.9144)).stdout)
    for metric, same in zip(rows, imperial):
        assert metric["Path (cm)"] == pytest.approx(same["Path (in)"] * 2.54, abs=0.02)
        assert metric["Elev (mrad)"] == same["Elev (mrad)"]
        assert metric["Energy (J)"] == pytest.approx(same["Energy (ft-lb)"] * 1.35582, abs=1.0)
    assert "zero 100 m" in done.stdout and "wind 4 m/s" in done.stdout
    with open(card, newline="", encoding="utf-8") as handle:
        header = next(csv.reader(handle))
    assert header[:3] == ["Load", "Range (m)", "Path (cm)"] and "Energy (J)" in header
    done = run_demo("--units", "metric", "--max-range", "5000")
    assert done.returncode == 2
    assert "argument --max-range: maximum range must be at most 4500 m, got 5000" in done.stderr


def test_wind_card_holds_grow_with_the_wind(trelix):
    done = run_demo("--wind-card", "0", "5", "10", "20", "--click", "0.1mrad", "--max-range", "600")
    assert done.returncode == 0, done.stderr
    assert "Wind card: holds in mrad (clicks) for a wind from the left (full value)" in done.stdout
    card = done.stdout.split("Wind card:")[1].splitlines()[4:]
    last = card[-1].split()
    assert last[0] == "600"
    # From the left the bullet goes right: hold left. 0 mph leaves spin drift
    # and the Earth's rotation, the same side.
    holds = [float(last[i]) for i in (2, 5, 8, 11)]
    assert last[1::3][:4] == ["L", "L", "L", "L"]
    assert holds == sorted(holds) and holds[-1] > 2 * holds[2] - holds[1] - 0.05
    # The card's 10 mph column is the table's windage correction (10 mph default).
    assert holds[2] == dope(done.stdout)[-1]["Wind (mrad)"]


def test_load_name_in_header_csv_and_plot_title(trelix, tmp_path, monkeypatch):
    card = tmp_path / "load.csv"
    done = run_demo("--load-name", "6.5 Creedmoor 140 ELD-M", "--bc", "0.326", "--weight", "140",
                    "--diameter", "0.264", "--csv", str(card))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("6.5 Creedmoor 140 ELD-M\n")
    with open(card, newline="", encoding="utf-8") as handle:
        rows = list(csv.reader(handle))
    assert {row[0] for row in rows[1:]} == {"6.5 Creedmoor 140 ELD-M"}
    unnamed = run_demo("--bc", "0.326", "--weight", "140")
    assert unnamed.stdout.startswith("140 gr bullet, G7 BC 0.326\n")
    assert ".308 Winchester" not in unnamed.stdout

    pytest.importorskip("matplotlib")
    from trelix_engine import cli

    titles = []
    monkeypatch.setattr(cli, "_save", lambda figure, path, pyplot: titles.append(
        figure.axes[0].get_title()))
    args = cli.parse_args(["--load-name", "6.5 Creedmoor 140 ELD-M", "--plot", "x.png"])
    shot = cli.build_shot(args)
    cli.plot("x.png", trelix_engine, shot, q.Config(), args)
    assert titles == ["6.5 Creedmoor 140 ELD-M: zero 100 yd, wind 10 mph"]


def test_inclined_rows_by_line_of_sight_or_horizontal_distance(trelix, tmp_path):
    card = tmp_path / "dope.csv"
    by_los = run_demo("--look-angle", "30", "--csv", str(card))
    by_x = run_demo("--look-angle", "30", "--rows-by", "horizontal")
    assert by_los.returncode == 0 and by_x.returncode == 0, by_los.stderr + by_x.stderr
    assert "rows by line-of-sight distance (as a rangefinder reads it)" in by_los.stdout
    assert "rows by horizontal distance" in by_x.stdout
    los, horizontal = dope(by_los.stdout), dope(by_x.stdout)
    assert [r["LOS (yd)"] for r in los] == [100.0 * i for i in range(11)]
    assert [r["Horiz (yd)"] for r in horizontal] == [100.0 * i for i in range(11)]
    assert los[0]["Path (in)"] == -1.3  # sight height x cos 30
    # A level zero flown up a 30 degree slope: high at the zero distance
    # (gravity pulls less across the line of sight), not on the line.
    assert los[1]["Path (in)"] > 0.3 and los[1]["Elev (U/D)"] == "D"
    # 1000 yd along a 30 degree line lie 866 yd away horizontally: a shorter
    # flight than 1000 yd horizontally.
    assert los[-1]["Time (s)"] < horizontal[-1]["Time (s)"]
    assert los[-1]["Path (in)"] > horizontal[-1]["Path (in)"]

    with open(card, newline="", encoding="utf-8") as handle:
        written = list(csv.reader(handle))
    assert written[0] == ["Load", "LOS (yd)", "Path (in)", "Elev (U/D)", "Elev (mrad)",
                          "Windage (in)", "Wind (L/R)", "Wind (mrad)", "Spin (in)",
                          "Velocity (ft/s)", "Mach", "Energy (ft-lb)", "Time (s)"]
    for row, shown in zip(written[1:], los):
        values = [float(c) if re.fullmatch(r"-?[0-9.]+", c) else c for c in row[1:]]
        assert values == list(shown.values())


def test_zero_made_level_and_in_its_own_air(trelix):
    def header_and_rows(*args):
        done = run_demo("--max-range", "800", *args)
        assert done.returncode == 0, done.stderr
        return done.stdout, {r[next(iter(r))]: r for r in dope(done.stdout)}

    level, level_rows = header_and_rows("--look-angle", "15")
    on_slope, slope_rows = header_and_rows("--look-angle", "15", "--zero-look-angle", "15")
    assert "made level" in level and "made at a 15° look angle" in on_slope
    assert "barrel raised 3.99 MOA" in level and "barrel raised 3.85 MOA" in on_slope
    assert slope_rows[100.0]["Path (in)"] == 0.0  # zeroed on the slope itself
    # The level zero's extra 0.14 MOA shows up the slope: about 1.1 in at 800 yd.
    assert level_rows[800.0]["Path (in)"] - slope_rows[800.0]["Path (in)"] == pytest.approx(
        0.136 * 8 * 1.047, abs=0.15)
    # Zeroed at sea level, shot at 5000 ft: thinner air, the bullet hits high.
    high, high_rows = header_and_rows("--altitude", "5000", "--zero-altitude", "0")
    there, there_rows = header_and_rows("--altitude", "5000")
    assert "made level, at 0 ft, 15.0 °C, 1013.25 hPa, humidity 0 %" in high
    assert "made level, in the shot's atmosphere" in there
    assert high_rows[100.0]["Path (in)"] > 0.0 and there_rows[100.0]["Path (in)"] == 0.0
    assert high_rows[800.0]["Path (in)"] > there_rows[800.0]["Path (in)"]
    # Zeroed 5000 ft up, shot at sea level: the zero's air is ICAO's at 5000 ft
    # (not 5000 yd), thinner than the shot's, so the bullet hits low.
    hills, hills_rows = header_and_rows("--zero-altitude", "5000")
    up = q.Atmo.icao(altitude=q.Distance(5000, q.Unit.Foot))
    assert (f"made level, at 5000 ft, {up.temperature.get_in(q.Unit.Celsius):.1f} °C, "
            f"{up.pressure.get_in(q.Unit.hPa):.2f} hPa, humidity 0 %") in hills
    assert hills_rows[100.0]["Path (in)"] < 0.0


def test_the_zeros_air_is_made_of_its_options(engine):
    from trelix_engine import cli

    def zero_air(*argv):
        args = cli.parse_args(list(argv))
        air = cli.zero_of(args, cli.build_shot(args)).atmo
        return (air.altitude.get_in(q.Unit.Foot), air.temperature.get_in(q.Unit.Celsius),
                air.pressure.get_in(q.Unit.hPa), air.humidity)

    assert zero_air("--humidity", "20", "--zero-altitude", "500", "--zero-temperature", "30",
                    "--zero-pressure", "990", "--zero-humidity", "80") == pytest.approx(
        (500.0, 30.0, 990.0, 0.8))
    # Left out: the shot's altitude and humidity, ICAO's pressure at that altitude.
    icao = q.Atmo.icao(altitude=q.Distance(3000, q.Unit.Foot))
    assert zero_air("--altitude", "3000", "--humidity", "20", "--zero-temperature", "30") == (
        pytest.approx((3000.0, 30.0, icao.pressure.get_in(q.Unit.hPa), 0.2)))
    metres = zero_air("--units", "metric", "--zero-altitude", "1000")
    assert metres[0] == pytest.approx(1000 / 0.3048)


def test_cant_moves_the_shot_right_and_down(trelix):
    # Clockwise cant turns the barrel's raise to the right of the line of
    # sight and takes some of it away (the zero is made upright).
    level, right, left = (dope(run_demo("--cant", cant, "--wind", "0").stdout)[-1]
                          for cant in ("0", "10", "-10"))
    assert right["Windage (in)"] > level["Windage (in)"] > left["Windage (in)"]
    assert right["Path (in)"] < level["Path (in)"] and left["Path (in)"] < level["Path (in)"]


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["--wind", "fast"], 2, "argument --wind: not a number: 'fast'"),
        (["--latitude", "91"], 2, "argument --latitude: latitude must be at most 90, got 91"),
        (["--zero", "0"], 2, "argument --zero: zero distance must be greater than 0, got 0"),
        (["--drag-model", "G5"], 2, "argument --drag-model: invalid choice: 'G5'"),
        (["--step", "200", "--max-range", "100"], 2, "--step 200 is larger than --max-range 100"),
        (["--plot", "out.jpg"], 2, "--plot expects a .png file name, got 'out.jpg'"),
        (["--zero", "20000"], 1, "error: this shot cannot be computed: zero distance 20,000 yd "
         "is beyond the reach of this shot: the bullet gets no farther than"),
        # Reachable, but only as a lobbed shot: no sighting zero.
        (["--zero", "4000"], 1, "error: this shot cannot be computed: a zero at 4,000 yd needs "
         "the barrel raised"),
        (["--velocity", "900", "--bc", "0.05", "--zero", "100", "--max-range", "3000"], 1,
         "error: this shot cannot be computed: the bullet falls below the minimum altitude at"),
        (["--units", "metric", "--velocity", "150", "--zero", "50", "--max-range", "1500"], 1,
         " m, before 1,300 m"),
        (["--monte-carlo", str(10**13)], 1,
         "error: this shot cannot be computed: n=10000000000000 samples need about"),
        # Options that do nothing without another.
        (["--target-distance", "500"], 2, "error: --target-distance does nothing without "
         "--monte-carlo"),
        (["--hit-table"], 2, "error: --hit-table does nothing without --monte-carlo"),
        (["--sd-rifle", "0.3"], 2, "error: --sd-rifle does nothing without --monte-carlo"),
        (["--monte-carlo", "10", "--group-shots", "3"], 2,
         "error: --group-shots does nothing without --rifle-group"),
        (["--monte-carlo", "10", "--target", "5", "--target-rect", "5", "5"], 2,
         "error: --target and --target-rect exclude each other"),
        (["--rows-by", "horizontal"], 2, "error: --rows-by does nothing without --look-angle"),
        (["--no-coriolis", "--latitude", "30"], 2, "error: --latitude does nothing with "
         "--no-coriolis"),
        (["--powder-temp", "30"], 2, "error: --powder-temp does nothing without "
         "--powder-sensitivity"),
        (["--wind", "0", "--wind-direction", "270"], 2, "error: --wind-direction does nothing "
         "without a wind"),
        (["--click", "0.1"], 2, "argument --click: expected a click value with its unit, like "
         "0.1mrad"),
        (["--click", "0moa"], 2, "argument --click: "),
        (["--altitude", "40000"], 2, "argument --altitude: altitude must be at most 30000 ft, "
         "got 40000"),
    ],
    ids=["not-a-number", "latitude", "zero", "drag-model", "step", "plot-name", "zero-reach",
         "zero-lobbed", "range-reach", "range-reach-metric", "monte-carlo-memory",
         "target-distance-alone", "hit-table-alone", "rifle-alone", "group-shots-alone",
         "two-targets", "rows-by-level", "latitude-without-coriolis", "powder-temp-alone",
         "calm-wind-direction", "click-unit", "click-zero", "altitude-imperial"],
)
def test_bad_options_and_impossible_shots_give_messages(trelix, args, code, message):
    done = run_demo(*args)
    assert done.returncode == code
    assert message in done.stderr
    # One line says what is wrong (after argparse's usage for a bad option).
    last = done.stderr.splitlines()[-1]
    assert last.startswith("trelix: ") and message in last
    assert "Traceback" not in done.stderr
    if "--monte-carlo" not in args:  # (its table is printed before the shots fly)
        assert done.stdout == ""  # no table printed as if it were a normal one
    assert not re.search(r"cM[a-z]|position\.x", done.stderr)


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
        done = run_demo("--monte-carlo", "100", "--target-distance", "600", "--angle-unit", "moa",
                        *args)
        assert done.returncode == 0, done.stderr
        line = next(l for l in done.stdout.splitlines() if "elevation dialled" in l)
        assert "from the 100 yd zero;" in line
        row = next(r for r in dope(done.stdout) if r[next(iter(r))] == 600)
        return float(line.split(": U ")[1].split("MOA")[0]), row["Elev (MOA)"]

    level, table_moa = dialled()
    # What the table says to dial at 600 yd.
    assert level == pytest.approx(table_moa, rel=0.02)
    inclined, table_inclined = dialled("--look-angle", "10")
    # Uphill the bullet falls less across the line of sight: a little less to
    # dial, never the look angle's 600 MOA on top.
    assert 0.9 * level < inclined < level
    assert inclined == pytest.approx(table_inclined, rel=0.02)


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


@pytest.mark.parametrize("args, total", [
    (["--target-distance", "600"], 300),
    (["--hit-table", "--max-range", "300"], 3 * 300),  # the muzzle row is no target
], ids=["monte-carlo", "hit-table"])
def test_progress_bar_ends_full(engine, monkeypatch, args, total):
    import io

    from trelix_engine import cli

    shown = io.StringIO()

    class ShownAtOnce(cli.ProgressBar):
        def __init__(self, count):
            super().__init__(count, stream=shown, delay=0.0)

    monkeypatch.setattr(cli, "ProgressBar", ShownAtOnce)
    assert cli.main(["--monte-carlo", "300", *args]) == 0
    last = shown.getvalue().rstrip("\n").split("\r")[-1]
    assert last.startswith(f"  [{'#' * 30}] {total}/{total} shots, ")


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
