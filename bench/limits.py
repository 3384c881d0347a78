"""How far each workload of the engine is from this machine's limit.

A workload's limit is the least its result can cost here, built from
figures measured in the same rounds as the workload itself:

- the least robust count of derivative evaluations for its result: the
  engine's fixed-step RK4 (method="rk4") at the largest step whose result
  stays within the workload's accuracy of the converged solution on the
  workload's own shot (least_step). The accuracy is the default method's,
  1e-3 in at 1000 yd (drop, and windage where the result holds it), or
  0.05 in for the workload flown at the matched tolerance;
- a lean evaluation floor: the engine's RK4 flight at that step with the
  core's functions inline and nothing kept (bench_native lean_time, the
  same bits as the engine's flight), per evaluation: one lane for single
  flights, the cheaper of 8 and 16 lockstep lanes for Monte Carlo and
  batches; divided by the threads the workload runs on;
- the reader's attribute floor (bench_native floor_time) per shot read;
- the platform's constructors: every Distance, Angular and Vector the
  result holds (unit_time) and every dict, with as many entries and floats
  (dict_time).

The table gives ours / limit both ways: with the engine's own counts and
floor (the evaluations the engine makes, each at the cost of a one-lane
flight with the core's functions called across the boundary, as an
evaluation costs with the core as it is) and with the machine's (the least
count at the lean floor). With --baseline DIR (a folder holding another
build of trelix_engine, e.g. today's main) the same for that build and the
ratio of the two, all timed side by side in one run.
"""

import collections
import glob
import importlib.util
import math
import os
import random
import sys
import time

from timing import Ratio, at_least, at_most, calibrate, interleave, python_block, usable_cores

# The accuracy of the default method: every length of the result within
# this many inches of the converged solution at 1000 yd.
DEFAULT_ACCURACY_IN = 1e-3
# The converged solution: RK4 at 0.025 ms steps (step multiplier 0.01),
# checked against 0.05 ms steps.
CONVERGED_MULTIPLIER = 0.01
CHECK_MULTIPLIER = 0.02


# ---- the least robust step ------------------------------------------------------------


class Step:
    """What least_step found: the step multiplier and its error and
    evaluations, the next larger multiplier tried (out of the bound) and its
    error, and every multiplier tried with its (error, evaluations)."""

    def __init__(self, multiplier, tried, next_multiplier):
        self.multiplier = multiplier
        self.error, self.evaluations = tried[multiplier]
        self.next_multiplier = next_multiplier
        self.next_error = tried[next_multiplier][0]
        self.tried = tried


def least_step(measure, bound, start=1.0, ratio=1.25, precision=0.01, neighbours=3,
               largest=1000.0, budget=200):
    """The largest step multiplier m whose error, measure(m)[0], is within
    `bound`, and every step tried below it too, to `precision` (relative).

    measure(m) -> (error, evaluations). The error of a fixed-step flight
    grows with its step but not monotonically: where the end of the flight
    falls within a step matters, and a large step can land lucky. So the
    search grows the step from `start` by `ratio` until the error leaves the
    bound, bisects between the largest step within it and the smallest
    outside it (robust: no smaller step tried outside), and then tries
    `neighbours` steps spread below the one it found over one `ratio`; a
    neighbour outside the bound lowers the bracket and the bisection goes
    on. Raises ValueError when even the smallest step tried is out of the
    bound or none up to `largest` is, RuntimeError past `budget` flights."""
    tried = {}

    def within(m):
        if m not in tried:
            if len(tried) >= budget:
                raise RuntimeError(f"least_step: more than {budget} flights")
            error, evaluations = measure(m)
            tried[m] = (error, evaluations)
        return tried[m][0] <= bound

    m = start
    while not within(m):
        m /= ratio
        if m < start / ratio ** 8:
            raise ValueError(f"least_step: no step down to {m:g} within {bound:g}")
    while True:
        outside = [k for k, (error, _) in tried.items() if error > bound]
        if not outside:
            m = max(tried) * ratio
            if m > largest:
                raise ValueError(f"least_step: every step up to {largest:g} within {bound:g}")
            within(m)
            continue
        bad = min(outside)
        good = max(k for k in tried if k < bad)
        if bad / good > 1 + precision:
            within(math.sqrt(good * bad))
            continue
        if all(within(good / ratio ** (k / (neighbours + 1))) for k in range(1, neighbours + 1)):
            return Step(good, tried, bad)


class Accuracy:
    """The error of a workload's result flown by RK4 at a step multiplier,
    against the converged solution of the same shot: the largest difference
    (inches) of the result's `fields` (lengths) at `distance`; with
    `zero_distance`, the zero found by the same method first, as the
    workload's result is."""

    def __init__(self, make_shot, distance, fields, zero_distance=None):
        self.make_shot = make_shot
        self.distance = distance
        self.fields = fields
        self.zero_distance = zero_distance
        self.converged, _ = self.values(CONVERGED_MULTIPLIER, tight=True)
        check, _ = self.values(CHECK_MULTIPLIER, tight=True)
        self.converged_check = max(abs(a - b) for a, b in zip(check, self.converged))

    def values(self, multiplier, tight=False):
        """(the result's lengths in inches, the derivative evaluations made)."""
        import trelix_engine as engine
        from py_orbitalquarry import Config

        config = (Config(cStepMultiplier=multiplier, cZeroFindingAccuracy=1e-11) if tight
                  else Config(cStepMultiplier=multiplier))
        shot = self.make_shot()
        before = engine.derivative_evaluations()
        if self.zero_distance is not None:
            shot.barrel_elevation = engine.zero_elevation(shot, config, self.zero_distance,
                                                          method="rk4")
        row = engine.trajectory(shot, config, [self.distance], method="rk4",
                                fields=list(self.fields))["rows"][0]
        evaluations = engine.derivative_evaluations() - before
        return [row[f]._feet * 12 for f in self.fields], evaluations

    def measure(self, multiplier):
        found, evaluations = self.values(multiplier)
        return max(abs(a - b) for a, b in zip(found, self.converged)), evaluations


# ---- what a result holds -------------------------------------------------------------


def constructors_of(result):
    """Counter of the objects a result is made of that the platform or the
    interpreter constructs one by one: "Distance", "Angular", "Vector", and
    ("dict", entries, floats) for every dict (its floats made with it).
    Buffers, lists and strings are left out: one each per result, or
    shared."""
    from py_orbitalquarry import Angular, Distance, Vector

    found = collections.Counter()

    def walk(value):
        if isinstance(value, Distance):
            found["Distance"] += 1
        elif isinstance(value, Angular):
            found["Angular"] += 1
        elif isinstance(value, Vector):
            found["Vector"] += 1
            for part in (value.x, value.y, value.z):
                walk(part)
        elif isinstance(value, dict):
            floats = sum(isinstance(v, float) for v in value.values())
            found["dict", len(value), floats] += 1
            for v in value.values():
                walk(v)
        elif isinstance(value, (list, tuple)):
            for v in value:
                walk(v)

    walk(result)
    return found


def describe_constructors(counts):
    def many(count, one, more):
        return f"{count} {one if count == 1 else more}"

    parts = []
    for kind, count in sorted(counts.items(), key=str):
        if isinstance(kind, tuple):
            parts.append(f"{many(count, 'dict', 'dicts')} of "
                         f"{many(kind[1], 'entry', 'entries')} "
                         f"({many(kind[2], 'float', 'floats')})")
        else:
            parts.append(many(count, kind, kind + "s"))
    return ", ".join(parts)


# ---- the workloads -------------------------------------------------------------------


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


class Workload:
    """One workload: our call, today's (or None), and what its limits are
    made of: the engine's evaluations, the least step for its result, the
    threads, the shot reads, the objects its result holds, and whether its
    flights may go in lockstep lanes."""

    def __init__(self, name, ours, today, evaluations, least, items=1, threads=1, reads=0,
                 result=None, lanes=False, target=None, today_target=None, note=""):
        self.name = name
        self.ours = ours
        self.today = today
        self.evaluations = evaluations
        self.least = least  # (Step, accuracy label)
        self.items = items  # flights of the result, each needing least.evaluations
        self.threads = threads
        self.reads = reads
        self.constructors = constructors_of(result) if result is not None else {}
        self.lanes = lanes
        self.target = target
        self.today_target = today_target
        self.note = note


def run(bench, baseline_dir=None):
    import py_orbitalquarry_exts.bind as bind
    from py_orbitalquarry import Config, Distance, Unit

    import peers
    import trelix_engine as engine
    from trelix_engine import cli as demo

    n = bench.n
    old = load_baseline(baseline_dir) if baseline_dir else None
    cores = usable_cores()
    section = "limits"
    config = Config()
    globals_ = vars(bind)
    searching = time.perf_counter()

    zero = Distance(100, Unit.Yard)
    table = [Distance(100 * i, Unit.Yard) for i in range(11)]
    far = [Distance(1000, Unit.Yard)]
    demo_shot = demo.build_shot(demo.parse_args([]))
    demo_shot.barrel_elevation = engine.zero_elevation(demo_shot, config, zero)
    elevation = demo_shot.barrel_elevation
    prepared = engine.prepare(demo_shot, config)
    fields = list(demo.TABLE_FIELDS)

    def zeroed_demo_shot():
        shot = demo.build_shot(demo.parse_args([]))
        shot.barrel_elevation = elevation
        return shot

    def on(threads):
        return f"{threads} thread" + ("s" if threads > 1 else "")

    def evaluations(call):
        before = engine.derivative_evaluations()
        call()
        return engine.derivative_evaluations() - before

    # The least robust step of each kind of result, on the demo shot.
    def search(label, bound, accuracy):
        step = least_step(accuracy.measure, bound)
        bench.notes.append(
            f"limits, least count for {label}: RK4 at step multiplier {step.multiplier:.4g} "
            f"({2.5 * step.multiplier:.3g} ms), {step.evaluations} evaluations, "
            f"{step.error:.2e} in off the converged solution (RK4 at "
            f"{2.5 * CONVERGED_MULTIPLIER:g} ms, within {accuracy.converged_check:.1e} in of "
            f"{2.5 * CHECK_MULTIPLIER:g} ms); the next step tried, {step.next_multiplier:.4g}, "
            f"{step.next_error:.2e} in; every step tried below within {bound:g} in "
            f"({len(step.tried)} flights)")
        return step, label

    drop_and_windage = ("drop", "windage")
    least_rows = search("the trelix command's result (zero at 100 yd, rows; drop and windage "
                        "at 1000 yd within 1e-3 in)", DEFAULT_ACCURACY_IN,
                        Accuracy(lambda: demo.build_shot(demo.parse_args([])), far[0],
                                 drop_and_windage, zero_distance=zero))
    drop_accuracy = Accuracy(zeroed_demo_shot, far[0], ("drop",))
    least_drop = search("one drop at 1000 yd, elevation given (within 1e-3 in)",
                        DEFAULT_ACCURACY_IN, drop_accuracy)
    least_impact = search("an impact at 1000 yd, elevation given (drop and windage within "
                          "1e-3 in; a batch's and a Monte Carlo sample's)", DEFAULT_ACCURACY_IN,
                          Accuracy(zeroed_demo_shot, far[0], drop_and_windage))

    work = []

    def cli_calls(e, prepared_shot=False, all_fields=False):
        """The trelix command's calls; returns the zero and the rows."""
        def call():
            if prepared_shot:
                p = engine.prepare(demo_shot, config)
                angle = e.zero_elevation(p, zero_distance=zero)
                return angle, e.trajectory(p.with_elevation(angle), at=table, fields=fields)
            angle = e.zero_elevation(demo_shot, config, zero)
            demo_shot.barrel_elevation = angle
            return angle, e.trajectory(demo_shot, config, table,
                                       **({} if all_fields else {"fields": fields}))
        return call

    cli_result = cli_calls(engine)()
    work.append(Workload(
        "the trelix command's calls: zero + 11 rows as dicts of the printed fields",
        cli_calls(engine), cli_calls(old, all_fields=True) if old else None,
        evaluations(cli_calls(engine)), least_rows, reads=1, result=cli_result,
        note="today: every field of a row, the shot read twice"))
    work.append(Workload(
        "the same with a prepared shot (prepare, zero, with_elevation, 11 rows)",
        cli_calls(engine, prepared_shot=True), cli_calls(old, all_fields=True) if old else None,
        evaluations(cli_calls(engine)), least_rows, reads=1, result=cli_result))

    # The loosest tolerance whose 1000 yd drop is within 0.05 in of the
    # converged one, as the peer is chosen.
    def drop(options):
        return engine.trajectory(prepared, at=far, fields=["drop"], **options)["rows"][0][
            "drop"]._feet * 12

    converged = drop_accuracy.converged[0]
    matched = 1e-3
    for tolerance in (3e-3, 1e-2, 3e-2, 0.1, 0.3, 1.0):
        if abs(drop({"tolerance": tolerance}) - converged) < 0.05:
            matched = tolerance
    least_matched = search("one drop at 1000 yd within 0.05 in (the matched tolerance's "
                           "accuracy)", 0.05, drop_accuracy)
    for label, options, least in (("", {}, least_drop),
                                  (f", matched tolerance {matched:g}", {"tolerance": matched},
                                   least_matched)):
        one_row = lambda o=options: engine.trajectory(prepared, at=far, fields=["drop"], **o)  # noqa
        work.append(Workload(
            f"elevation given, prepared shot, one row (drop) at 1000 yd{label}", one_row,
            (lambda o=options: old.trajectory(demo_shot, config, far, fields=["drop"], **o))
            if old else None, evaluations(one_row), least, result=one_row(),
            target=at_most(1.3),
            note=f"{abs(drop(options) - converged):.1e} in off the converged drop; today: the "
                 f"Python shot, read on every call"))

    mv = [{"muzzle_velocity": 2500.0 + (i % 200)} for i in range(10000)]
    batch_evals = evaluations(lambda: engine.trajectories(prepared, None, far, variations=mv,
                                                          native=True, threads=1))
    dict_rows = engine.trajectories(prepared, None, far, variations=mv, threads=1)
    native_rows = engine.trajectories(prepared, None, far, variations=mv, native=True, threads=1)
    for threads in (1, cores):
        def batch(e, native, p=prepared, threads=threads):
            shot, cfg = (p, None) if e is engine else (demo_shot, config)
            return lambda: e.trajectories(shot, cfg, far, variations=mv, native=native,
                                          threads=threads)
        work.append(Workload(
            f"batch of 10 000, native rows, {on(threads)}", batch(engine, True),
            batch(old, True) if old else None, batch_evals, least_impact, items=len(mv),
            threads=threads, result=native_rows, lanes=True, today_target=at_least(1.8)))
        work.append(Workload(
            f"batch of 10 000, dict rows, {on(threads)}", batch(engine, False),
            batch(old, False) if old else None, batch_evals, least_impact, items=len(mv),
            threads=threads, result=dict_rows, lanes=True, today_target=at_least(2)))

    spreads = {"muzzle_velocity": 10.0, "bc": 0.003, "wind_speed": 2.0, "wind_direction": 0.05}
    mc_n = 20000
    mc_evals = evaluations(lambda: engine.monte_carlo(prepared, None, 3000.0, mc_n, spreads, 1,
                                                      threads=1))
    mc_result = engine.monte_carlo(prepared, None, 3000.0, mc_n, spreads, 1, threads=1)
    for threads in (1, cores):
        def mc(e, threads=threads):
            shot, cfg = (prepared, None) if e is engine else (demo_shot, config)
            return lambda: e.monte_carlo(shot, cfg, 3000.0, mc_n, spreads, 1, threads=threads)
        work.append(Workload(f"Monte Carlo, {mc_n} samples, {on(threads)}", mc(engine),
                             mc(old) if old else None, mc_evals, least_impact, items=mc_n,
                             threads=threads, result=mc_result, lanes=True,
                             today_target=at_least(4)))
    searching = time.perf_counter() - searching

    # The peer's fastest setting within 0.05 in, for the one-row workloads.
    peer = None
    try:
        peer, note = bench.fastest_peer(peers.PEERS["openballistics"],
                                        peers.SETTINGS["openballistics"])
        bench.notes.append(note)
    except ImportError as error:
        bench.missing(section, "openballistics", f"not available: {error}")

    # The floors, each a block returning ns per unit: a shot read, one
    # evaluation (at a step, one lane across the boundary, or lean in one
    # lane or in lanes), and each constructor.
    rng = random.Random(5)
    lane_velocities = {
        "batch": [v["muzzle_velocity"] for v in mv[:256]],
        "monte carlo": [prepared.muzzle_velocity + rng.gauss(0.0, 10.0) for _ in range(256)],
        "single": [prepared.muzzle_velocity] * 16,
    }

    def per_unit(time_units):
        """A block from time_units(reps) -> (ns, units), calibrated."""
        reps = calibrate(lambda k: time_units(k)[0], bench.block_ns)
        return lambda: (lambda ns, units: ns / units)(*time_units(reps))

    def evaluation_floor(multiplier, lanes, core, velocities):
        step_config = Config(cStepMultiplier=multiplier)
        return per_unit(lambda k: n.lean_time(demo_shot, step_config, far[0]._feet,
                                              velocities, lanes, core, k))

    def constructor_floor(kind):
        if isinstance(kind, tuple):
            return per_unit(lambda k: (n.dict_time(kind[1], kind[2], k), k))
        code = {"Distance": 0, "Angular": 1, "Vector": 2}[kind]
        return per_unit(lambda k: (n.unit_time(code, k), k))

    reader_floor = per_unit(lambda k: (n.floor_time(demo_shot, globals_, k), k))
    check_lean_flight(n, engine, demo_shot, least_impact[0].multiplier, far,
                      lane_velocities["batch"])

    rounds = max(7, bench.rounds // 2)
    floor_figures = collections.defaultdict(list)
    for w in work:
        step, label = w.least
        velocities = lane_velocities["monte carlo" if w.name.startswith("Monte") else
                                     "batch" if w.lanes else "single"]
        floors = {"reader": reader_floor,
                  "core": evaluation_floor(step.multiplier, 1, True, velocities),
                  "lean": evaluation_floor(step.multiplier, 1, False, velocities)}
        if w.lanes:
            floors["lanes 8"] = evaluation_floor(step.multiplier, 8, False, velocities)
            floors["lanes 16"] = evaluation_floor(step.multiplier, 16, False, velocities)
        for kind in w.constructors:
            floors[kind] = constructor_floor(kind)
        blocks = [w.ours] + ([w.today] if w.today else [])
        with_peer = peer is not None and w.name.startswith("elevation given")
        if with_peer:
            blocks.append(peer.with_elevation)
        reps = [calibrate(lambda k, f=f: python_block(lambda _: f(), None, k)(), bench.block_ns)
                for f in blocks]
        timed = [python_block(lambda _, f=f: f(), None, r) for f, r in zip(blocks, reps)]
        times = interleave(timed + list(floors.values()), rounds)
        per_call = [[t / r for t in ts] for ts, r in zip(times, reps)]
        floor = dict(zip(floors, times[len(blocks):]))
        for key in ("core", "lean", "lanes 8", "lanes 16"):
            if key in floor:
                floor_figures[key] += floor[key]
        threads = min(w.threads, cores)
        lean = ([min(a, b) for a, b in zip(floor["lanes 8"], floor["lanes 16"])] if w.lanes
                else floor["lean"])

        def limit_of(count, per_evaluation):
            return [w.reads * floor["reader"][i] + count * per_evaluation[i] / threads
                    + sum(c * floor[kind][i] for kind, c in w.constructors.items())
                    for i in range(rounds)]

        least_count = w.items * step.evaluations
        engine_limit = limit_of(w.evaluations, floor["core"])
        machine_limit = limit_of(least_count, lean)
        made = (f", {describe_constructors(w.constructors)}" if w.constructors else "")
        over = f" over {threads} threads" if threads > 1 else ""
        bench.add(section, f"{w.name}: ours / limit, the engine's counts and floor",
                  Ratio.of(per_call[0], engine_limit), w.target,
                  note=f"limit: {w.reads} shot read(s) at the reader's attribute floor, "
                       f"{w.evaluations} evaluations (the engine's) at one lane's cost with "
                       f"the core's calls across the boundary{over}{made}")
        bench.add(section, f"{w.name}: ours / limit, least count × lean floor",
                  Ratio.of(per_call[0], machine_limit),
                  note=f"limit: {w.reads} shot read(s), {least_count} evaluations "
                       f"({w.items} × {step.evaluations}, RK4 at {2.5 * step.multiplier:.3g} ms"
                       f", {label.split(' (')[0]}) at the lean cost "
                       f"{'of the cheaper of 8 and 16 lanes' if w.lanes else 'of one lane'}"
                       f"{over}{made}")
        if w.today:
            bench.add(section, f"{w.name}: today's code / limit, least count × lean floor",
                      Ratio.of(per_call[1], machine_limit), note=w.note)
            bench.add(section, f"{w.name}: today's code / ours",
                      Ratio.of(per_call[1], per_call[0]), w.today_target,
                      note="above 1: ours is faster")
        if with_peer:
            bench.add(section, f"{w.name}: ours / openballistics ({peer.describe()})",
                      Ratio.of(per_call[0], per_call[-1]), at_most(1.0))
            bench.add(section, f"{w.name}: openballistics / our least count × lean floor",
                      Ratio.of(per_call[-1], machine_limit),
                      note="the peer's own integrator and accuracy; for scale")
        if w.name == "elevation given, prepared shot, one row (drop) at 1000 yd":
            one_evaluation(bench, engine, old, prepared, demo_shot, config, far, rounds,
                           evaluation_floor, velocities)

    def median(key):
        return Ratio(floor_figures[key]).median if floor_figures[key] else float("nan")

    bench.notes.append(
        f"limits: {cores} usable cores; the searches for the least counts took "
        f"{searching:.1f} s; per evaluation (medians over every workload's rounds, for scale; "
        f"the ratios use each round's own): one lane with the core's calls "
        f"{median('core'):.1f} ns, lean one lane {median('lean'):.1f} ns, lean 8 lanes "
        f"{median('lanes 8'):.1f} ns, lean 16 lanes {median('lanes 16'):.1f} ns; one "
        f"Distance {Ratio([constructor_floor('Distance')() for _ in range(5)]).median:.0f} ns, "
        f"the reader's attribute floor "
        f"{Ratio([reader_floor() for _ in range(5)]).median / 1000:.1f} us")
    return old


def check_lean_flight(n, engine, shot, multiplier, far, velocities):
    """The lean flight ends on the bits of the engine's RK4 flight of the
    shot, in one lane inline or with the core's calls, and in lanes as in
    one lane."""
    from py_orbitalquarry import Config

    config = Config(cStepMultiplier=multiplier)
    last = engine.trajectory(shot, config, far, method="rk4", points=True,
                             native=True)["points"][-1]
    ours = (last.time, *(last.position.x, last.position.y, last.position.z),
            *(last.velocity.x, last.velocity.y, last.velocity.z))
    mv = engine.prepare(shot, config).muzzle_velocity
    for core in (False, True):
        if n.lean_finals(shot, config, far[0]._feet, [mv], 1, core)[0] != ours:
            raise AssertionError(f"the lean flight (core={core}) ends off the engine's flight")
    one_lane = n.lean_finals(shot, config, far[0]._feet, velocities, 1, False)
    for lanes in (4, 8, 16):
        if n.lean_finals(shot, config, far[0]._feet, velocities, lanes, False) != one_lane:
            raise AssertionError(f"the lean flight in {lanes} lanes differs from one lane")


def one_evaluation(bench, engine, old, prepared, demo_shot, config, far, rounds,
                   evaluation_floor, velocities):
    """One evaluation inside our RK4 flight (to 1000 yd less a flight of
    one step: the call's fixed part), against the one-lane floors at the
    same 2.5 ms step: across the boundary and lean."""
    long_flight = lambda e, p, c: e.trajectory(p, c, far, method="rk4", native=True)  # noqa
    short_flight = lambda e, p, c: e.trajectory(p, c, [1.0], method="rk4", native=True)  # noqa
    before = engine.derivative_evaluations()
    long_flight(engine, prepared, None)
    middle = engine.derivative_evaluations()
    short_flight(engine, prepared, None)
    per_flight = (middle - before) - (engine.derivative_evaluations() - middle)
    shots = [(engine, prepared, None)] + ([(old, demo_shot, config)] if old else [])
    calls = []
    for e, p, c in shots:
        calls += [lambda e=e, p=p, c=c: long_flight(e, p, c),
                  lambda e=e, p=p, c=c: short_flight(e, p, c)]
    reps = [calibrate(lambda k, f=f: python_block(lambda _: f(), None, k)(), bench.block_ns)
            for f in calls]
    timed = [python_block(lambda _, f=f: f(), None, r) for f, r in zip(calls, reps)]
    floors = [evaluation_floor(1.0, 1, True, velocities),
              evaluation_floor(1.0, 1, False, velocities)]
    times = interleave(timed + floors, rounds)
    per = [[t / r for t in ts] for ts, r in zip(times, reps)]
    core, lean = times[len(calls):]
    ours = [(lo - sh) / per_flight for lo, sh in zip(per[0], per[1])]
    bench.add("limits", "one derivative evaluation inside our RK4 flight (to 1000 yd less its "
              "first step) / one lane with the core's calls", Ratio.of(ours, core),
              at_most(1.5), note=f"{per_flight} evaluations at 2.5 ms steps")
    bench.add("limits", "one derivative evaluation inside our RK4 flight / lean one lane",
              Ratio.of(ours, lean))
    if old:
        today = [(lo - sh) / per_flight for lo, sh in zip(per[2], per[3])]
        bench.add("limits", "one derivative evaluation inside a flight: today's code / lean one "
                  "lane", Ratio.of(today, lean))


if __name__ == "__main__":
    sys.exit("run through bench/run.py --only limits")
