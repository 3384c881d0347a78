"""A small workload of the engine's threads for ThreadSanitizer
(tests/sanitize/tsan.sh): batches of shots and of variations, Monte Carlo
with a progress callable, single calls and batches from several Python
threads at once, small calls from several Python threads on the workers
the pool keeps and a call from a progress callable while its batch flies,
Ctrl-C in the middle of a batch and of Monte Carlo, a progress callable
that ends a run, the view of a batch's native rows made after its workers,
and daemon threads inside the engine when the interpreter exits."""

import _thread
import os
import signal
import sys
import threading

# Ctrl-C below comes from interrupt_main(), which does nothing while SIGINT
# is ignored, as it is in a script's background job: set the handler here.
signal.signal(signal.SIGINT, signal.default_int_handler)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # tests/, for make_shot

import py_orbitalquarry as q  # noqa: E402
import trelix_engine as e  # noqa: E402
from _shots import make_shot  # noqa: E402

# tsan.sh puts its instrumented engine first on the path.
assert os.path.samefile(os.path.dirname(os.path.dirname(e.__file__)),
                        os.environ["PYTHONPATH"]), e.__file__

U = q.Unit
ROWS = [q.Distance(100 * i, U.Yard) for i in range(11)]
ZERO = q.Distance(100, U.Yard)

shots = [make_shot(), make_shot(velocity=2800.0, wind=(5.0, 270.0))] * 20
e.trajectories(shots, q.Config(), ROWS, zero_distance=ZERO, threads=8, native=True)
e.trajectories(make_shot(), q.Config(), ROWS, threads=8,
               variations=[{"bc": 0.2 + 0.001 * i} for i in range(50)])
e.monte_carlo(make_shot(wind=(10.0, 90.0)), q.Config(), q.Distance(600, U.Yard), 2000,
              {"muzzle_velocity": 10.0, "wind_speed": 1.0, "range": 3.0}, 3, target=1.0,
              threads=8, progress=lambda done: None)

# Runs long enough for several progress reports while the workers run, on
# more threads than cores: the reports' reads of the shared counters meet
# the workers' updates, and many workers update them at once.
seen = []
e.monte_carlo(make_shot(wind=(3.0, 90.0)), q.Config(), q.Distance(300, U.Yard), 30000,
              {"muzzle_velocity": 10.0, "wind_speed": 1.0}, 5, threads=16, progress=seen.append)
if len(seen) < 3 or seen[-1] != 30000:
    raise SystemExit(f"too few progress reports to watch the counters: {seen}")
e.trajectories([make_shot()] * 2000, q.Config(), ROWS, threads=16, progress=seen.append)


def single_calls():
    for _ in range(20):
        e.trajectory(make_shot(), q.Config(cStepMultiplier=0.1), ROWS, method="rk4")


def batches():
    e.trajectories(shots, q.Config(), ROWS, zero_distance=ZERO, threads=3)
    e.monte_carlo(make_shot(), q.Config(), q.Distance(300, U.Yard), 300, {"bc": 0.005}, 1,
                  threads=3)


callers = [threading.Thread(target=single_calls) for _ in range(4)]
callers += [threading.Thread(target=batches) for _ in range(3)]
for t in callers:
    t.start()
for t in callers:
    t.join()


# Small calls from several Python threads at once on the workers the pool
# keeps between calls: the caller flying beside them, or watching them
# with a progress callable, which in one long batch calls the engine
# itself while that batch's workers fly.
def small_calls(k):
    for rep in range(12):
        kind = (k + rep) % 3
        if kind == 0:
            e.trajectories(shots[:10], q.Config(), ROWS, threads=4, native=True)
        elif kind == 1:
            e.monte_carlo(make_shot(), q.Config(), q.Distance(300, U.Yard), 64, {"bc": 0.005}, 1,
                          threads=4)
        else:
            e.trajectories(shots[:10], q.Config(), ROWS, threads=4, native=True,
                           progress=lambda done: None)


nested = []


def nested_calls(done):
    if done < 3000:
        nested.append(e.trajectories(shots[:6], q.Config(), ROWS, threads=3, native=True))


callers = [threading.Thread(target=small_calls, args=(k,)) for k in range(6)]
callers.append(threading.Thread(target=lambda: e.trajectories(
    [make_shot()] * 3000, q.Config(), ROWS, threads=4, native=True, progress=nested_calls)))
for t in callers:
    t.start()
for t in callers:
    t.join()
if not nested:
    raise SystemExit("no call from the progress callable while the workers flew")

threading.Timer(0.05, _thread.interrupt_main).start()
try:
    e.trajectories([make_shot()] * 20000, q.Config(), ROWS, zero_distance=ZERO, threads=4)
    raise SystemExit("the batch was not interrupted")
except KeyboardInterrupt:
    pass
threading.Timer(0.05, _thread.interrupt_main).start()
try:
    e.monte_carlo(make_shot(), q.Config(), q.Distance(1000, U.Yard), 10**6,
                  {"muzzle_velocity": 10.0}, 1, threads=4)
    raise SystemExit("the Monte Carlo run was not interrupted")
except KeyboardInterrupt:
    pass

def stop(done):
    raise RuntimeError("enough")


for call in (lambda: e.trajectories(shots * 50, q.Config(), ROWS, zero_distance=ZERO, threads=4,
                                    native=True, progress=stop),
             lambda: e.monte_carlo(make_shot(), q.Config(), q.Distance(1000, U.Yard), 10**6,
                                   {"muzzle_velocity": 10.0}, 1, threads=4, progress=stop)):
    try:
        call()
        raise SystemExit("the progress callable did not end the run")
    except RuntimeError:
        pass
rows = e.trajectories(shots, q.Config(), ROWS, threads=4, native=True,
                      progress=lambda done: None)["rows"]
assert rows.shape == (len(shots), len(ROWS), 12), rows.shape


# Daemon threads still inside the engine when the main thread ends: the
# host ends them as they take the lock back (single calls, batches, Monte
# Carlo), and the workers of their runs are joined on the way out.
def forever(call):
    while True:
        call()


for call in (lambda: e.trajectory(make_shot(), q.Config(), ROWS),
             lambda: e.zero_elevation(make_shot(), q.Config(), ZERO),
             lambda: e.trajectories([make_shot()] * 2000, q.Config(), ROWS, zero_distance=ZERO,
                                    threads=2),
             lambda: e.monte_carlo(make_shot(), q.Config(), q.Distance(600, U.Yard), 10**6,
                                   {"muzzle_velocity": 10.0}, 1, threads=2)):
    threading.Thread(target=forever, args=(call,), daemon=True).start()
threading.Event().wait(0.5)
print("tsan case done")
