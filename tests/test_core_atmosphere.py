"""Density ratio and speed of sound at altitude, and the warnings they log."""

import math
import os
import re

import pytest

STANDARD = (15.0, 0.0, 1013.25, 1116.4505, 1.0, -90.0)  # t0, a0, p0, mach, density_ratio, lowest
HIGH_BASE = (-5.0, 5000.0, 843.1, 1077.0, 0.86, -60.0)

LOG_LINE = re.compile(
    r"\x1b\[33mWARNING\x1b\[0m: (?P<file>[^\n]*):(?P<line>\d+) in (?P<function>[^\n:]*): (?P<message>[^\n]*)\n"
)


def reference(atmo, altitude):
    """The model in the core's order of operations, with the C library's pow and sqrt."""
    t0, a0, p0, mach, density_ratio, lowest = atmo
    if abs(altitude - a0) < 30:
        return density_ratio, mach
    dt = (altitude - a0) * -0.0019812
    t = t0 + dt
    if t < -273.15:
        kelvin = 0.0
    elif t < lowest:
        kelvin = lowest + 273.15
    else:
        kelvin = t + 273.15
    base_kelvin = t0 + 273.15
    density = ((p0 * math.pow(1 + dt / base_kelvin, 5.255876)) * base_kelvin) / (kelvin * p0) * density_ratio
    return density, (math.sqrt(kelvin) * 20.0467) * 3.280839895


@pytest.mark.parametrize(
    "atmo, altitude",
    [
        (STANDARD, 30.0),          # first altitude outside the window
        (STANDARD, -30.0),
        (STANDARD, -2500.0),       # below the base: dt positive
        (STANDARD, 1234.5),
        (STANDARD, 36089.0),
        (STANDARD, 36090.0),       # above the troposphere: same formulas
        (STANDARD, 60000.0),       # t below the lowest temperature: limited
        (HIGH_BASE, 5030.0),
        (HIGH_BASE, 4970.0),
        (HIGH_BASE, 9000.0),
        (HIGH_BASE, 30000.0),      # limited by a higher lowest temperature
    ],
)
def test_values_bit_exact(tm, atmo, altitude):
    [(density, mach)] = tm.atmo_at(atmo, [altitude])
    assert (density, mach) == reference(atmo, altitude)


def test_thirty_foot_window_returns_stored_values(tm):
    atmo = (15.0, 1000.0, 1000.0, 1111.125, 0.987654321, -90.0)
    results = tm.atmo_at(atmo, [1029.9, 970.1, 1000.0, 1030.0, 970.0])
    assert results[:3] == [(0.987654321, 1111.125)] * 3
    # exactly 30 ft away is computed
    dt = 30 * -0.0019812
    assert results[3] == reference(atmo, 1030.0) != results[0]
    assert results[4] == reference(atmo, 970.0)
    assert results[3][1] == (math.sqrt(15.0 + dt + 273.15) * 20.0467) * 3.280839895


def test_limited_temperature_keeps_unlimited_pressure(tm):
    # t = 15 - 198.12 = -183.12 °C, limited to -90 °C
    [(density, mach)] = tm.atmo_at(STANDARD, [100000.0])
    dt = 100000.0 * -0.0019812
    pressure_ratio = math.pow(1 + dt / 288.15, 5.255876)
    assert mach == (math.sqrt(-90.0 + 273.15) * 20.0467) * 3.280839895
    assert density == ((1013.25 * pressure_ratio) * 288.15) / ((-90.0 + 273.15) * 1013.25) * 1.0
    # using the limited temperature for the pressure too would differ
    limited_ratio = math.pow(1 + (-90.0 - 15.0) / 288.15, 5.255876)
    assert density != ((1013.25 * limited_ratio) * 288.15) / ((-90.0 + 273.15) * 1013.25)


def test_below_absolute_zero_gives_nan_density_and_zero_mach(tm):
    [(density, mach)] = tm.atmo_at(STANDARD, [1e6])
    assert math.isnan(density)
    assert mach == 0.0 and math.copysign(1, mach) == 1


def test_nan_altitude_is_computed_not_stored(tm):
    [(density, mach)] = tm.atmo_at(STANDARD, [math.nan])
    assert math.isnan(density) and math.isnan(mach)


# ---- warnings ----------------------------------------------------------------

def run_atmo(python_subprocess, atmo, altitudes, level="30"):
    proc = python_subprocess(
        f"""
        import _trelix_test as tm
        tm.atmo_at({atmo!r}, {altitudes!r})
        """,
        env={"TRELIX_LOG_LEVEL": level},
    )
    assert proc.returncode == 0, proc.stderr
    lines = LOG_LINE.findall(proc.stderr)
    # every byte of stderr belongs to a well-formed line
    assert "".join(m.group(0) for m in LOG_LINE.finditer(proc.stderr)) == proc.stderr
    return lines


def source_line_of(message_start):
    """Line of the `__LINE__` argument of the log call that writes `message_start`."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "base_types.cpp")
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    at = next(i for i, text in enumerate(lines) if message_start in text)
    while "__LINE__" not in lines[at]:
        at -= 1
    return at + 1


TROPOSPHERE = "Density request for altitude above troposphere. Atmospheric model not valid here."


def test_troposphere_warning_from_36090_ft_once_per_call(python_subprocess):
    lines = run_atmo(python_subprocess, STANDARD, [36089.0, 36090.0, 36090.0, 5000.0, -2500.0])
    assert [m for *_, m in lines] == [TROPOSPHERE, TROPOSPHERE]
    file, line, function, _ = lines[0]
    assert file.endswith("src/base_types.cpp")
    assert int(line) == source_line_of("Density request for altitude above troposphere")
    assert function == "update_density_factor_and_mach_for_altitude"


def test_troposphere_warning_comes_before_temperature_warnings(python_subprocess):
    lines = run_atmo(python_subprocess, STANDARD, [60000.0, 1e6])
    t = 15.0 + 1e6 * -0.0019812
    assert [m for *_, m in lines] == [
        TROPOSPHERE,
        "Reached minimum temperature limit. Adjusted to -90.00 °C.",
        TROPOSPHERE,
        "Invalid temperature %.2f °C. Adjusted to -273.15 °C." % t,
    ]
    assert int(lines[1][1]) == source_line_of("Reached minimum temperature limit")
    assert int(lines[3][1]) == source_line_of("Invalid temperature")
    assert {f for _, _, f, _ in lines} == {"update_density_factor_and_mach_for_altitude"}


def test_temperature_warning_below_troposphere_and_none_in_window(python_subprocess):
    # a cold base: the limit is reached 30 ft below 36089 ft of altitude
    cold = (-80.0, 30000.0, 300.0, 980.0, 0.4, -80.5)
    lines = run_atmo(python_subprocess, cold, [30400.0, 30010.0, 30029.0])
    assert [m for *_, m in lines] == ["Reached minimum temperature limit. Adjusted to -80.50 °C."]
    # above the troposphere but within 30 ft of the base: nothing is computed or logged
    assert run_atmo(python_subprocess, (-56.5, 40000.0, 187.5, 968.0, 0.25, -90.0), [40010.0, 39975.0]) == []


def test_warnings_suppressed_by_default(python_subprocess):
    proc = python_subprocess(
        f"""
        import _trelix_test as tm
        tm.atmo_at({STANDARD!r}, [40000.0, 60000.0, 1e6])
        """
    , env={"TRELIX_LOG_LEVEL": "50"})
    assert proc.returncode == 0 and proc.stderr == ""
