"""Benchmarks of py_orbitalquarry_exts.bind.

Run with the Python of a virtual environment that has the package, the
stand-in py_orbitalquarry, numpy, scipy and matplotlib installed (the
`make bench` target sets one up):

    python bench/run.py [--build DIR] [--rounds N] [--quick] [--cores N]

It builds the native bench module against the installed package, times the
installed engine trelix_engine, prints one table of ratios and writes it to
bench/results.md and the growth plot to bench/growth.png. The sections are
here and in limits.py, threads.py and dask_runner.py; the timing helpers
they share are in timing.py (no figure is a bare time: see there).
"""

import argparse
import datetime
import math
import os
import platform
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from shots import many_winds, realistic_shot, table_of  # noqa: E402
from timing import (Ratio, at_least, at_most, calibrate, interleave, load, pin,  # noqa: E402
                    python_block, quantile, usable_cores)


# ---- building -----------------------------------------------------------------------


def _tool(name):
    found = shutil.which(name, path=os.path.dirname(sys.executable))
    return found or shutil.which(name) or name


def build_native(build_dir):
    """Configures and builds bench/native into build_dir; returns the folder."""
    out = os.path.join(build_dir, "native")
    cmake = _tool("cmake")
    subprocess.run(
        [cmake, "-S", os.path.join(HERE, "native"), "-B", out, "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}", f"-DPython_EXECUTABLE={sys.executable}"],
        check=True, stdout=subprocess.DEVNULL,
    )
    subprocess.run([cmake, "--build", out], check=True, stdout=subprocess.DEVNULL)
    return out


# ---- rows of the table -----------------------------------------------------------------------


class Row:
    def __init__(self, section, what, ratio=None, target=None, met=None, note=""):
        self.section = section
        self.what = what
        self.ratio = ratio
        self.target = target
        self.met = met
        self.note = note




class Bench:
    def __init__(self, native, rounds, quick):
        self.n = native
        self.rounds = rounds
        self.quick = quick
        self.rows = []
        self.growth = {}
        self.notes = []
        self.block_ns = 2_000_000 if quick else 8_000_000
        self.load_before = load()
        self.pinned = None  # the cores the run is pinned to, if it is

    def add(self, section, what, ratio, target=None, note=""):
        if target is None:
            self.rows.append(Row(section, what, ratio, "", None, note))
        else:
            text, test = target
            self.rows.append(Row(section, what, ratio, text, test(ratio), note))

    def missing(self, section, what, reason):
        self.rows.append(Row(section, what, None, "", None, reason))

    # -- native kernels against plain inline versions --------------------------------

    def pair(self, time_fn, ctx):
        reps = calibrate(lambda k: time_fn(ctx, False, k), self.block_ns)
        lib, plain = interleave(
            [lambda: time_fn(ctx, False, reps), lambda: time_fn(ctx, True, reps)],
            self.rounds,
        )
        return Ratio.of(lib, plain)

    def step_kernels(self):
        import numpy as np
        from py_orbitalquarry import Coriolis
        from scipy.interpolate import PchipInterpolator

        n = self.n
        rng = random.Random(20240601)
        section = "step"
        for size in (2, 15, 16, 84, 1000):
            table = table_of(size)
            lo, hi = table[0].Mach, table[-1].Mach
            machs = [rng.uniform(lo, hi) for _ in range(4096)]
            ctx = n.drag_setup(table, machs, 0.243)
            if n.drag_values(ctx, False) != n.drag_values(ctx, True):
                raise AssertionError(f"inline drag differs from drag_by_mach ({size} points)")
            self.add(section, f"drag_by_mach / inline, {size} points", self.pair(n.drag_time, ctx))

            # SciPy on a numpy array of the same Mach numbers, per point.
            spline = PchipInterpolator([p.Mach for p in table], [p.CD for p in table])
            arr = np.array(machs)
            sreps = calibrate(lambda k: python_block(spline, arr, k)(), self.block_ns)
            nreps = calibrate(lambda k: n.drag_time(ctx, False, k), self.block_ns)
            sp, nat = interleave(
                [python_block(spline, arr, sreps), lambda: n.drag_time(ctx, False, nreps)],
                self.rounds,
            )
            self.add(section, f"SciPy PchipInterpolator (vectorised) / drag_by_mach, per point, "
                     f"{size} points", Ratio.of(sp, nat, nreps / sreps))
            if size == 84:
                # What a step of a Python integrator pays: one point per call.
                def scalar_calls(few, spline=spline):
                    for m in few:
                        spline(m)

                few = machs[:256]
                creps = calibrate(lambda k: python_block(scalar_calls, few, k)(), self.block_ns)
                sc, nat = interleave(
                    [python_block(scalar_calls, few, creps),
                     lambda: n.drag_time(ctx, False, nreps)],
                    self.rounds,
                )
                self.add(section, "SciPy PchipInterpolator called per point / drag_by_mach, "
                         "84 points", Ratio.of(sc, nat, nreps * len(machs) / (creps * len(few))))

        atmo = realistic_shot().atmo
        altitudes = [atmo._a0 + rng.uniform(-500, 3000) for _ in range(4096)]
        ctx = n.atmo_setup(atmo, altitudes)
        if n.atmo_check(ctx):
            raise AssertionError("inline atmosphere differs from the library")
        self.add(section, "update_density_factor_and_mach_for_altitude / inline",
                 self.pair(n.atmo_time, ctx))

        winds = [(8.8, math.radians(90), 1500.0, 1e8), (13.2, math.radians(60), 3600.0, 1e8)]
        ranges = [4000.0 * i / 1000 for i in range(1000)]
        ctx = n.wind_setup(winds, ranges)
        if n.wind_check(ctx):
            raise AssertionError("inline wind lookup differs from the library")
        self.add(section, "vector_for_range / inline (1000 steps, 2 winds)",
                 self.pair(n.wind_time, ctx))

        c = Coriolis.create(realistic_shot().latitude, realistic_shot().azimuth, 2600.0)
        fields = [c.sin_lat, c.cos_lat, c.sin_az, c.cos_az, c.range_east, c.range_north,
                  c.cross_east, c.cross_north, float(c.flat_fire_only), c.muzzle_velocity_fps]
        velocities = [(rng.uniform(1000, 2800), rng.uniform(-200, 200), rng.uniform(-20, 20))
                      for _ in range(4096)]
        ctx = n.coriolis_setup(fields, velocities)
        if n.coriolis_check(ctx):
            raise AssertionError("inline Coriolis differs from the library")
        self.add(section, "coriolis_acceleration_local / inline",
                 self.pair(n.coriolis_time, ctx))

        # The figure that counts: the four calls inside a flight, where each
        # step depends on the last (RK4, 2.5 ms steps to 1000 yd).
        shot = realistic_shot()
        if not n.flight_check(shot):
            raise AssertionError("the flight with inline copies differs from the library's")
        self.add(section, "RK4 flight to 1000 yd with the four core calls across the boundary / "
                 "with inline copies", self.pair(n.flight_time, shot), at_most(1.1),
                 note="in-engine figure; the per-call rows above feed independent inputs")

        # The drag lookup that walks from the caller's cursor against the one
        # that searches from scratch: the Mach numbers of that flight's
        # lookups in call order (checked bit for bit first), on tables of
        # both searches' sizes, then the flight itself with either lookup.
        machs = n.flight_machs(shot)
        for size in (15, 84, 200):
            ctx = n.drag_setup(table_of(size), machs, 0.243)
            if n.drag_cursor_differs(ctx):
                raise AssertionError(f"drag_by_mach_from differs from drag_by_mach ({size} points)")
            self.add(section, f"drag_by_mach / drag_by_mach_from, the {len(machs)} lookups of that "
                     f"flight in call order, {size} points", self.pair(n.drag_cursor_time, ctx),
                     note="above 1: the cursor is faster")
        if not n.cursor_flight_check(shot):
            raise AssertionError("the flight with drag_by_mach_from differs from drag_by_mach's")
        self.add(section, "RK4 flight to 1000 yd, all four calls across the boundary: with "
                 "drag_by_mach / with drag_by_mach_from", self.pair(n.cursor_flight_time, shot),
                 note="above 1: the cursor is faster")

    # -- the shot reader ------------------------------------------------------------------

    def reader(self):
        import py_orbitalquarry_exts.bind as bind
        import pyreader

        n = self.n
        section = "reader"
        shot = realistic_shot()
        globals_ = vars(bind)
        try:
            native = n.reader_result(shot)
        except NotImplementedError as e:
            for what in ("Python reader / native reader", "native reader / floor"):
                self.missing(section, what, f"not available: NotImplementedError {e}")
            return False
        mine = pyreader.flatten(pyreader.read_shot(shot))
        if tuple(mine) != tuple(native):
            names = ("scalars", "curve", "mach_list", "winds")
            bad = [names[i] for i in range(4) if mine[i] != native[i]]
            raise AssertionError(f"Python reader builds other numbers than the native one: {bad}")

        nreps = calibrate(lambda k: n.reader_time(shot, k), self.block_ns)
        preps = calibrate(lambda k: python_block(pyreader.read_shot, shot, k)(), self.block_ns)
        freps = calibrate(lambda k: n.floor_time(shot, globals_, k), self.block_ns)
        nat, py, flo = interleave(
            [lambda: n.reader_time(shot, nreps), python_block(pyreader.read_shot, shot, preps),
             lambda: n.floor_time(shot, globals_, freps)],
            self.rounds,
        )
        self.add(section, "Python reader / native reader (G7 84 points, 2 winds, Coriolis)",
                 Ratio.of(py, nat, nreps / preps), at_least(5))
        self.add(section, "native reader / floor (same reads and calls, interned names)",
                 Ratio.of(nat, flo, freps / nreps), at_most(1.1))

        # The interpreter check every C-API function makes first: one read
        # runs it six times (the shot reader and the five it calls).
        creps = calibrate(n.check_time, self.block_ns)
        kreps = calibrate(n.key_time, self.block_ns)
        chk, nat, key = interleave(
            [lambda: n.check_time(creps), lambda: n.reader_time(shot, nreps),
             lambda: n.key_time(kreps)],
            self.rounds,
        )
        self.add(section, "6 interpreter checks / native reader",
                 Ratio.of(chk, nat, 6 * nreps / creps), at_most(0.01))
        self.add(section, "interpreter check / _key_to_attribute (check and one new reference)",
                 Ratio.of(chk, key, kreps / creps))
        return True

    def reader_growth(self):
        import py_orbitalquarry_exts.bind as bind

        n = self.n
        globals_ = vars(bind)
        for label, sizes, make in (
            ("table points", (10, 100, 1000, 10000, 100000),
             lambda k: realistic_shot(table=table_of(k))),
            ("winds", (0, 10, 100, 1000, 10000), lambda k: realistic_shot(winds=many_winds(k))),
        ):
            shots = [make(k) for k in sizes]
            blocks = []
            reps = []
            for shot in shots:
                r = calibrate(lambda k, s=shot: n.reader_time(s, k), self.block_ns / 2)
                f = calibrate(lambda k, s=shot: n.floor_time(s, globals_, k), self.block_ns / 2)
                reps.append((r, f))
                blocks.append(lambda s=shot, r=r: n.reader_time(s, r))
                blocks.append(lambda s=shot, f=f: n.floor_time(s, globals_, f))
            times = interleave(blocks, max(5, self.rounds // 2))
            per_call = [[t / reps[i][0] for t in times[2 * i]] for i in range(len(sizes))]
            floor_call = [[t / reps[i][1] for t in times[2 * i + 1]] for i in range(len(sizes))]
            self.growth[label] = (sizes, per_call, floor_call)
            first = per_call[0]
            last = per_call[-1]
            span = sizes[-1] - sizes[0]
            for i in range(1, len(sizes)):
                rel = Ratio.of(per_call[i], first)
                # Cost per added item relative to the cost per item over the
                # whole range: 1 everywhere for linear growth.
                marginal = Ratio([
                    ((a - f0) / (sizes[i] - sizes[0])) / ((z - f0) / span)
                    for a, f0, z in zip(per_call[i], first, last)
                ])
                vs_floor = Ratio.of(per_call[i], floor_call[i])
                self.add("growth", f"reader, {sizes[i]} {label} / {sizes[0]} {label}", rel,
                         note=f"per-item cost / mean per-item cost {marginal.median:.2f}; "
                              f"reader / floor {vs_floor.median:.2f}")

    def drag_growth(self):
        """drag_by_mach against the Mach list size, for Mach numbers in random
        order and in the order of a flight (falling steadily over the table)."""
        n = self.n
        rng = random.Random(7)
        sizes = (2, 4, 8, 15, 16, 32, 128, 1024, 16384, 100000)
        for order in ("random order", "flight order"):
            ctxs = []
            for size in sizes:
                table = table_of(size)
                lo, hi = table[0].Mach, table[-1].Mach
                machs = [rng.uniform(lo, hi) for _ in range(4096)]
                if order == "flight order":
                    machs.sort(reverse=True)
                ctxs.append(n.drag_setup(table, machs, 0.243))
            reps = calibrate(lambda k: n.drag_time(ctxs[-1], False, k), self.block_ns / 2)
            times = interleave([lambda c=c: n.drag_time(c, False, reps) for c in ctxs],
                               max(5, self.rounds // 2))
            self.growth["drag", order] = (sizes, times)
            for i, size in enumerate(sizes[1:], start=1):
                self.add("growth", f"drag_by_mach, {order}, {size} points / 2 points",
                         Ratio.of(times[i], times[0]), note=f"log2 n = {math.log2(size):.1f}")

    # -- the example engine ---------------------------------------------------------------

    def timed(self, fns, scale=4):
        """Per-call times of the callables `fns`, timed side by side: one list
        of per-round times (ns per call) for each."""
        reps = [calibrate(lambda k, f=f: python_block(lambda _: f(), None, k)(),
                          self.block_ns * scale) for f in fns]
        times = interleave([python_block(lambda _, f=f: f(), None, r) for f, r in zip(fns, reps)],
                           max(7, self.rounds // 2))
        return [[t / r for t in ts] for ts, r in zip(times, reps)]

    def engine(self, build_dir):
        import peers
        import trelix_engine as engine
        from py_orbitalquarry import Config, Distance, Unit
        from trelix_engine import cli as demo

        shot = demo.build_shot(demo.parse_args([]))
        config = Config()
        zero = Distance(100, Unit.Yard)
        table = [Distance(100 * i, Unit.Yard) for i in range(11)]
        far = [Distance(1000, Unit.Yard)]
        shot.barrel_elevation = engine.zero_elevation(shot, config, zero)
        today = {"method": "rk4"}  # the default before step control

        def drop(options, zeroed=True, tight=False):
            c = Config(cStepMultiplier=0.1, cZeroFindingAccuracy=1e-11) if tight else config
            s = demo.build_shot(demo.parse_args([]))
            s.barrel_elevation = (engine.zero_elevation(s, c, zero, **options) if zeroed
                                  else shot.barrel_elevation)
            return engine.trajectory(s, c, far, **options)["rows"][0]["drop"]._feet * 12

        converged = drop({"method": "rk4"}, tight=True)
        err_default = abs(drop({}) - converged)
        err_today = abs(drop(today) - converged)
        # Matched accuracy: the loosest tolerance still within 0.05 in, as
        # for the peers.
        matched = 1e-3
        for tol in (3e-3, 1e-2, 3e-2, 0.1, 0.3, 1.0):
            if abs(drop({"tolerance": tol}) - converged) < 0.05:
                matched = tol
        err_matched = abs(drop({"tolerance": matched}) - converged)

        def work(options):
            before = engine.derivative_evaluations()
            s = demo.build_shot(demo.parse_args([]))
            s.barrel_elevation = engine.zero_elevation(s, config, zero, **options)
            engine.trajectory(s, config, table, **options)
            return engine.derivative_evaluations() - before

        evals_today, evals_new = work(today), work({})
        self.notes.append(
            f"engine: the demo shot (the trelix command's defaults) zeroed at 100 yd, 11 rows; 1000 yd "
            f"drop against the converged solution (RK4 at 0.25 ms steps, zero to 1e-11 ft): default "
            f"{err_default:.1e} in, fixed RK4 at 2.5 ms (the default before step control) "
            f"{err_today:.1e} in, tolerance {matched:g} (matched) {err_matched:.1e} in; derivative "
            f"evaluations, zero and rows: {evals_new} against {evals_today} "
            f"({evals_new / evals_today:.3f})")

        def demo_call(options, rows=table, **more):
            def run():
                shot.barrel_elevation = engine.zero_elevation(shot, config, zero, **options)
                engine.trajectory(shot, config, rows, **options, **more)
            return run

        t_today, t_new, t_today_far, t_new_far = self.timed(
            [demo_call(today), demo_call({}), demo_call(today, far), demo_call({}, far)])
        self.add("engine", "demo shot with zero and 11 rows: fixed RK4 2.5 ms / step control",
                 Ratio.of(t_today, t_new), at_least(4),
                 note="the 11 rows as dicts of unit objects are most of the call (see 'where')")
        self.add("engine", "demo shot with zero and its 1000 yd row: fixed RK4 2.5 ms / step "
                 "control", Ratio.of(t_today_far, t_new_far), at_least(4))

        # Against the peers, each computing the 1000 yd drop of the demo shot.
        ours = {
            "default": ({}, err_default),
            f"matched (tolerance {matched:g})": ({"tolerance": matched}, err_matched),
        }
        for peer_name, make in peers.PEERS.items():
            try:
                chosen, note = self.fastest_peer(make, peers.SETTINGS[peer_name])
            except ImportError as e:
                self.missing("engine", f"{peer_name}", f"not available: {e}")
                continue
            self.notes.append(note)
            target = {"ballistics-engine": 20, "openballistics": 12}[peer_name]
            for label, (options, err) in ours.items():
                zeroed = demo_call(options, far, fields=["drop"])

                def given(options=options):
                    engine.trajectory(shot, config, far, fields=["drop"], **options)

                t_peer_zero, t_ours_zero, t_peer, t_ours = self.timed(
                    [chosen.with_zero, zeroed, chosen.with_elevation, given])
                self.add("engine", f"{peer_name} ({chosen.describe()}) / example engine "
                         f"{label}, 1000 yd drop with zeroing",
                         Ratio.of(t_peer_zero, t_ours_zero),
                         at_least(target) if label == "default" else None,
                         note=f"example engine within {err:.1e} in of its converged solution")
                self.add("engine", f"{peer_name} ({chosen.describe()}) / example engine "
                         f"{label}, 1000 yd drop, elevation given", Ratio.of(t_peer, t_ours))

        self.breakdown(engine, shot, config, zero, table, far)

    def fastest_peer(self, make, settings):
        """The peer at its fastest setting within 0.05 in of its converged
        solution (the first setting, checked against the second)."""
        import peers

        first, second = make(settings[0]), make(settings[1])
        converged = first.drop_1000()
        check = abs(second.drop_1000() - converged)
        good = [(second, check)] if check < 0.05 else []
        for setting in settings[2:]:
            try:
                peer = make(setting)
                error = abs(peer.drop_1000() - converged)
            except Exception:  # a setting the peer rejects or fails on
                continue
            if error < 0.05:
                good.append((peer, error))
        times = self.timed([p.with_zero for p, _ in good], scale=1)
        medians = [Ratio(t).median for t in times]
        best = min(range(len(good)), key=lambda i: medians[i])
        peer, error = good[best]
        tried = ", ".join(f"{p.describe()} {Ratio.of(t, times[best]).median:.3g}×"
                          for (p, _), t in zip(good, times))
        from importlib.metadata import version

        return peer, (f"{peer.name} {version(peer.name)}: converged solution {converged:.4f} in at 1000 yd "
                      f"({first.describe()}; {second.describe()} differs by {check:.1e} in); "
                      f"settings within 0.05 in, with the time of a zeroed shot over that of "
                      f"the fastest: {tried}; chosen: {peer.describe()}, "
                      f"{error:.1e} in off ({peers.__name__}.py)")

    def breakdown(self, engine, shot, config, zero, table, far):
        """Where the time of the demo call goes, as shares of it: the reader
        (the C-API reader alone), the zero search, the integration to 1000 yd
        with one native row, the rows (11 native, 11 dicts)."""
        from py_orbitalquarry import Config

        n = self.n
        reader = lambda: n.reader_time(shot, 1)  # noqa: E731
        zero_call = lambda: engine.zero_elevation(shot, config, zero)  # noqa: E731
        one = lambda: engine.trajectory(shot, config, far, native=True)  # noqa: E731
        native = lambda: engine.trajectory(shot, config, table, native=True)  # noqa: E731
        dicts = lambda: engine.trajectory(shot, config, table)  # noqa: E731
        before = engine.derivative_evaluations()
        one()
        evals = engine.derivative_evaluations() - before
        # One evaluation's cost, from a long fixed-step flight of the same shot.
        long_flight = lambda: engine.trajectory(shot, Config(cStepMultiplier=0.01), far,  # noqa
                                                native=True, method="rk4")
        before = engine.derivative_evaluations()
        long_flight()
        long_evals = engine.derivative_evaluations() - before
        t_reader, t_zero, t_one, t_native, t_dicts, t_long = self.timed(
            [reader, zero_call, one, native, dicts, long_flight])
        total = [z + d for z, d in zip(t_zero, t_dicts)]
        parts = {
            "reader (2 per call: zero and trajectory)": [2 * r for r in t_reader],
            "zero search (its flights)": [z - r for z, r in zip(t_zero, t_reader)],
            "integration to 1000 yd": [o - r for o, r in zip(t_one, t_reader)],
            "11 rows, native": [a - o for a, o in zip(t_native, t_one)],
            "11 rows as dicts of unit objects": [d - o for d, o in zip(t_dicts, t_one)],
        }
        for what, values in parts.items():
            self.add("where", f"{what} / zero + trajectory with dict rows", Ratio.of(values, total))
        per_eval = [(lf - r) / long_evals for lf, r in zip(t_long, t_reader)]
        floor = [2 * (r + evals * e) for r, e in zip(t_reader, per_eval)]
        self.add("where", "trajectory with native rows / 2 × (reader + its derivative "
                 "evaluations)", Ratio.of(t_native, floor), at_most(1.0),
                 note=f"{evals} evaluations; one evaluation costs "
                      f"{Ratio(per_eval).median / Ratio(t_reader).median:.4f} readers")


# ---- output ----------------------------------------------------------------------------------


def machine():
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores ({usable_cores()} usable by this run)"


def commit():
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT,
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"],
                               cwd=ROOT, capture_output=True, text=True).stdout.strip()
        return head + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def previous_results(path):
    """The medians of the results file about to be replaced, by (section,
    ratio), and its commit and date, so that the new table shows them beside
    its own (another run: for orientation, not a side-by-side ratio)."""
    found, origin = {}, ""
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("- commit:"):
                    origin = line.split(":", 1)[1].strip()
                elif line.startswith("- Python") and " run " in line:
                    origin += ", run " + line.rsplit(" run ", 1)[1].strip()
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                if line.startswith("|") and len(cells) >= 3 and cells[2].endswith("×"):
                    found[cells[0], cells[1]] = cells[2]
    except OSError:
        pass
    return found, origin


def render(bench, started, previous=({}, "")):
    before, origin = previous
    lines = [
        "# Benchmarks",
        "",
        f"- machine: {machine()}"
        + (f", pinned to cores {bench.pinned}" if bench.pinned else ""),
        f"- load (`uptime`): at the start {bench.load_before}; at the end {load()}",
        f"- commit: {commit()}",
        f"- Python {platform.python_version()}, {bench.rounds} rounds per comparison "
        f"(growth: {max(5, bench.rounds // 2)}), run {started:%Y-%m-%d %H:%M}",
        "- every figure is the median of per-round ratios of two blocks timed side by side; "
        "spread is the interquartile range",
        f"- before: the same figure in the results this run replaced ({origin or 'none'}; "
        "another run, for orientation; the limits section times today's code beside ours "
        "in this run)",
        "",
        "| section | ratio | median | spread | before | target | met | note |",
        "|---|---|---:|---|---:|---|---|---|",
    ]
    for row in bench.rows:
        was = before.get((row.section, row.what), "")
        if row.ratio is None:
            lines.append(f"| {row.section} | {row.what} | n/a | | {was} | {row.target or ''} | "
                         f"| {row.note} |")
            continue
        r = row.ratio
        met = "" if row.met is None else ("yes" if row.met else "**no**")
        lines.append(
            f"| {row.section} | {row.what} | {r.median:.3g}× | {r.q1:.3g}–{r.q3:.3g} | {was} | "
            f"{row.target or ''} | {met} | {row.note} |"
        )
    if bench.notes:
        lines += ["", *[f"- {note}" for note in bench.notes]]
    return "\n".join(lines) + "\n"


def plot(bench, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    for label, marker in (("table points", "o"), ("winds", "s")):
        if label not in bench.growth:
            continue
        sizes, per_call, floor_call = bench.growth[label]
        xs = [max(s, 1) for s in sizes]
        for calls, style, name in ((per_call, "-", "reader"), (floor_call, ":", "floor")):
            rel = [Ratio.of(c, calls[0]).median for c in calls]
            left.loglog(xs, rel, marker + style, label=f"{name}, by {label}",
                        alpha=1.0 if name == "reader" else 0.6)
        # Linear growth ends parallel to this line.
        top = Ratio.of(per_call[-1], per_call[0]).median
        left.loglog(xs[1:], [top * x / xs[-1] for x in xs[1:]], color="grey", lw=0.8, ls="--")
    left.set_xlabel("drag-table points / winds (0 winds drawn at 1)")
    left.set_ylabel("time per call / time at the smallest size (dashed: ∝ n)")
    left.set_title("Shot reader against drag-table size and wind count")
    left.grid(True, which="both", alpha=0.3)
    left.legend(fontsize=8)
    drawn = False
    for order, marker in (("random order", "o"), ("flight order", "s")):
        if ("drag", order) not in bench.growth:
            continue
        drawn = True
        sizes, times = bench.growth["drag", order]
        base = times[0]
        rel = [quantile(sorted(a / b for a, b in zip(t, base)), 0.5) for t in times]
        right.semilogx(sizes, rel, marker + "-", base=2, label=f"Mach numbers in {order}")
    if drawn:
        right.axvline(15.5, color="grey", ls=":", lw=1)
        right.text(17, right.get_ylim()[1] * 0.9, "binary search from 16", fontsize=8)
        right.legend(fontsize=8)
        right.set_xlabel("Mach list size (points, log scale)")
        right.set_ylabel("time per call / time at 2 points")
        right.set_title("drag_by_mach against Mach list size")
        right.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"),
                        help="build folder for the native bench module (default build/bench)")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per comparison")
    parser.add_argument("--quick", action="store_true", help="short run (for trying things)")
    parser.add_argument("--only", default="",
                        help="comma-separated sections to run (reader, step, growth, engine, "
                        "limits, threads, tables, cluster)")
    parser.add_argument("--baseline", default=None,
                        help="folder holding another build of trelix_engine (e.g. main's, "
                        "pip install --target DIR) to time beside this one (limits)")
    parser.add_argument("--cores", type=int, default=None,
                        help="pin the run to this many of the least busy usable cores")
    parser.add_argument("--out", default=os.path.join(HERE, "results.md"))
    args = parser.parse_args()

    started = datetime.datetime.now()
    load_before = load()
    pinned = pin(args.cores) if args.cores else None
    native_dir = build_native(os.path.abspath(args.build))
    sys.path.insert(0, native_dir)
    import _trelix_bench

    rounds = args.rounds or (7 if args.quick else 31)
    bench = Bench(_trelix_bench, rounds, args.quick)
    bench.load_before, bench.pinned = load_before, pinned
    wanted = set(filter(None, args.only.split(",")))

    def want(name):
        return not wanted or name in wanted

    if want("reader") and bench.reader() and want("growth"):
        bench.reader_growth()
    if want("step"):
        bench.step_kernels()
    if want("growth"):
        bench.drag_growth()
    if want("engine"):
        bench.engine(os.path.abspath(args.build))
    if want("limits"):
        import limits

        limits.run(bench, args.baseline)
    if want("threads"):
        import threads

        threads.run(bench, os.path.abspath(args.build))
    if want("tables"):
        import tables

        tables.run(bench)
    if want("cluster"):
        import dask_runner

        dask_runner.run(bench, os.path.abspath(args.build))

    text = render(bench, started, previous_results(args.out))
    print(text)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    if bench.growth:
        plot(bench, os.path.join(HERE, "growth.png"))
    print(f"wrote {os.path.relpath(args.out)}" + (", bench/growth.png" if bench.growth else ""))


if __name__ == "__main__":
    main()
