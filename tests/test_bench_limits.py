"""The benchmarks' search for the least robust step of fixed-step RK4
(bench/limits.py least_step), on which every workload's limit rests."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "bench"))
import limits  # noqa: E402


@pytest.mark.parametrize("window, found", [
    # Out of the bound past 10, lucky (within it) again from 20 to 30:
    # the lucky steps are not robust.
    ((20.0, 30.0), 10.0),
    # A narrow band out of the bound below 10, which the growing steps
    # jump over and only the neighbours of the bisected step see.
    ((8.2, 8.6), 8.2),
])
def test_the_search_keeps_below_every_step_out_of_the_bound(window, found):
    low, high = window

    def measure(m):
        lucky = m > 10 and low <= m <= high
        unlucky = m < 10 and low <= m <= high
        return (0.01 if lucky else 2.0 if unlucky else m / 10), int(1000 / m)

    step = limits.least_step(measure, 1.0)
    assert found / 1.01 <= step.multiplier <= found
    assert step.error <= 1.0 < step.next_error
    assert step.multiplier < step.next_multiplier <= step.multiplier * 1.01
    assert all(error <= 1.0 for m, (error, _) in step.tried.items() if m <= step.multiplier)


def test_the_search_on_a_shot_ends_within_the_bound_next_to_a_step_outside():
    import trelix_engine as engine
    from py_orbitalquarry import Config, Distance, Unit
    from trelix_engine import cli as demo

    bound = 1e-4
    accuracy = limits.Accuracy(lambda: demo.build_shot(demo.parse_args([])),
                               Distance(300, Unit.Yard), ("drop", "windage"))
    step = limits.least_step(accuracy.measure, bound)

    # Measured again here, against a converged solution of its own.
    def error(multiplier):
        rows = {}
        for m in (multiplier, limits.CONVERGED_MULTIPLIER):
            shot = demo.build_shot(demo.parse_args([]))
            rows[m] = engine.trajectory(shot, Config(cStepMultiplier=m), [Distance(300, Unit.Yard)],
                                        method="rk4", fields=["drop", "windage"])["rows"][0]
        return max(abs(rows[multiplier][f].get_in(Unit.Inch)
                       - rows[limits.CONVERGED_MULTIPLIER][f].get_in(Unit.Inch))
                   for f in ("drop", "windage"))

    assert step.multiplier > 1  # a step longer than the default's 2.5 ms
    assert error(step.multiplier) <= bound < error(step.next_multiplier)
    assert step.next_multiplier <= step.multiplier * 1.01
    # And within the bound at steps spread below it.
    assert all(error(step.multiplier / 1.25 ** (k / 8)) <= bound for k in range(1, 8))
    # The count is the engine's for that flight.
    before = engine.derivative_evaluations()
    engine.trajectory(demo.build_shot(demo.parse_args([])),
                      Config(cStepMultiplier=step.multiplier), [Distance(300, Unit.Yard)],
                      method="rk4", fields=["drop", "windage"])
    assert engine.derivative_evaluations() - before == step.evaluations
