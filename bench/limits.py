"""How far each workload of the engine is from this machine's limit.

For every workload the least it can cost is built from figures measured in
the same rounds as the workload itself:

- the reader's attribute floor: the same reads and calls as the shot
  reader, through interned names, nothing converted (bench_native floor_time);
- the least cost of one evaluation of the equations of motion: a bare RK4
  flight with the core's four calls and the drag cursor, nothing kept
  (bench_native eval_floor_time), times the evaluations the workload makes
  (counted by the engine), divided by the threads it runs on;
- the platform's unit constructors: a Distance or an Angular made through
  bind's converters (bench_native unit_time), times the unit values the
  workload's results hold (rows, and each result's barrel elevation).

The table gives ours / limit, and with --baseline DIR (a folder holding
another build of trelix_engine, e.g. today's main) the same for that build
and the ratio of the two, all timed side by side in one run; the peers'
ratios sit beside them.
"""

import glob
import importlib.util
import os
import sys

from run import Ratio, at_least, at_most, calibrate, interleave, python_block


def load_baseline(folder):
    """The _native module of the trelix_engine build in `folder`, under a
    name of its own (its globals are its own: it is another library)."""
    import py_orbitalquarry_exts.bind  # noqa: F401  (the library it links)

    found = glob.glob(os.path.join(folder, "trelix_engine", "_native*.so"))
    if not found:
        raise SystemExit(f"--baseline: no trelix_engine/_native*.so under {folder}")
    spec = importlib.util.spec_from_file_location("trelix_baseline._native", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def usable_cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def unit_counts(row):
    """(Distances, Angulars) a dict row holds, vectors' components included."""
    from py_orbitalquarry import Angular, Distance

    d = a = 0
    for value in row.values():
        parts = [value]
        if hasattr(value, "x") and hasattr(value, "y") and hasattr(value, "z"):
            parts = [value.x, value.y, value.z]
        for part in parts:
            d += isinstance(part, Distance)
            a += isinstance(part, Angular)
    return d, a


class Workload:
    """One workload: our call, today's (or None), and the counts its limit
    is made of: shot reads, evaluations, threads, unit values."""

    def __init__(self, name, ours, today, evaluations, threads=1, reads=0, units=(0, 0),
                 target=None, today_target=None, note=""):
        self.name = name
        self.ours = ours
        self.today = today
        self.evaluations = evaluations
        self.threads = threads
        self.reads = reads
        self.units = units
        self.target = target
        self.today_target = today_target
        self.note = note


def run(bench, baseline_dir=None):
    import py_orbitalquarry_exts.bind as bind
    from py_orbitalquarry import Config, Distance, Unit

    import peers
    import trelix_engine as engine
    from run import realistic_shot
    from trelix_engine import cli as demo

    n = bench.n
    old = load_baseline(baseline_dir) if baseline_dir else None
    cores = usable_cores()
    section = "limits"
    config = Config()
    globals_ = vars(bind)

    demo_shot = demo.build_shot(demo.parse_args([]))
    zero = Distance(100, Unit.Yard)
    table = [Distance(100 * i, Unit.Yard) for i in range(11)]
    far = [Distance(1000, Unit.Yard)]
    demo_shot.barrel_elevation = engine.zero_elevation(demo_shot, config, zero)
    prepared = engine.prepare(demo_shot, config)
    fields = list(demo.TABLE_FIELDS)

    def evaluations(call):
        before = engine.derivative_evaluations()
        call()
        return engine.derivative_evaluations() - before

    def units_of(result, extra_angulars=0):
        """Unit values a trajectory() dict holds: its rows' and its own
        (the barrel elevation), plus `extra_angulars` (a zero's result)."""
        d, a = unit_counts({k: v for k, v in result.items() if k != "rows"})
        for row in result["rows"]:
            rd, ra = unit_counts(row)
            d, a = d + rd, a + ra
        return d, a + extra_angulars

    # The figures every limit is made of.
    reader_shot = demo_shot
    floor_reps = calibrate(lambda k: n.floor_time(reader_shot, globals_, k), bench.block_ns)
    eval_reps = calibrate(lambda k: n.eval_floor_time(realistic_shot(), k)[0], bench.block_ns)
    floor_shot = realistic_shot()
    eval_count = n.eval_floor_time(floor_shot, 1)[1]
    unit_reps = calibrate(lambda k: n.unit_time(0, k), bench.block_ns)
    # (A zero's result and every result's barrel elevation are Angulars too.)
    floors = [
        lambda: n.floor_time(reader_shot, globals_, floor_reps) / floor_reps,
        lambda: n.eval_floor_time(floor_shot, eval_reps)[0] / (eval_count * eval_reps),
        lambda: n.unit_time(0, unit_reps) / unit_reps,
        lambda: n.unit_time(1, unit_reps) / unit_reps,
    ]

    def cli_calls(e, prepared_shot=False, all_fields=False):
        def call():
            if prepared_shot:
                p = engine.prepare(demo_shot, config)
                p = p.with_elevation(e.zero_elevation(p, zero_distance=zero))
                e.trajectory(p, at=table, fields=fields)
            else:
                demo_shot.barrel_elevation = e.zero_elevation(demo_shot, config, zero)
                e.trajectory(demo_shot, config, table, **({} if all_fields else
                                                         {"fields": fields}))
        return call

    work = []
    rows = engine.trajectory(prepared, at=table, fields=fields)
    work.append(Workload(
        "the trelix command's calls: zero + 11 rows as dicts of the printed fields",
        cli_calls(engine), cli_calls(old, all_fields=True) if old else None,
        evaluations(cli_calls(engine)), reads=1, units=units_of(rows, 1),
        note="today: every field of a row, the shot read twice"))
    work.append(Workload(
        "the same with a prepared shot (prepare, zero, with_elevation, 11 rows)",
        cli_calls(engine, prepared_shot=True), cli_calls(old, all_fields=True) if old else None,
        evaluations(cli_calls(engine)), reads=1, units=units_of(rows, 1)))

    # The loosest tolerance whose 1000 yd drop is within 0.05 in of the
    # converged one (fixed RK4 at 0.25 ms steps), as the peer is chosen.
    def drop(options, cfg=config):
        return engine.trajectory(prepared if cfg is config else engine.prepare(demo_shot, cfg),
                                 at=far, fields=["drop"], **options)["rows"][0]["drop"]._feet * 12
    converged = drop({"method": "rk4"}, Config(cStepMultiplier=0.1))
    matched = 1e-3
    for tolerance in (3e-3, 1e-2, 3e-2, 0.1, 0.3, 1.0):
        if abs(drop({"tolerance": tolerance}) - converged) < 0.05:
            matched = tolerance
    for label, options in (("", {}), (f", matched tolerance {matched:g}",
                                      {"tolerance": matched})):
        one_row = lambda o=options: engine.trajectory(prepared, at=far, fields=["drop"], **o)  # noqa
        work.append(Workload(
            f"elevation given, prepared shot, one row (drop) at 1000 yd{label}", one_row,
            (lambda o=options: old.trajectory(demo_shot, config, far, fields=["drop"], **o))
            if old else None, evaluations(one_row), units=units_of(one_row()),
            target=at_most(1.3),
            note=f"{abs(drop(options) - converged):.1e} in off the converged drop; today: the "
                 f"Python shot, read on every call"))

    # One evaluation inside a flight: a fixed-step flight to 1000 yd less a
    # flight of one step (the call's fixed part), per evaluation.
    long_flight = lambda e, p: e.trajectory(p, None, far, method="rk4", native=True)  # noqa
    short_flight = lambda e, p: e.trajectory(p, None, [1.0], method="rk4", native=True)  # noqa
    per_eval = evaluations(lambda: long_flight(engine, prepared)) - evaluations(
        lambda: short_flight(engine, prepared))

    mv = [{"muzzle_velocity": 2500.0 + (i % 200)} for i in range(10000)]
    batch_evals = evaluations(lambda: engine.trajectories(prepared, None, far, variations=mv,
                                                          native=True, threads=1))
    row_units = units_of(engine.trajectories(prepared, None, far, variations=mv[:1])[0])
    for threads in (1, cores):
        def batch(e, native, p=prepared, threads=threads):
            shot, cfg = (p, None) if e is engine else (demo_shot, config)
            return lambda: e.trajectories(shot, cfg, far, variations=mv, native=native,
                                          threads=threads)
        work.append(Workload(
            f"batch of 10 000, native rows, {threads} threads", batch(engine, True),
            batch(old, True) if old else None, batch_evals, threads=threads,
            today_target=at_least(1.8)))
        work.append(Workload(
            f"batch of 10 000, dict rows, {threads} threads", batch(engine, False),
            batch(old, False) if old else None, batch_evals, threads=threads,
            units=(row_units[0] * 10000, row_units[1] * 10000), today_target=at_least(2)))

    spreads = {"muzzle_velocity": 10.0, "bc": 0.003, "wind_speed": 2.0, "wind_direction": 0.05}
    mc_n = 20000
    mc_evals = evaluations(lambda: engine.monte_carlo(prepared, None, 3000.0, mc_n, spreads, 1,
                                                      threads=1))
    for threads in (1, cores):
        def mc(e, threads=threads):
            shot, cfg = (prepared, None) if e is engine else (demo_shot, config)
            return lambda: e.monte_carlo(shot, cfg, 3000.0, mc_n, spreads, 1, threads=threads)
        work.append(Workload(f"Monte Carlo, {mc_n} samples, {threads} threads", mc(engine),
                             mc(old) if old else None, mc_evals, threads=threads,
                             today_target=at_least(4)))

    # The peer's fastest setting within 0.05 in, for the one-row workload.
    peer = None
    try:
        peer, note = bench.fastest_peer(peers.PEERS["openballistics"],
                                        peers.SETTINGS["openballistics"])
        bench.notes.append(note)
    except ImportError as error:
        bench.missing(section, "openballistics", f"not available: {error}")

    rounds = max(7, bench.rounds // 2)
    for w in work:
        blocks = [w.ours] + ([w.today] if w.today else [])
        with_peer = peer is not None and w.name.startswith("elevation given")
        if with_peer:
            blocks.append(peer.with_elevation)
        reps = [calibrate(lambda k, f=f: python_block(lambda _: f(), None, k)(), bench.block_ns)
                for f in blocks]
        timed = [python_block(lambda _, f=f: f(), None, r) for f, r in zip(blocks, reps)]
        times = interleave(timed + [lambda f=f: f() for f in floors], rounds)
        per_call = [[t / r for t in ts] for ts, r in zip(times, reps)]
        reader, one_eval, distance, angular = times[len(blocks):]
        threads = min(w.threads, cores)
        limit = [w.reads * r + w.evaluations * e / threads + w.units[0] * d + w.units[1] * a
                 for r, e, d, a in zip(reader, one_eval, distance, angular)]
        parts = (f"limit: {w.reads} shot read(s) at the reader's attribute floor, "
                 f"{w.evaluations} evaluations at the least cost"
                 + (f" over {threads} threads" if threads > 1 else "")
                 + (f", {w.units[0]} Distance and {w.units[1]} Angular constructors"
                    if any(w.units) else ""))
        bench.add(section, f"{w.name}: ours / limit", Ratio.of(per_call[0], limit), w.target,
                  note=parts)
        if w.today:
            bench.add(section, f"{w.name}: today's code / limit", Ratio.of(per_call[1], limit),
                      note=w.note)
            bench.add(section, f"{w.name}: today's code / ours",
                      Ratio.of(per_call[1], per_call[0]), w.today_target,
                      note="above 1: ours is faster")
        if with_peer:
            bench.add(section, f"{w.name}: ours / openballistics ({peer.describe()})",
                      Ratio.of(per_call[0], per_call[-1]), at_most(1.0))
            bench.add(section, f"{w.name}: openballistics / its own limit (the same evaluation "
                      f"floor, nothing read)", Ratio.of(per_call[-1], limit),
                      note="the peer's own integrator; for scale")
        if w.name == "elevation given, prepared shot, one row (drop) at 1000 yd":
            # One evaluation inside a flight, against the least it costs.
            shots = [(engine, prepared)] + ([(old, demo_shot)] if old else [])
            calls = []
            for e, p in shots:
                if e is not engine:
                    calls += [lambda e=e, p=p: e.trajectory(p, config, far, method="rk4",
                                                            native=True),
                              lambda e=e, p=p: e.trajectory(p, config, [1.0], method="rk4",
                                                            native=True)]
                else:
                    calls += [lambda e=e, p=p: long_flight(e, p),
                              lambda e=e, p=p: short_flight(e, p)]
            creps = [calibrate(lambda k, f=f: python_block(lambda _: f(), None, k)(),
                               bench.block_ns) for f in calls]
            ctimed = [python_block(lambda _, f=f: f(), None, r) for f, r in zip(calls, creps)]
            ctimes = interleave(ctimed + [floors[1]], rounds)
            cper = [[t / r for t in ts] for ts, r in zip(ctimes, creps)]
            floor_eval = ctimes[-1]
            ours_eval = [(lo - sh) / per_eval for lo, sh in zip(cper[0], cper[1])]
            bench.add(section, "one derivative evaluation inside a flight (RK4 to 1000 yd less "
                      "its first step): ours / least cost", Ratio.of(ours_eval, floor_eval),
                      at_most(1.5), note=f"{per_eval} evaluations; least cost "
                      f"{Ratio(floor_eval).median:.1f} ns")
            if old:
                today_eval = [(lo - sh) / per_eval for lo, sh in zip(cper[2], cper[3])]
                bench.add(section, "one derivative evaluation inside a flight: today's code / "
                          "least cost", Ratio.of(today_eval, floor_eval))
    bench.notes.append(
        f"limits: {cores} usable cores; one unit constructor "
        f"{Ratio([floors[2]() for _ in range(5)]).median:.0f} ns (Distance), the reader's "
        f"attribute floor {Ratio([floors[0]() for _ in range(5)]).median / 1000:.1f} us, the "
        f"least evaluation {Ratio([floors[1]() for _ in range(5)]).median:.1f} ns (medians "
        f"of 5, for scale; the ratios use each round's own)")
    return old


if __name__ == "__main__":
    sys.exit("run through bench/run.py --only limits")
