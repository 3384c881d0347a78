"""Ballistic helper formulas and the ERROR line of a zero distance."""

import math
import os
import re

import pytest


@pytest.mark.parametrize(
    "distance, deviation",
    [(100.0, 1.0), (100.0, -1.0), (-100.0, 1.0), (-100.0, -1.0), (3.0, 0.0), (1e-300, 1e300), (math.inf, 2.0)],
)
def test_correction_is_atan2(tm, distance, deviation):
    assert tm.get_correction(distance, deviation) == math.atan2(deviation, distance)


def test_correction_examples(tm):
    assert tm.get_correction(100.0, 1.0) == pytest.approx(0.01, rel=1e-4)
    assert tm.get_correction(100.0, -1.0) == -tm.get_correction(100.0, 1.0)
    assert tm.get_correction(-100.0, 1.0) == pytest.approx(math.pi - 0.01, rel=1e-5)
    for distance in (0.0, -0.0):
        result = tm.get_correction(distance, 5.0)
        assert result == 0.0 and math.copysign(1, result) == 1


# The last five rows have inexact partial products, so that evaluating the
# formulas in another order changes the bits (checked below).
HELPER_INPUTS = [(150.0, 900.0), (55.0, 3240.0), (0.0, 100.0), (175.0, 0.0), (300.5, -1234.5),
                 (168.0, 2711.3), (0.1, 3300.0), (55.5, 3240.1), (175.3, 2612.7), (161.1, 3237.3)]


@pytest.mark.parametrize("weight, velocity", HELPER_INPUTS)
def test_energy_and_optimal_game_weight(tm, weight, velocity):
    assert tm.calculate_energy(weight, velocity) == ((weight * velocity) * velocity) / 450400
    assert tm.calculate_ogw(weight, velocity) == ((((weight * weight) * velocity) * velocity) * velocity) * 1.5e-12


def test_helper_inputs_tell_evaluation_orders_apart():
    # Every plausible regrouping of the two products differs from the
    # specified order for some row above, or the exact test could not see it.
    k = 1.5e-12
    ogw_orders = [
        lambda w, v: (w * w) * ((v * v) * v) * k,
        lambda w, v: ((w * w) * (v * v)) * v * k,
        lambda w, v: (w * (w * ((v * v) * v))) * k,
        lambda w, v: ((((k * w) * w) * v) * v) * v,
        lambda w, v: ((w * v) * (w * v)) * v * k,
        lambda w, v: (((w * w) * v) * v) * (v * k),
    ]
    energy_orders = [
        lambda w, v: (w * (v * v)) / 450400,
        lambda w, v: (w / 450400) * v * v,
        lambda w, v: w * v * (v / 450400),
    ]
    def specified_ogw(w, v):
        return ((((w * w) * v) * v) * v) * k

    def specified_energy(w, v):
        return ((w * v) * v) / 450400

    for orders, specified in ((ogw_orders, specified_ogw), (energy_orders, specified_energy)):
        for order in orders:
            assert any(order(w, v) != specified(w, v) for w, v in HELPER_INPUTS)


def test_energy_and_ogw_examples(tm):
    assert tm.calculate_energy(150.0, 900.0) == pytest.approx(150 * 900 * 900 / 450400, rel=1e-15)
    assert tm.calculate_energy(150.0, 900.0) == pytest.approx(269.76, abs=0.01)
    assert tm.calculate_energy(150.0, 900.0) != 150 * 900 * 900 / 450436
    assert tm.calculate_ogw(150.0, 900.0) == pytest.approx(24.6, abs=0.01)


CORRECTION_RUN = """
import _trelix_test as tm
tm.get_correction(100.0, 1.0)
tm.get_correction(0.0, 5.0)
tm.get_correction(-0.0, 5.0)
"""


def test_zero_distance_logs_an_error_line(python_subprocess):
    proc = python_subprocess(CORRECTION_RUN, env={"TRELIX_LOG_LEVEL": "40"})
    assert proc.returncode == 0, proc.stderr
    line = re.compile(
        r"\x1b\[31mERROR\x1b\[0m: (\S*src/base_types\.cpp):(\d+) in TRELIX_getCorrection: "
        r"Division by zero in TRELIX_getCorrection\.\n"
    )
    matches = list(line.finditer(proc.stderr))
    assert len(matches) == 2 and "".join(m.group(0) for m in matches) == proc.stderr
    assert matches[0].groups() == matches[1].groups()
    # the reported line is the log call inside TRELIX_getCorrection
    source_path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "base_types.cpp")
    with open(source_path, encoding="utf-8") as handle:
        source = handle.read().splitlines()
    call = source[int(matches[0].group(2)) - 1]
    assert "log(ERROR" in call and "__LINE__" in call


def test_zero_distance_silent_above_error(python_subprocess):
    proc = python_subprocess(CORRECTION_RUN, env={"TRELIX_LOG_LEVEL": "41"})
    assert proc.returncode == 0 and proc.stderr == ""
