"""Throughput on many cores: the example engine's batch call and Monte Carlo
on 1, 2, 4, 8 threads and every usable core, Python threads calling the
single-shot functions, and `ballistics-engine` (its own threads and its
Monte Carlo) on the same shot and spreads.

Every figure is a ratio of two blocks timed side by side in one round
(timing.interleave), each block sized to take about the same time.
"""

import os
import threading

from timing import Ratio, at_least, interleave, sized, timed, usable_cores

YD_M = 0.9144
FPS_MS = 0.3048
MPH_MS = 0.44704

# One standard deviation of each sampled quantity, ours and the peer's units.
SPREADS = {"velocity_fps": 10.0, "bc": 0.003, "wind_mph": 2.0, "wind_direction_deg": 15.0}


class Threads:
    def __init__(self, bench, build_dir):
        import trelix_engine
        from py_orbitalquarry import Angular, Config, Distance, Unit, Velocity
        from trelix_engine import cli as demo

        self.bench = bench
        self.rounds = max(5, bench.rounds // 4)
        self.block_ns = 60_000_000 if bench.quick else 250_000_000
        self.engine = trelix_engine
        self.config = Config()
        self.shot = demo.build_shot(demo.parse_args([]))  # the demo shot
        self.zero = Distance(100, Unit.Yard)
        self.rows = [Distance(100 * i, Unit.Yard) for i in range(11)]
        self.target = Distance(1000, Unit.Yard)
        self.target_size = Distance(10, Unit.Inch)
        # Monte Carlo aims at the target, as a shooter dials for it.
        self.aimed = demo.build_shot(demo.parse_args([]))
        self.aimed.barrel_elevation = self.engine.zero_elevation(self.aimed, self.config,
                                                                 self.target)
        self.spreads = {
            "muzzle_velocity": Velocity(SPREADS["velocity_fps"], Unit.FPS),
            "bc": SPREADS["bc"],
            "wind_speed": Velocity(SPREADS["wind_mph"], Unit.MPH),
            "wind_direction": Angular(SPREADS["wind_direction_deg"], Unit.Degree),
        }
        self.cores = usable_cores()

    # -- the blocks ----------------------------------------------------------------------

    def batch(self, threads):
        """The demo shot zeroed and flown `n` times: one shot, n variations."""
        def run(n):
            self.engine.trajectories(self.shot, self.config, self.rows, zero_distance=self.zero,
                                     variations=[{}] * n, threads=threads, native=True)
        return run

    def small_batches(self, threads, items=10):
        """n calls of `items` variations each: the fixed cost of a call on
        many threads (the pool's workers are woken, not started)."""
        variations = [{}] * items

        def run(n):
            for _ in range(n):
                self.engine.trajectories(self.shot, self.config, self.rows,
                                         zero_distance=self.zero, variations=variations,
                                         threads=threads, native=True)
        return run

    def monte_carlo(self, threads):
        def run(n):
            self.engine.monte_carlo(self.aimed, self.config, self.target, n, self.spreads, 1,
                                    target=self.target_size, threads=threads)
        return run

    def python_threads(self, count):
        """`count` Python threads sharing n zero searches and trajectories."""
        def work(k):
            for _ in range(k):
                shot = self.shot
                shot.barrel_elevation = self.engine.zero_elevation(shot, self.config, self.zero)
                self.engine.trajectory(shot, self.config, self.rows, native=True)

        def run(n):
            share = [n // count + (1 if i < n % count else 0) for i in range(count)]
            pool = [threading.Thread(target=work, args=(k,)) for k in share]
            for t in pool:
                t.start()
            for t in pool:
                t.join()
        return run

    # -- comparisons ---------------------------------------------------------------------

    def compare(self, what, fast, slow, target=None, note=""):
        """Throughput of `fast` over `slow` (items per second each)."""
        nf = sized(fast, self.block_ns)
        ns = sized(slow, self.block_ns)
        tf, ts = interleave([timed(fast, nf), timed(slow, ns)], self.rounds)
        ratio = Ratio.of(ts, tf, nf / ns)
        self.bench.add("threads", what, ratio, target, note)
        return ratio

    def run(self):
        counts = sorted({1, 2, 4, 8, self.cores})
        for k in counts[1:]:
            target = at_least(0.75 * k) if k <= self.cores else None
            self.compare(f"batch call, {k} threads / 1 thread (trajectories/s, demo shot "
                         "zeroed, 11 rows)", self.batch(k), self.batch(1), target,
                         "" if k <= self.cores else f"more threads than the {self.cores} cores")
        self.compare("batch calls of 10 items, 4 threads / 1 thread (calls/s, demo shot zeroed, "
                     "11 rows)", self.small_batches(4), self.small_batches(1),
                     at_least(1.0) if self.cores >= 4 else None,
                     "" if self.cores >= 4 else f"4 threads on {self.cores} cores")
        self.compare("8 Python threads / 1 (zero_elevation + trajectory each, lock released "
                     "while they fly)", self.python_threads(8), self.python_threads(1))
        self.compare(f"Monte Carlo samples/s / batch trajectories/s, {self.cores} threads",
                     self.monte_carlo(self.cores), self.batch(self.cores), at_least(0.9),
                     "samples fly to 1000 yd at the dialled elevation; the batch also zeroes")
        self.peers()

    def peers(self):
        try:
            import ballistics_engine as peer
            import numpy as np
        except ImportError as error:
            self.bench.missing("threads", "against ballistics-engine", f"not available: {error}")
            return
        inputs = {
            "bc": 0.243, "drag_model": "G7", "bullet_weight_grains": 175.0,
            "muzzle_velocity_fps": 2600.0, "bullet_diameter_inches": 0.308,
            "bullet_length_inches": 1.24, "sight_height_inches": 1.5, "twist_rate_inches": 10.0,
            "is_right_twist": True, "zero_distance_yards": 100.0,
            "target_distance": 1000 * YD_M,
        }

        def peer_batch(threads):
            # Its batch over threads of its own: one flight to 1000 yd per
            # row of parameters (here the muzzle velocity, unchanged).
            def run(n):
                peer.monte_carlo_parallel(inputs, np.full((n, 1), 2600.0), ["muzzle_velocity"],
                                          num_threads=threads, include_dispersion=False)
            return run

        params = {
            "velocity_std_dev": SPREADS["velocity_fps"] * FPS_MS, "bc_std_dev": SPREADS["bc"],
            "wind_speed_std_dev": SPREADS["wind_mph"] * MPH_MS,
            "angle_std_dev": 0.0, "azimuth_std_dev": 0.0, "target_distance": 1000 * YD_M,
        }
        wind = peer.WindConditions(10.0, 270.0)  # the demo's 10 mph from the left

        def peer_monte_carlo(n):
            peer.run_monte_carlo(inputs, dict(params, num_simulations=n,
                                              wind_direction_std_dev=np.radians(
                                                  SPREADS["wind_direction_deg"])),
                                 wind=wind, hit_radius_m=5 * 0.0254)

        note = ("peer: monte_carlo_parallel, its full solver at its defaults, flights to "
                "1000 yd at a given bore angle (no zero search)")
        self.compare("batch call / ballistics-engine's own threads, 1 thread each",
                     self.batch(1), peer_batch(1), note=note)
        for k in sorted({8, self.cores}):
            self.compare(f"batch call / ballistics-engine's own threads, {k} threads each",
                         self.batch(k), peer_batch(k), at_least(20) if k == 8 else None, note)
        note = "peer: run_monte_carlo on the same spreads and wind (it runs on one thread)"
        self.compare(f"Monte Carlo samples/s, ours on {self.cores} threads / "
                     "ballistics-engine's", self.monte_carlo(self.cores), peer_monte_carlo,
                     at_least(20), note)
        self.compare("Monte Carlo samples/s, ours on 1 thread / ballistics-engine's",
                     self.monte_carlo(1), peer_monte_carlo, note=note)


def run(bench, build_dir):
    threads = Threads(bench, build_dir)
    threads.run()
    bench.notes.append(
        f"threads: {threads.cores} usable cores of {os.cpu_count()}; spreads (1 sd) "
        f"{SPREADS['velocity_fps']:g} ft/s, BC {SPREADS['bc']:g}, wind {SPREADS['wind_mph']:g} mph "
        f"and {SPREADS['wind_direction_deg']:g}°; results of the batch are native arrays")
