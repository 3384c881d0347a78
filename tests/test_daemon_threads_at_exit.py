"""Daemon threads inside bind's readers when the interpreter exits.

At finalization the host ends every daemon thread that asks for the
interpreter lock back with pthread_exit, which unwinds the thread's C++
frames as a forced unwind: a `catch (...)` must let it pass, and the
references the frames hold must not be counted without the lock. Each child
below parks daemon threads in getters that never return, inside every
reader that runs Python code, and lets the main thread end."""

import os

from conftest import run_python

TESTS = os.path.dirname(os.path.abspath(__file__))
RUNS = 12

CHILD = """
import sys, threading, time
sys.path.insert(0, {tests!r})
import _trelix_test as tm
from _hostile_objects import NS, ns_atmo, ns_config, ns_coriolis, ns_wind, standard_shot, table, unit, with_properties

inside = threading.Semaphore(0)

def forever(self):
    inside.release()
    while True:
        time.sleep(0.001)

class Dropped:
    # Owned only by the reader: its last reference goes when the reader's
    # frame is unwound, and its finalizer then needs the interpreter.
    def __init__(self, fps):
        self._fps = fps
    def __del__(self):
        sys.stdout.write("")

def slow(ns, name):
    fields = dict(ns.__dict__)
    fields[name] = property(forever)
    return type("Slow", (NS,), {{k: v for k, v in fields.items() if isinstance(v, property)}})(
        **{{k: v for k, v in fields.items() if not isinstance(v, property)}})

class SlowName(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        forever(self)

def slow_shot(where):
    shot = standard_shot()
    shot.ammo.get_velocity_for_temp = lambda temp: Dropped(2800.0)
    if where == "table":
        shot.ammo.dm.drag_table = table(3) + [with_properties(Mach=forever, CD=lambda self: 0.3)]
    else:
        shot._winds = (ns_wind(), with_properties(velocity=forever))
    return shot

cases = [
    ("TRELIX_Atmosphere_from_pyobject", slow(ns_atmo(), "density_ratio")),
    ("TRELIX_Config_from_pyobject", slow(ns_config(), "cMaxIterations")),
    ("TRELIX_Coriolis_from_pyobject", slow(ns_coriolis(), "cross_north")),
    ("TRELIX_Curve_from_pylist", table(4) + [with_properties(Mach=forever)]),
    ("TRELIX_MachList_from_pylist", table(4) + [with_properties(Mach=forever)]),
    ("TRELIX_WindSock_from_pytuple", (ns_wind(), with_properties(velocity=forever))),
    ("TRELIX_ShotProps_from_pyobject", slow_shot("table")),
    ("TRELIX_ShotProps_from_pyobject", slow_shot("winds")),
    ("_attribute_to_key", SlowName("position.x")),
]
def work(name, arg):
    tm.rel_call(name, arg)
    sys.stdout.write("a reader returned\\n")
for name, arg in cases * 2:
    threading.Thread(target=work, args=(name, arg), daemon=True).start()
for _ in range(len(cases) * 2):
    if not inside.acquire(timeout=30):
        sys.exit("a reader did not reach its getter")
print("main thread ends")
"""


def test_daemon_threads_in_readers_at_exit_end_cleanly():
    code = CHILD.format(tests=TESTS)
    outcomes = []
    for _ in range(RUNS):
        done = run_python(code, timeout=60)
        outcomes.append((done.returncode, done.stdout, done.stderr[-500:]))
    assert outcomes == [(0, "main thread ends\n", "")] * RUNS
