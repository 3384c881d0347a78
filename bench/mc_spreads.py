"""Monte Carlo cost per sample with the rifle's and the shooter's angular
spreads against the load's spreads alone, as ratios of blocks timed side by
side (rounds alternate their order; median and interquartile range of the
per-round ratios).

    python bench/mc_spreads.py [--rounds N] [--samples N] [--against DIR]

--against DIR: a folder holding another build of the trelix_engine package
(say, the engine before the angular spreads came); the same load-only run is
then timed in that build and in the installed one, in two interpreters
started side by side each round, and their impacts are compared bit for bit.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

CHILD = r"""
import hashlib, sys, time
import py_orbitalquarry_exts.bind  # an engine elsewhere finds bind loaded already
import trelix_engine as te
from trelix_engine import cli
from py_orbitalquarry import Angular, Config, Distance, Unit, Velocity
args = cli.parse_args(["--monte-carlo", "1"])
shot = cli.build_shot(args)
config = Config()
aimed, hold = te.aimed_at(shot, config, Distance(800, Unit.Yard))
load = {"muzzle_velocity": Velocity(10, Unit.FPS), "bc": 0.003,
        "wind_speed": Velocity(2, Unit.MPH), "wind_direction": Angular(15, Unit.Degree)}
n, threads = int(sys.argv[1]), int(sys.argv[2])
start = time.perf_counter()
r = te.monte_carlo(aimed, config, Distance(800, Unit.Yard), n, load, 1, threads=threads)
elapsed = time.perf_counter() - start
digest = hashlib.sha256(r["windage_in"].tobytes() + r["height_in"].tobytes()).hexdigest()
print(elapsed, digest)
"""


def quartiles(values):
    values = sorted(values)
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return q[1], q[0], q[2]


def in_process(rounds, samples, threads):
    import trelix_engine as te
    from py_orbitalquarry import Angular, Config, Distance, Unit, Velocity

    from trelix_engine import cli

    shot = cli.build_shot(cli.parse_args(["--monte-carlo", "1"]))
    config = Config()
    distance = Distance(800, Unit.Yard)
    aimed, hold = te.aimed_at(shot, config, distance)
    load = {"muzzle_velocity": Velocity(10, Unit.FPS), "bc": 0.003,
            "wind_speed": Velocity(2, Unit.MPH), "wind_direction": Angular(15, Unit.Degree)}
    angular = dict(load, rifle=Angular(0.3, Unit.MOA), aim_vertical=Angular(0.2, Unit.MOA),
                   aim_horizontal=Angular(0.2, Unit.MOA))

    def timed(spreads):
        start = time.perf_counter()
        te.monte_carlo(aimed, config, distance, samples, spreads, 1, threads=threads,
                       target=Distance(10, Unit.Inch), target_center=hold)
        return time.perf_counter() - start

    timed(load)
    ratios = []
    for i in range(rounds):
        if i % 2:
            a = timed(angular)
            b = timed(load)
        else:
            b = timed(load)
            a = timed(angular)
        ratios.append(a / b)
    return quartiles(ratios)


def against(folder, rounds, samples, threads):
    env_other = dict(os.environ, PYTHONPATH=os.path.abspath(folder))
    ratios, digests = [], set()

    def child(env):
        done = subprocess.run([sys.executable, "-c", CHILD, str(samples), str(threads)],
                              capture_output=True, text=True, env=env, check=True)
        elapsed, digest = done.stdout.split()
        return float(elapsed), digest

    for i in range(rounds):
        order = [None, env_other] if i % 2 else [env_other, None]
        times = {}
        for env in order:
            times[env is None], digest = child(env)
            digests.add(digest)
        ratios.append(times[True] / times[False])
    return quartiles(ratios), len(digests) == 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--samples", type=int, default=4000)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--against", metavar="DIR")
    options = parser.parse_args()
    print(f"machine: {os.cpu_count()} cores; {options.samples} samples at 800 yd per block, "
          f"{options.threads} thread(s), {options.rounds} rounds")
    median, low, high = in_process(options.rounds, options.samples, options.threads)
    print(f"load + rifle + aim spreads / load spreads: {median:.3f} (IQR {low:.3f}-{high:.3f})")
    if options.against:
        (median, low, high), same = against(options.against, options.rounds, options.samples,
                                            options.threads)
        print(f"installed / {options.against}, load spreads: {median:.3f} "
              f"(IQR {low:.3f}-{high:.3f}); impacts bit for bit the same: {same}")


if __name__ == "__main__":
    main()
