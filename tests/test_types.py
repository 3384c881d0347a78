"""The stubs say what the modules are at run time: mypy.stubtest finds no
difference, and code the stubs accept runs (code they refuse would fail)."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(bool(os.environ.get("TRELIX_SANITIZED")),
                                reason="static checks, not run under the sanitizers")


def test_stubs_match_the_runtime():
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "py_orbitalquarry_exts"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success: no issues found")


def mypy_strict(tmp_path, code):
    source = tmp_path / "user.py"
    source.write_text(code)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           str(source)], capture_output=True, text=True, timeout=600,
                          cwd=tmp_path)


USE = textwrap.dedent("""
    from py_orbitalquarry_exts.traj_data import NativizedBaseTrajData, TrajVector
    p = NativizedBaseTrajData(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 0.5)
    v: TrajVector = p.position
    x, y, z = v
    total: float = v.x + y + z + v[0] + len(v)
    print(total, TrajVector.n_fields)
""")


@pytest.mark.parametrize("code, error", [
    (USE, None),
    # A NamedTuple's methods: a struct sequence has none of them.
    (USE + "print(p.position._replace(x=0.0))\n", '"TrajVector" has no attribute "_replace"'),
    (USE + "print(p.velocity._asdict())\n", '"TrajVector" has no attribute "_asdict"'),
    # Read-only fields.
    (USE + "v.x = 1.0\n", 'Property "x" defined in "TrajVector" is read-only'),
], ids=["use", "replace", "asdict", "assign"])
def test_stubs_accept_what_runs_and_refuse_what_fails(tmp_path, code, error):
    checked = mypy_strict(tmp_path, code)
    ran = subprocess.run([sys.executable, "-c", code],
                         capture_output=True, text=True, timeout=60)
    if error is None:
        assert checked.returncode == 0, checked.stdout
        assert ran.returncode == 0, ran.stderr
    else:
        assert error in checked.stdout, checked.stdout
        assert ran.returncode != 0 and ("AttributeError" in ran.stderr or "readonly" in ran.stderr)
