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
    done = run_demo(*demo_conditions())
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


# One of each angle unit in radians.
RADIANS = {"mrad": 1e-3, "moa": math.pi / 10800, "mil": math.pi / 3200}
LABELS = {"mrad": "mrad", "moa": "MOA", "mil": "mil"}


def wind_card_rows(stdout):
    """The wind card's rows: (range, [(side, size, clicks or None) per speed])."""
    lines = stdout.split("Wind card:")[1].splitlines()[4:]
    cell = re.compile(r"([LR]?) ?([0-9]+\.[0-9]{2})(?: \(([0-9]+)\))?")
    rows = []
    for line in lines:
        if not line.strip():
            break
        distance, rest = line[:6], line[7:]
        cells = [(side, float(size), int(count) if count else None)
                 for side, size, count in cell.findall(rest)]
        rows.append((float(distance), cells))
    return rows


@pytest.mark.parametrize("angle_unit, click", [("moa", "0.1mrad"), ("mrad", "0.25moa"),
                                               ("mil", "0.1mrad"), ("mrad", "0.1mil")])
def test_clicks_count_the_turrets_own_unit(trelix, angle_unit, click):
    # The corrections are shown in --angle-unit; a click is a step of the
    # turret in its own unit, whatever unit the table shows.
    value, unit = re.fullmatch(r"([0-9.]+)([a-z]+)", click).groups()
    per_click = float(value) * RADIANS[unit]
    shown = 0.005 * RADIANS[angle_unit]  # a correction is shown to 0.01
    done = run_demo("--angle-unit", angle_unit, "--click", click, "--wind-card", "10", "20")
    assert done.returncode == 0, done.stderr
    rows = dope(done.stdout)
    label = LABELS[angle_unit]
    for row in rows:
        for what in ("Elev", "Wind"):
            angle = row[f"{what} ({label})"] * RADIANS[angle_unit]
            assert abs(row[f"{what} (clicks)"] * per_click - angle) <= per_click / 2 + shown, row
    assert rows[-1]["Elev (clicks)"] > 20
    card = wind_card_rows(done.stdout)
    assert len(card) == len(rows)
    for _, cells in card:
        assert len(cells) == 2
        for _, size, count in cells:
            assert abs(count * per_click - size * RADIANS[angle_unit]) <= per_click / 2 + shown
    assert card[-1][1][1][2] > 20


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


@pytest.mark.parametrize("shot", [[], ["--cant", "10"],
                                  ["--look-angle", "30", "--cant", "-15", "--zero", "300"],
                                  ["--look-angle", "-20", "--rows-by", "horizontal",
                                   "--cant", "5", "--zero-altitude", "5000"]],
                         ids=["level", "canted", "uphill-canted", "downhill-horizontal"])
def test_wind_card_flies_the_zeroed_rifle(trelix, shot):
    # The card's column for the table's own wind is the table's windage
    # correction in every row: the same rifle, with the same zero, in the
    # same shot. (A canted rifle turns the zero's raise of the barrel to
    # the side: a rifle without its zero drifts otherwise.)
    done = run_demo(*shot, "--wind-card", "5", "10", "--click", "0.1mrad")
    assert done.returncode == 0, done.stderr
    rows = dope(done.stdout)
    card = wind_card_rows(done.stdout)
    assert [distance for distance, _ in card] == [r[next(iter(r))] for r in rows]
    for row, (_, cells) in zip(rows, card):
        assert cells[1] == (row["Wind (L/R)"], row["Wind (mrad)"], row["Wind (clicks)"])
    assert rows[-1]["Wind (mrad)"] > 2.0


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
        done = run_demo("--max-range", "800", *demo_conditions(), *args)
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
        (["--latitude", "91"], 2, "argument --latitude: latitude must be at most 90°, got 91"),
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
        (["--azimuth", "270"], 2, "error: --azimuth does nothing without --latitude"),
        (["--wind-band", "500:10:90", "--wind-band", "400:5:270"], 2, "argument --wind-band "
         "400:5:270: each band must end beyond the one before (400 yd after 500)"),
        (["--wind-band", "500:10"], 2, "argument --wind-band: expected UNTIL:SPEED:DIRECTION, "
         "like 300yd:5mph:90, got '500:10'"),
        (["--wind-band", "500:200:90"], 2, "argument --wind-band 500:200:90: wind speed must be "
         "at most 100 mph, got 200"),
        (["--wind-band", "500:10:90", "--wind", "5"], 2, "error: --wind and --wind-band exclude "
         "each other"),
        (["--density-altitude", "5000", "--pressure", "900"], 2, "error: --pressure and "
         "--density-altitude exclude each other"),
        (["--drag-file", "g7.csv", "--drag-model", "G1"], 2, "error: --drag-file and "
         "--drag-model exclude each other"),
        (["--chrono-distance", "400"], 2, "argument --chrono-distance: chronograph distance "
         "must be at most 300 ft, got 400"),
        (["--powder-temp", "30"], 2, "error: --powder-temp does nothing without "
         "--powder-sensitivity"),
        (["--wind", "0", "--wind-direction", "270"], 2, "error: --wind-direction does nothing "
         "without a wind"),
        (["--click", "0.1"], 2, "argument --click: expected a click value with its unit, like "
         "0.1mrad"),
        (["--altitude", "40000"], 2, "argument --altitude: altitude must be at most 30000 ft, "
         "got 40000"),
        # Accepted once, then a count or a formula overflowed past the table.
        (["--click", "5e-324moa"], 2, "argument --click: a click must be a finite size of at "
         "least 0.01 MOA, got '5e-324moa'"),
        (["--click", "1e400mrad"], 2, "argument --click: a click must be a finite size of at "
         "least 0.01 mrad, got '1e400mrad'"),
        (["--wind-card", "5", "1e300"], 2, "argument --wind-card: wind card speed must be at "
         "most 100 mph, got 1e+300"),
        (["--units", "metric", "--wind-card", "50"], 2, "argument --wind-card: wind card speed "
         "must be at most 45 m/s, got 50"),
        (["--diameter", "1e300"], 2, "argument --diameter: bullet diameter must be at most 2 in, "
         "got 1e+300"),
        (["--twist", "1e-300"], 2, "argument --twist: twist must be 0 (unknown) or at least 1 in "
         "either way, got 1e-300"),
        (["--length", "1e-300", "--weight", "1e10"], 2, "argument --length: bullet length must "
         "be 0 (unknown) or at least 0.01 in, got 1e-300"),
        (["--weight", "1e300"], 2, "argument --weight: bullet weight must be at most 10000 gr, "
         "got 1e+300"),
        # A bare number read where no air has ever been: the unit it was typed in.
        (["--temperature", "59"], 2, "argument --temperature: a bare 59 is read as 59 °C, outside "
         "the plausible -90 to 57 °C: for 59 °F write 59F"),
        (["--zero-temperature", "300"], 2, "argument --zero-temperature: a bare 300 is read as "
         "300 °C, outside the plausible -90 to 57 °C: for 300 K write 300K"),
        (["--pressure", "29.92"], 2, "argument --pressure: a bare 29.92 is read as 29.92 hPa, "
         "outside the plausible 300 to 1100 hPa: for 29.92 inHg write 29.92inHg"),
        (["--zero-pressure", "2000"], 2, "argument --zero-pressure: a bare 2000 is read as "
         "2000 hPa, outside the plausible 300 to 1100 hPa: give its unit, one of hPa, inHg, "
         "mmHg, psi, bar"),
        # With its unit a value is taken as typed, then held to the option's limits.
        (["--temperature", "70C"], 2, "argument --temperature: temperature must be at most "
         "60 °C, got 70"),
        (["--temperature", "150F"], 2, "argument --temperature: temperature must be at most "
         "60 °C, got 65.5556 (150 °F)"),
        (["--diameter", "60mm"], 2, "argument --diameter: bullet diameter must be at most 2 in, "
         "got 2.3622 (60 mm)"),
        (["--units", "metric", "--max-range", "5000yd"], 2, "argument --max-range: maximum range "
         "must be at most 4500 m, got 4572 (5000 yd)"),
        (["--zero", "100kg"], 2, "argument --zero: '100kg' is a weight, not a distance: give it "
         "in one of in, ft, yd, mi, mm, cm, m, km"),
        (["--rifle-group", "1inch", "--monte-carlo", "10"], 2, "argument --rifle-group: '1inch' "
         "is a distance, not an angle: give it in one of moa, mrad, mil, deg, rad"),
        (["--weight", "175t"], 2, "argument --weight: unknown unit 't' in '175t'"),
        (["--wind", "10 knots"], 2, "argument --wind: unknown unit 'knots' in '10 knots': a speed "
         "takes one of fps, mps, mph, km/h"),
        (["--velocity", "infft/s"], 2, "argument --velocity: not a finite number: 'infft/s'"),
        (["--monte-carlo", "10", "--seed", str(2**64 + 1)], 2, "argument --seed: a seed is a "
         "whole number from 0 to 18446744073709551615, got 18446744073709551617"),
        (["--monte-carlo", "10", "--seed", "-1"], 2, "argument --seed: a seed is a whole "
         "number from 0 to 18446744073709551615, got -1"),
    ],
    ids=["not-a-number", "latitude", "zero", "drag-model", "step", "plot-name", "zero-reach",
         "zero-lobbed", "range-reach", "range-reach-metric", "monte-carlo-memory",
         "target-distance-alone", "hit-table-alone", "rifle-alone", "group-shots-alone",
         "two-targets", "rows-by-level", "latitude-without-coriolis", "azimuth-alone",
         "wind-bands-unsorted", "wind-band-parts", "wind-band-speed", "wind-band-and-wind",
         "density-altitude-and-pressure", "drag-file-and-model", "chrono-too-far",
         "powder-temp-alone",
         "calm-wind-direction", "click-unit", "altitude-imperial", "click-tiny", "click-infinite",
         "wind-card-speed", "wind-card-speed-metric", "diameter", "twist", "length", "weight",
         "bare-fahrenheit", "bare-kelvin", "bare-inhg", "bare-pressure-unknown",
         "temperature-celsius-too-hot", "temperature-fahrenheit-too-hot", "diameter-mm",
         "max-range-yd-metric", "zero-in-kg", "group-in-inches", "weight-unknown-unit",
         "wind-unknown-unit", "velocity-infinite",
         "seed-too-large", "seed-negative"],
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


def card_and_csv(tmp_path, *args):
    """The table as printed (titles to the last row) and the CSV of a run."""
    card = tmp_path / f"card{len(list(tmp_path.iterdir()))}.csv"
    done = run_demo(*args, "--csv", str(card))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n\n")
    return done.stdout, lines[1], card.read_text(encoding="utf-8")


@pytest.mark.parametrize("typed, bare", [
    (["--temperature", "59F"], ["--temperature", "15C"]),
    (["--temperature", "59 °F"], ["--temperature", "15"]),
    (["--temperature", "288.15K", "--pressure", "1013.25hPa"], ["--temperature", "15"]),
    (["--zero-temperature", "77F", "--altitude", "3000"], ["--zero-temperature", "25",
                                                           "--altitude", "3000"]),
    (["--zero", "300ft", "--max-range", "3000ft", "--step", "300ft"], []),
    (["--units", "metric", "--zero", "0.1km", "--sight-height", "3.81cm"], ["--units", "metric"]),
    (["--look-angle", "15deg", "--wind-direction", "270°"], ["--look-angle", "15",
                                                             "--wind-direction", "270"]),
], ids=["fahrenheit", "fahrenheit-spaced", "kelvin", "zero-fahrenheit", "feet", "kilometre",
        "degrees"])
def test_a_value_typed_in_another_unit_gives_the_same_card(trelix, tmp_path, typed, bare):
    # 59 °F is 15 °C: every row and every CSV cell the same, digit for digit.
    typed_out, typed_card, typed_csv = card_and_csv(tmp_path, *typed)
    bare_out, bare_card, bare_csv = card_and_csv(tmp_path, *bare)
    assert typed_card == bare_card
    assert typed_csv == bare_csv
    assert len(dope(typed_out)) >= 10


@pytest.mark.parametrize("args, shown", [
    (["--temperature", "59F"], "atmosphere: 0 ft, 15.0 °C (given as 59 °F), 1013.25 hPa,"),
    (["--pressure", "29.92inHg"], "15.0 °C, 1013.21 hPa (given as 29.92 inHg), humidity 0 %"),
    (["--weight", "11.34g", "--diameter", "7.82mm"], "bullet 175.003 gr (given as 11.34 g),"
     " 0.307874 in (given as 7.82 mm) x 1.24 in,"),
    (["--units", "metric", "--velocity", "2600fps"], "muzzle velocity 792.5 m/s (given as"
     " 2600 ft/s) at 15 °C powder temperature"),
    (["--zero", "100m"], "zero 109.361 yd (given as 100 m), made level"),
    (["--zero-temperature", "77F", "--zero-altitude", "1500m"], "made level, at 4921.26 ft"
     " (given as 1500 m), 25.0 °C (given as 77 °F),"),
    (["--wind", "4.5mps"], "wind 10.0662 mph (given as 4.5 m/s) from the left"),
    (["--cant", "50mrad"], "look angle 0°, cant 2.86479° (given as 50 mrad)"),
    # A bare number as before: in the unit the help gives, shown with it.
    (["--temperature", "30", "--pressure", "990"], "atmosphere: 0 ft, 30.0 °C, 990.00 hPa,"
     " humidity 0 %"),
    (["--units", "metric", "--zero", "200", "--wind", "3"], "zero 200 m, made level"),
])
def test_the_header_says_what_was_read(trelix, args, shown):
    done = run_demo(*args, "--max-range", "300")
    assert done.returncode == 0, done.stderr
    header = done.stdout.split("\n\n")[0]
    assert shown in header
    if "given as" not in shown:
        assert "given as" not in header


def hit_report(*args):
    """The hit probability report of a run at 600 yd: its lines by their start."""
    done = run_demo("--monte-carlo", "1000", "--target-distance", "600", *args)
    assert done.returncode == 0, done.stderr
    report = done.stdout.split("Hit probability:")[1]
    return {line.strip().split(" ")[0]: line.strip() for line in report.splitlines()}, report


@pytest.mark.parametrize("typed, moa", [
    (["--rifle-group", "0.75moa"], ["--rifle-group", "0.75"]),
    (["--sd-rifle", "0.3 MOA"], ["--sd-rifle", "0.3"]),
    (["--sd-aim-vertical", "0.5moa", "--sd-aim-horizontal", "0.25moa"],
     ["--sd-aim-vertical", "0.5", "--sd-aim-horizontal", "0.25"]),
], ids=["rifle-group", "sd-rifle", "aim"])
def test_angular_spreads_take_their_own_unit(trelix, typed, moa):
    # On a mrad card, a spread typed in MOA is that many MOA: the hit
    # probability of the MOA card, not of as many mrad.
    on_mrad, typed_report = hit_report(*typed)
    on_moa, _ = hit_report("--angle-unit", "moa", *moa)
    as_mrad, bare_report = hit_report(*moa)
    assert on_mrad["hit"] == on_moa["hit"]
    assert on_mrad["spread"] == on_moa["spread"]
    assert on_mrad["hit"] != as_mrad["hit"]
    assert "given without a unit" not in typed_report
    flags = ", ".join(arg for arg in moa if arg.startswith("--"))
    assert (f"({flags} given without a unit: read in --angle-unit, mrad;"
            in bare_report)


def test_a_rifle_group_in_moa_on_a_mrad_card(trelix):
    report, _ = hit_report("--rifle-group", "0.75moa")
    assert report["rifle"].startswith("rifle 0.0712 mrad (a 0.75 MOA group of 5 shots / 3.064)")
    report, _ = hit_report("--sd-aim-vertical", "0.5moa", "--units", "metric")
    assert "aim 0.145444 mrad (given as 0.5 MOA) vertical and 0 mrad horizontal" in report["rifle"]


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
    assert "shots," not in done.stderr  # too short a run for a progress bar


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


@pytest.mark.parametrize("total, elapsed, done, eta", [
    (100, 10.0, 25, "ETA 00:30"),       # 2.5 shots a second, 75 to go
    (100, 10.0, 100, "ETA 00:00"),
    (100, 2.0, 0, "ETA --:--"),         # no rate yet
    (100000, 1.0, 1, "ETA 27:46:39"),   # 99 999 s to go
])
def test_progress_bar_shows_the_time_left(monkeypatch, total, elapsed, done, eta):
    import io

    from trelix_engine import cli as demo

    clock = [1000.0]
    monkeypatch.setattr(demo.time, "monotonic", lambda: clock[0])
    shown = io.StringIO()
    bar = demo.ProgressBar(total, stream=shown, delay=0.0)
    clock[0] += elapsed
    bar(done)
    assert shown.getvalue().rstrip().endswith(f"{done}/{total} shots, {done / elapsed:,.0f}/s, "
                                              f"{eta}")


def test_ctrl_c_stops_a_long_run_quietly(trelix, ctrl_c):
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


def env_with(buffered):
    """The environment with Python's standard output buffered or not."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if not buffered:
        env["PYTHONUNBUFFERED"] = "1"
    return env


def standard_output(kind):
    """subprocess arguments for a child whose standard output is `kind`."""
    if kind == "closed":
        return {"preexec_fn": lambda: os.close(1)}
    if kind == "read-only":
        return {"stdout": open(os.devnull, "rb")}
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    return {"stdout": open("/dev/full", "wb")}


@pytest.mark.parametrize("kind, args, buffered, reason", [
    ("full", [], True, "No space left on device"),  # the failure met at the last flush
    ("full", [], False, "No space left on device"),  # met at the first line
    ("full", ["--help"], True, "No space left on device"),
    ("read-only", [], True, "Bad file descriptor"),
    ("closed", [], True, "it is closed"),
])
def test_output_that_cannot_be_written_is_an_error(trelix, kind, args, buffered, reason):
    # trelix > /dev/full, trelix >&-: the card went nowhere, so the command
    # did not do its job. One line says so, never a traceback.
    options = standard_output(kind)
    try:
        done = subprocess.run([TRELIX, *args], stderr=subprocess.PIPE, text=True,
                              env=env_with(buffered), timeout=300, **options)
    finally:
        if "stdout" in options:
            options["stdout"].close()
    assert done.returncode == 1
    assert done.stderr == f"trelix: error: cannot write to standard output: {reason}\n"


@pytest.mark.parametrize("previous", [None, "Load,Range (yd)\nan earlier card,100\n"],
                         ids=["new", "replacing"])
@pytest.mark.parametrize("option, name", [("--csv", "card.csv"), ("--plot", "card.png")])
def test_a_file_cut_short_leaves_no_card(trelix, tmp_path, option, name, previous):
    # A file-size limit stops the write part-way, as a full disk or a quota
    # does: no part of a card may be left to be taken for the whole one,
    # and a card of before stays as it was.
    import resource

    if option == "--plot":
        # (matplotlib's font cache made here, not under the limit)
        pytest.importorskip("matplotlib.pyplot")
    target = tmp_path / name
    if previous is not None:
        target.write_text(previous)
    limit = 16384  # bytes: the 1001 rows' card and the plot are several times larger

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    done = subprocess.run([TRELIX, "--step", "1", option, str(target)], capture_output=True,
                          text=True, timeout=300, preexec_fn=limited, env=env_with(True))
    assert done.returncode == 1
    assert done.stderr == f"trelix: error: cannot write {target}: File too large\n"
    assert [p.name for p in tmp_path.iterdir()] == ([] if previous is None else [name])
    if previous is not None:
        assert target.read_text() == previous


def test_written_files_as_open_would_make_them(trelix, tmp_path):
    # Written whole under another name and renamed: still with the
    # permissions that open() gives (umask for a new file, the old file's
    # own), through a symbolic link, and onto a device as before.
    def umask(mask):
        return lambda: os.umask(mask)

    new = tmp_path / "new.csv"
    done = subprocess.run([TRELIX, "--csv", str(new)], capture_output=True, text=True,
                          timeout=300, preexec_fn=umask(0o027))
    assert done.returncode == 0, done.stderr
    assert os.stat(new).st_mode & 0o7777 == 0o640
    kept = tmp_path / "kept.csv"
    kept.write_text("old\n")
    os.chmod(kept, 0o604)
    link = tmp_path / "link.csv"
    link.symlink_to(kept.name)
    done = subprocess.run([TRELIX, "--csv", str(link)], capture_output=True, text=True,
                          timeout=300, preexec_fn=umask(0o077))
    assert done.returncode == 0, done.stderr
    assert link.is_symlink() and os.readlink(link) == kept.name
    assert os.stat(kept).st_mode & 0o7777 == 0o604
    assert kept.read_text(encoding="utf-8") == new.read_text(encoding="utf-8")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.csv", "link.csv", "new.csv"]
    os.chmod(kept, 0o444)
    done = run_demo("--csv", str(link))
    if os.geteuid() != 0:  # (root may write a read-only file, as open() does)
        assert done.returncode == 1
        assert done.stderr == f"trelix: error: cannot write {link}: Permission denied\n"
        assert kept.read_text(encoding="utf-8") == new.read_text(encoding="utf-8")
    done = run_demo("--csv", "/dev/stdout", "--max-range", "300")
    assert done.returncode == 0, done.stderr
    assert ".308 Winchester 175 gr,300," in done.stdout


# ---- The field inputs ----------------------------------------------------------------

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def numbers(rows):
    """The card's rows without the markers of their speed regime."""
    return [{k: v for k, v in row.items() if k != "Time (s)" or isinstance(v, float)}
            for row in rows]


def card(*args):
    done = run_demo(*args)
    assert done.returncode == 0, done.stderr
    return done, dope(done.stdout)


def demo_conditions():
    """The options `make demo` gives the command for its named place."""
    with open(os.path.join(REPO, "Makefile"), encoding="utf-8") as handle:
        line = next(l for l in handle if l.startswith("DEMO_CONDITIONS ?="))
    return line.split("?=", 1)[1].split()


def test_earth_rotation_only_at_a_given_latitude(trelix):
    unsaid, rows = card()
    _, ignored = card("--no-coriolis")
    assert rows == ignored  # no latitude given: none made up
    assert "Earth's rotation ignored (--latitude and --azimuth include it)" in unsaid.stdout
    placed, east = card("--latitude", "45", "--azimuth", "90")
    assert "latitude 45° N, firing at azimuth 90°" in placed.stdout
    assert east[-1]["Elev (mrad)"] != rows[-1]["Elev (mrad)"]
    _, west = card("--latitude", "45", "--azimuth", "270")
    assert west[-1]["Elev (mrad)"] != east[-1]["Elev (mrad)"]


def test_make_demo_names_its_place_and_keeps_its_card(trelix):
    # The demo's card as it was when the command flew 45° N east by default.
    done, _ = card(*demo_conditions())
    assert "latitude 45° N, firing at azimuth 90°" in done.stdout
    last = done.stdout.split("\n\n")[1].splitlines()[-1]
    assert last == ("  1000  -429.38    U  11.93   128.05    L   3.56  13.1     1088  0.97    460"
                    "  1.791 subsonic")
    assert "barrel raised 3.99 MOA (1.160 mrad)" in done.stdout


@pytest.mark.parametrize("args, regimes", [
    (["--max-range", "700"], set()),
    (["--max-range", "1500"], {"transonic", "subsonic"}),
    (["--max-range", "900"], {"transonic"}),
    # Subsonic from the muzzle: every row marked, no crossing to warn of.
    (["--velocity", "1000", "--zero", "50", "--max-range", "300"], {"subsonic"}),
], ids=["supersonic", "both", "transonic", "subsonic-load"])
def test_rows_marked_by_speed_and_a_crossing_warned_of(trelix, args, regimes):
    done, rows = card(*args)
    table = done.stdout.split("\n\n")[1].splitlines()[3:]
    seen = set()
    for row, line in zip(rows, table, strict=True):
        mach = row["Mach"]
        expected = "subsonic" if mach < 1.0 else "transonic" if mach < 1.2 else ""
        end = f" {expected}" if expected else f"{row['Time (s)']:.3f}"
        assert line.endswith(end)
        seen |= {expected} - {""}
    assert seen == regimes
    for mach, name in ((1.2, "transonic"), (1.0, "subsonic")):
        crossed = [(a["Range (yd)"], b["Range (yd)"]) for a, b in zip(rows, rows[1:])
                   if a["Mach"] >= mach > b["Mach"]]
        warned = [l for l in done.stdout.splitlines() if f"goes {name} " in l]
        if crossed:
            (before, at), = crossed
            assert warned == [f"warning: the bullet goes {name} (below Mach {mach:g})"
                              f" between {before:g} and {at:g} yd, within the card: the rows"
                              f" marked {name} rest on the least certain part of the drag curve"]
        else:
            assert warned == []


@pytest.mark.parametrize("args, state", [
    ([], None),
    (["--twist", "14"], "marginal"),
    (["--twist", "20"], "unstable"),
    (["--twist", "0"], None),  # unknown twist: no estimate to warn of
    (["--length", "0"], None),
], ids=["default", "slow-twist", "too-slow", "twist-unknown", "length-unknown"])
def test_a_low_stability_is_warned_of(trelix, args, state):
    done, _ = card(*args, "--max-range", "300")
    stability = float(re.search(r"gyroscopic stability ([0-9.]+)", done.stdout)[1])
    warned = [l for l in done.stdout.splitlines() if l.startswith("warning: gyroscopic")]
    if state is None:
        assert warned == []
        assert stability == 0.0 or stability >= 1.4
    else:
        (line,) = warned
        assert line.startswith(f"warning: gyroscopic stability {stability:.2f} is below"
                               f" 1.4: the bullet is {state}")
        assert (stability < 1.0) == (state == "unstable")


def test_wind_bands_down_range(trelix):
    common = ("--max-range", "1000", "--no-coriolis")
    _, bands = card("--wind-band", "500:10:90", "--wind-band", "800yd:5mph:270", *common)
    _, single = card("--wind", "10", "--wind-direction", "90", *common)
    # Inside the first band the wind is the single one; beyond it, not.
    inside = [r for r in bands if r["Range (yd)"] <= 500]
    assert inside == single[:len(inside)]
    assert all(a["Windage (in)"] != b["Windage (in)"] for a, b in zip(bands[6:], single[6:]))
    # Pushed back by the band from the right, the bullet drifts less far.
    assert bands[-1]["Windage (in)"] < single[-1]["Windage (in)"]
    # One band: its wind all the way, as --wind gives it.
    done, one = card("--wind-band", "300:10:90", *common)
    assert numbers(one) == numbers(single)
    assert "wind 10 mph from the left (full value) all the way" in done.stdout


@pytest.mark.parametrize("offset, units", [(("2", "-1"), "imperial"), (("-3in", "4in"), "imperial"),
                                            (("5", "2.5"), "metric")])
def test_zero_offset_is_dialled_back_at_the_zero(trelix, offset, units):
    up, right = (float(size.removesuffix("in")) for size in offset)
    args = ("--zero-offset", *offset, "--units", units, "--wind", "0", "--twist", "0")
    done, rows = card(*args)
    small, length = ("in", "yd") if units == "imperial" else ("cm", "m")
    zero = next(r for r in rows if r[f"Range ({length})"] == 100.0)
    assert zero[f"Path ({small})"] == up and zero[f"Windage ({small})"] == right
    # The correction there is the angle the offset subtends: dialled back.
    metres = 100.0 * (0.9144 if units == "imperial" else 1.0)
    per_mrad = metres / 1000.0 * (100.0 / 2.54 if units == "imperial" else 100.0)
    assert signed_elevation(zero) == pytest.approx(-up / per_mrad, abs=0.006)
    assert signed_windage(zero) == pytest.approx(-right / per_mrad, abs=0.006)
    hit = "high" if up > 0 else "low"
    assert f"hitting {abs(up):g} {small} {hit}" in done.stdout
    # No offset: the card of before.
    assert card("--zero-offset", "0", "0")[1] == card()[1]


def test_chronograph_distance_gives_the_muzzle_velocity(trelix):
    from trelix_engine import cli

    args = cli.parse_args(["--velocity", "2580", "--chrono-distance", "15"])
    cli.solve_muzzle_velocity(trelix_engine, q.Config(), args)
    muzzle = args.velocity.get_in(q.Unit.FPS)
    assert 2580.0 < muzzle < 2600.0
    # The shot flown from that muzzle velocity has the measured one at 15 ft,
    # flown by the API itself.
    U = q.Unit
    dm = q.DragModel(0.243, q.TableG7, weight=175.0, diameter=0.308, length=1.24)
    shot = q.Shot(q.Weapon(sight_height=q.Distance(1.5, U.Inch), twist=q.Distance(10.0, U.Inch)),
                  q.Ammo(dm, q.Velocity(muzzle, U.FPS)), atmo=q.Atmo.icao(),
                  winds=[q.Wind(q.Velocity(10.0, U.MPH), q.Angular(90.0, U.Degree))])
    (row,) = trelix_engine.trajectory(shot, q.Config(), [q.Distance(15.0, U.Foot)])["rows"]
    assert row["speed"] == pytest.approx(2580.0, abs=1e-6)
    done, rows = card("--velocity", "2580", "--chrono-distance", "15")
    assert rows[0]["Velocity (ft/s)"] == round(muzzle)
    assert "muzzle velocity solved from 2580 ft/s measured 15 ft from the muzzle" in done.stdout
    assert card("--chrono-distance", "0")[1] == card()[1]


@pytest.mark.parametrize("typed, temperature", [(["--density-altitude", "5000"], None),
                                                (["--density-altitude", "1500m",
                                                  "--temperature", "30"], 30.0),
                                                (["--density-altitude", "-500",
                                                  "--altitude", "2000"], None)])
def test_density_altitude_gives_the_air_of_that_density(trelix, typed, temperature):
    from trelix_engine import cli

    args = cli.parse_args(typed)
    atmo = cli.build_shot(args).atmo
    standard = q.Atmo.icao(altitude=args.density_altitude)
    assert atmo.density_ratio == pytest.approx(standard.density_ratio, rel=1e-12)
    expected = standard.temperature.get_in(q.Unit.Celsius) if temperature is None else temperature
    assert atmo.temperature.get_in(q.Unit.Celsius) == pytest.approx(expected)
    done, _ = card(*typed)
    assert "(density altitude" in done.stdout and "ICAO standard" not in done.stdout


def test_density_altitude_zero_is_the_standard_air(trelix):
    assert numbers(card("--density-altitude", "0")[1]) == numbers(card()[1])


@pytest.mark.parametrize("size", ["10", "4", "6in"])
def test_point_blank_range(trelix, size):
    done, _ = card("--point-blank", size, "--max-range", "300")
    half = float(size.rstrip("in")) / 2.0
    found = re.search(r"with the 100 yd zero: (\d+) to (\d+) yd", done.stdout)
    best = re.search(r"with the best zero, (\d+) yd: (\d+) to (\d+) yd", done.stdout)
    near, far = int(found[1]), int(found[2])
    _, rows = card("--step", "1", "--max-range", str(far + 1))
    paths = [r["Path (in)"] for r in rows]
    # Within ±half from where it comes up into it to the range, out just after.
    assert all(-half <= p <= half for p in paths[near:far + 1])
    assert not -half <= paths[far + 1] <= half
    assert near == 0 or paths[near - 1] < -half
    # The best zero reaches farther, its path peaking at half the target.
    zero, best_far = int(best[1]), int(best[3])
    assert best_far > far
    _, best_rows = card("--zero", str(zero), "--step", "1", "--max-range", str(best_far + 3))
    assert max(r["Path (in)"] for r in best_rows) == pytest.approx(half, abs=0.05)


@pytest.fixture
def g7_file(tmp_path):
    path = tmp_path / "g7.csv"
    path.write_text("Mach,Cd\n" + "".join(f"{p.Mach!r},{p.CD!r}\n" for p in q.TableG7))
    return path


def test_a_drag_file_of_the_g7_table_gives_the_g7_card(trelix, g7_file):
    done, rows = card("--drag-file", str(g7_file), "--bc", "0.243")
    assert rows == card()[1]
    assert (f"drag curve of {g7_file} ({len(q.TableG7)} points, Mach 0 to 5), BC 0.243"
            in done.stdout)
    # Without --bc the curve is the bullet's own: its sectional density.
    done, _ = card("--drag-file", str(g7_file))
    assert f"BC {175 / 7000 / 0.308**2:.4g} (its sectional density)" in done.stdout


@pytest.mark.parametrize("text, message", [
    ("Mach,Cd\n0.5,0.2\n0.9,0.3\n0.8,0.3\n1.2,0.4\n", ", line 4: Mach numbers must increase, got"
     " 0.8 after 0.9"),
    ("0.5,0.2\n0.9,nan\n1,0.3\n2,0.3\n", ", line 2: Mach must be a finite number >= 0 and Cd a"
     " finite positive one, got 0.9, nan"),
    ("0.5,0.2\n0.9,-0.1\n1,0.3\n2,0.3\n", ", line 2: Mach must be a finite number >= 0 and"
     " Cd a finite positive one, got 0.9, -0.1"),
    ("Mach,Cd\n0.5,0.2\n0.9,0.3\n", ": a drag curve needs at least 4 rows of Mach,Cd, got 2"),
    ("Mach,Cd\n0.5,0.2\nfast,0.3\n1,0.3\n2,0.3\n", ", line 3: not numbers: 'fast', '0.3'"),
    ("Mach,Cd\n0.5\n", ", line 2: expected Mach,Cd, got '0.5'"),
], ids=["unsorted", "nan", "negative", "too-few", "text", "one-column"])
def test_a_bad_drag_file_is_refused_naming_its_line(trelix, tmp_path, text, message):
    path = tmp_path / "curve.csv"
    path.write_text(text)
    done = run_demo("--drag-file", str(path))
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines()[-1] == f"trelix: error: argument --drag-file: {path}{message}"


def test_a_missing_drag_file_is_refused(trelix, tmp_path):
    done = run_demo("--drag-file", str(tmp_path / "none.csv"))
    assert done.returncode == 2
    assert f"--drag-file: cannot read {tmp_path / 'none.csv'}: No such file" in done.stderr


def test_velocity_banded_bcs(trelix):
    # One band above the muzzle velocity: the whole flight at its BC.
    assert numbers(card("--bc-band", "5000:0.25")[1]) == numbers(card("--bc", "0.25")[1])
    done, banded = card("--bc-band", "1800:0.22", "--bc-band", "1400fps:0.21")
    _, plain = card()
    assert "G7 BC 0.243, 0.22 below 1800 ft/s, 0.21 below 1400 ft/s" in done.stdout
    faster = [r for r in plain if r["Velocity (ft/s)"] > 1800.0]
    assert 3 < len(faster) < len(plain)
    assert banded[:len(faster)] == faster
    # Below the band's velocity a lower BC: slower at every row after.
    assert all(b["Velocity (ft/s)"] < p["Velocity (ft/s)"]
               for b, p in zip(banded[len(faster):], plain[len(faster):]))


@pytest.mark.parametrize("args, message", [
    (["--bc-band", "2000"], "argument --bc-band: expected VELOCITY:BC with a positive BC, like"
     " 2000:0.235, got '2000'"),
    (["--bc-band", "2000:-1"], "expected VELOCITY:BC with a positive BC"),
    (["--bc-band", "2000:0.2", "--drag-file", "x.csv"], "error: --bc-band and --drag-file"
     " exclude each other"),
])
def test_bad_bc_bands(trelix, args, message):
    done = run_demo(*args)
    assert done.returncode == 2 and message in done.stderr.splitlines()[-1]


SAVED_LOAD = """\
units = "imperial"
[rifle]
twist = "8in"
sight_height = 1.6
[load]
name = "6.5 mm 140 gr"
velocity = "2700fps"
bc = 0.305
bc_bands = ["2000:0.3", "1500:0.29"]
weight = "140gr"
diameter = "6.7mm"
length = 1.35
[zero]
distance = "200yd"
offset = ["0.5in", 0]
[turret]
click = "0.1mrad"
angle_unit = "mrad"
"""
SAVED_AS_OPTIONS = ["--units", "imperial", "--twist", "8in", "--sight-height", "1.6",
                    "--load-name", "6.5 mm 140 gr", "--velocity", "2700fps", "--bc", "0.305",
                    "--bc-band", "2000:0.3", "--bc-band", "1500:0.29", "--weight", "140gr",
                    "--diameter", "6.7mm", "--length", "1.35", "--zero", "200yd",
                    "--zero-offset", "0.5in", "0", "--click", "0.1mrad", "--angle-unit", "mrad"]


@pytest.mark.parametrize("override", [[], ["--twist", "9"], ["--zero", "100", "--bc", "0.3"],
                                      ["--units", "metric"]],
                         ids=["as-saved", "twist", "zero-and-bc", "units"])
def test_a_saved_load_is_its_options_and_the_command_line_overrides_it(trelix, tmp_path,
                                                                        override):
    saved = tmp_path / "rifle.toml"
    saved.write_text(SAVED_LOAD)
    loaded = run_demo("--load", str(saved), *override)
    typed = run_demo(*SAVED_AS_OPTIONS, *override)
    assert loaded.returncode == 0 and typed.returncode == 0, loaded.stderr + typed.stderr
    first, rest = loaded.stdout.split("\n", 1)
    assert first == f"6.5 mm 140 gr (saved in {saved})"
    assert rest == typed.stdout.split("\n", 1)[1]
    if override:
        assert rest != run_demo("--load", str(saved)).stdout.split("\n", 1)[1]


@pytest.mark.parametrize("text, message", [
    ("[rifle]\ntwist = 8\nbarrel = 24\n", "unknown key 'rifle.barrel' (the [rifle] table takes"
     " twist, sight_height)"),
    ("[scope]\nclick = '0.1mrad'\n", "unknown key or table 'scope' (it holds units and the"
     " tables rifle, load, zero, turret)"),
    ("wind = 10\n", "unknown key or table 'wind'"),
    ("[load]\nbc = true\n", "load.bc must be a number or a text (or a list of them), got True"),
    ("[load\nbc = 0.3\n", "is not TOML: "),
], ids=["unknown-key", "unknown-table", "unknown-top-key", "boolean", "not-toml"])
def test_a_bad_saved_load_is_refused_naming_the_key(trelix, tmp_path, text, message):
    saved = tmp_path / "rifle.toml"
    saved.write_text(text)
    done = run_demo("--load", str(saved))
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines()[-1].startswith(f"trelix: error: argument --load: {saved}")
    assert message in done.stderr.splitlines()[-1]
