"""How often the command and the Python layer's helpers read a shot from
its Python objects: once per prepare(), or once per native call given a
Python shot (a PreparedShot is read already)."""

import copy
import struct

import pytest

import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
# The native calls that read a shot they are given.
READERS = ("prepare", "zero_elevation", "trajectory", "trajectories", "monte_carlo")


@pytest.fixture
def reads(engine, monkeypatch):
    """The names of the native calls, one per read of a Python shot."""
    native = engine._native
    done = []
    for name in READERS:
        real = getattr(native, name)

        def counted(shots, *args, _real=real, _name=name, **kwargs):
            read = shots if isinstance(shots, (list, tuple)) else [shots]
            done.extend(_name for shot in read if not isinstance(shot, native.PreparedShot))
            return _real(shots, *args, **kwargs)

        monkeypatch.setattr(native, name, counted)
        if getattr(engine, name, None) is real:
            monkeypatch.setattr(engine, name, counted)
    return done


def bits(value):
    return struct.pack("<d", value)


@pytest.mark.parametrize("argv, most", [
    (["--monte-carlo", "1000", "--hit-table"], 2),
    (["--look-angle", "15"], 2),
    # A wind card flies a shot of its own per wind speed.
    (["--look-angle", "15", "--monte-carlo", "200", "--hit-table", "--wind-card", "5", "10"], 4),
    (["--monte-carlo", "200"], 2),
])
def test_the_command_reads_the_shot_a_fixed_few_times(engine, reads, capsys, argv, most):
    from trelix_engine import cli

    assert cli.main(argv + ["--max-range", "500"]) == 0
    capsys.readouterr()
    # The rifle's zero (in its own conditions), then the shot prepared once.
    assert len(reads) <= most, reads


def test_the_helpers_read_the_shot_once(engine, reads):
    shot, config = make_shot(wind=(10.0, 90.0)), q.Config()
    shot.look_angle = q.Angular(10.0, U.Degree)
    shot.barrel_elevation = engine.zero_elevation(shot, config, q.Distance(100, U.Yard))
    at = [q.Distance(d, U.Yard) for d in (100, 300, 600)]
    del reads[:]
    rows = engine.trajectory(shot, config, at, key="los_distance")["rows"]
    assert len(reads) == 1
    aimed, hold = engine.aimed_at(shot, config, q.Distance(600, U.Yard))
    assert len(reads) == 2
    results = engine.hit_probability_over_range(
        shot, config, at, 64, {"muzzle_velocity": 10.0}, 7, q.Distance(20, U.Inch))
    assert len(reads) == 3
    # The same bits as the Python shot flown call by call.
    prepared = engine.prepare(shot, config)
    again = engine.trajectory(prepared, None, at, key="los_distance")["rows"]
    assert [bits(r["drop"]._feet) for r in rows] == [bits(r["drop"]._feet) for r in again]
    assert isinstance(aimed, q.Shot)
    elevation = engine._native.zero_elevation(shot, config, q.Distance(600, U.Yard))
    assert bits(aimed.barrel_elevation._rad) == bits(elevation._rad)
    for distance, result in zip(at, results):
        aimed = copy.copy(shot)
        aimed.barrel_elevation = engine._native.zero_elevation(shot, config, distance)
        one_by_one = engine._native.monte_carlo(aimed, config, distance, 64,
                                                {"muzzle_velocity": 10.0}, 7,
                                                target=q.Distance(20, U.Inch),
                                                target_center=result["hold"])
        assert bits(result["barrel_elevation"]._rad) == bits(aimed.barrel_elevation._rad)
        for column in ("windage_in", "height_in"):
            assert [bits(v) for v in result[column]] == [bits(v) for v in one_by_one[column]]
        assert bits(result["hit_probability"]) == bits(one_by_one["hit_probability"])
