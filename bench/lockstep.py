"""Monte Carlo in lockstep lanes against one sample at a time, side by side
in one run: samples per second on one core for lanes=1 (the scalar flight)
and 4, 8, 16 lanes, optionally the same call of another build of the
engine (--other SITE: a directory holding its trelix_engine, run in a child
process that takes turns with this one), and the scaling of 8 lanes on 1,
2, 4, 8 ... threads up to the usable cores.

Every figure is a ratio of blocks timed in the same round (the order
reversed every other round), reported as the median and the range over the
rounds, with the core count. The machine may be shared: the ranges say how
much it moved.

    python bench/lockstep.py [--rounds 7] [--other DIR] [--seconds 0.5]
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from timing import interleave, usable_cores  # noqa: E402

# The child that times the other build: reads "threads n lanes" lines,
# answers with the nanoseconds of one call.
CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import lockstep
work = lockstep.Workload()
for line in sys.stdin:
    threads, n, lanes = (int(v) for v in line.split())
    wall = work.time(threads, n, lanes if lanes > 0 else None)
    print(wall, work.cpu, flush=True)
"""


class Workload:
    """The demo shot dialled for 1000 yd, flown with the usual spreads."""

    def __init__(self):
        import trelix_engine
        from py_orbitalquarry import Angular, Config, Distance, Unit, Velocity
        from trelix_engine import cli as demo

        self.engine = trelix_engine
        self.config = Config()
        self.target = Distance(1000, Unit.Yard)
        self.shot = demo.build_shot(demo.parse_args([]))
        self.shot.barrel_elevation = trelix_engine.zero_elevation(self.shot, self.config,
                                                                  self.target)
        self.spreads = {"muzzle_velocity": Velocity(10.0, Unit.FPS), "bc": 0.003,
                        "wind_speed": Velocity(2.0, Unit.MPH),
                        "wind_direction": Angular(15.0, Unit.Degree),
                        "range": Distance(2.0, Unit.Yard)}

    def time(self, threads, n, lanes):
        """Wall nanoseconds of one call; self.cpu: the process's CPU
        nanoseconds (every thread's) in it."""
        options = {} if lanes is None else {"lanes": lanes}
        cpu = time.process_time_ns()
        start = time.perf_counter_ns()
        self.engine.monte_carlo(self.shot, self.config, self.target, n, self.spreads, 1,
                                threads=threads, **options)
        wall = time.perf_counter_ns() - start
        self.cpu = time.process_time_ns() - cpu
        return wall


class Ratios(list):
    """Rate of a / rate of b, round by round (sorted), and of the fastest
    block of each: on a shared machine the least disturbed runs."""

    best = 1.0


def ratios(times_a, n_a, times_b, n_b):
    values = Ratios(sorted((n_a / a) / (n_b / b) for a, b in zip(times_a, times_b)))
    values.best = (n_a / min(times_a)) / (n_b / min(times_b))
    return values


def show(what, values):
    middle = values[len(values) // 2]
    print(f"  {what:52s} {middle:6.2f}x  ({values[0]:.2f}-{values[-1]:.2f})"
          f"  fastest {values.best:.2f}x")
    return middle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.4, help="length of one block")
    parser.add_argument("--other", help="site directory of another build's trelix_engine")
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()

    cores = usable_cores()
    work = Workload()
    # Samples per block of one thread, so that a scalar block takes --seconds.
    rate = 2000 / (work.time(1, 2000, 1) * 1e-9)
    n1 = max(64, int(rate * args.seconds))
    child = None
    if args.other:
        environment = dict(os.environ, PYTHONPATH=args.other)
        child = subprocess.Popen([sys.executable, "-c", CHILD, HERE], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, env=environment)

    cpu = {}  # block key -> CPU ns of each of its runs

    def other(threads, n):
        def block():
            child.stdin.write(f"{threads} {n} 0\n")
            child.stdin.flush()
            wall, used = (int(v) for v in child.stdout.readline().split())
            cpu.setdefault(("other", threads, n), []).append(used)
            return wall
        return block

    def ours(threads, n, lanes):
        def block():
            wall = work.time(threads, n, lanes)
            cpu.setdefault((lanes, threads, n), []).append(work.cpu)
            return wall
        return block

    def per_cpu(key_a, n_a, key_b, n_b):
        """Samples per CPU second of a / of b, round by round (the first
        run of each block is the warm-up)."""
        return ratios(cpu[key_a][1:], n_a, cpu[key_b][1:], n_b)

    print(f"Monte Carlo to 1000 yd, {cores} usable cores, {args.rounds} rounds, "
          f"{n1} samples per one-thread block of lanes=1")
    figures = {"cores": cores}
    lanes = (1, 4, 8, 16)
    blocks = [ours(1, n1 * (2 if k > 1 else 1), k) for k in lanes]
    sizes = [n1 * (2 if k > 1 else 1) for k in lanes]
    if child:
        blocks.append(other(1, n1))
        sizes.append(n1)
    times = interleave(blocks, args.rounds)
    print("one thread, samples per second:")
    for i, k in enumerate(lanes[1:], 1):
        figures[f"lanes{k}/lanes1"] = show(f"{k} lanes / lanes=1 (the scalar flight)",
                                           ratios(times[i], sizes[i], times[0], sizes[0]))
    if child:
        figures["lanes1/other"] = show("lanes=1 / the other build",
                                       ratios(times[0], sizes[0], times[-1], sizes[-1]))
        for i, k in enumerate(lanes[1:], 1):
            figures[f"lanes{k}/other"] = show(
                f"{k} lanes / the other build", ratios(times[i], sizes[i], times[-1], sizes[-1]))
    print("one thread, samples per CPU second (less sensitive to a shared machine):")
    for i, k in enumerate(lanes[1:], 1):
        figures[f"cpu lanes{k}/lanes1"] = show(
            f"{k} lanes / lanes=1", per_cpu((k, 1, sizes[i]), sizes[i], (1, 1, sizes[0]), sizes[0]))
    if child:
        for i, k in enumerate(lanes):
            figures[f"cpu lanes{k}/other"] = show(
                f"{k} lanes / the other build",
                per_cpu((k, 1, sizes[i]), sizes[i], ("other", 1, n1), n1))

    counts = sorted({t for t in (1, 2, 4, 8, cores) if t <= cores})
    blocks = [ours(t, n1 * 2 * t, 8) for t in counts]
    sizes = [n1 * 2 * t for t in counts]
    if child:
        blocks += [other(t, n1 * t) for t in (1, cores)]
        sizes += [n1, n1 * cores]
    times = interleave(blocks, args.rounds)
    print("scaling of 8 lanes, rate on N threads / (N x rate on 1):")
    for i, t in enumerate(counts):
        values = ratios(times[i], sizes[i], times[0], sizes[0])
        scaled = Ratios(v / t for v in values)
        scaled.best = values.best / t
        figures[f"scaling{t}"] = show(f"{t} threads", scaled)
    if child:
        values = ratios(times[-1], sizes[-1], times[-2], sizes[-2])
        scaled = Ratios(v / cores for v in values)
        scaled.best = values.best / cores
        figures[f"other_scaling{cores}"] = show(f"the other build, {cores} threads", scaled)
    print("CPU per sample on 1 thread / on N threads (1.0: no cost of running in parallel):")
    for t in counts:
        figures[f"cpu efficiency{t}"] = show(
            f"{t} threads", per_cpu((8, t, n1 * 2 * t), n1 * 2 * t, (8, 1, n1 * 2), n1 * 2))
    if child:
        figures[f"other cpu efficiency{cores}"] = show(
            f"the other build, {cores} threads",
            per_cpu(("other", cores, n1 * cores), n1 * cores, ("other", 1, n1), n1))
        figures[f"lanes8/other, {cores} threads"] = show(
            f"8 lanes / the other build, {cores} threads each",
            ratios(times[counts.index(cores)], sizes[counts.index(cores)], times[-1],
                   sizes[-1]))
        child.stdin.close()
        child.wait()
    print(f"load average while measuring: {os.getloadavg()}")
    figures["load"] = os.getloadavg()
    if args.json:
        with open(args.json, "w") as handle:
            json.dump(figures, handle, indent=1)


if __name__ == "__main__":
    main()
