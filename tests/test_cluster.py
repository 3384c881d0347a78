"""trelix_engine.cluster on a LocalCluster of worker processes started by
these tests: the same bits as the local calls, a worker killed mid-run,
Ctrl-C, bad arguments and a chunk that fails."""

import _thread
import asyncio
import functools
import logging
import os
import signal
import subprocess
import sys
import time

import pytest

import py_orbitalquarry as q
from _monte_carlo import FAR, SPREADS, TARGET, aimed, bits
from _shots import make_shot

distributed = pytest.importorskip("distributed")
from dask import config as dask_config  # noqa: E402
from trelix_engine import cluster  # noqa: E402

U = q.Unit
ZERO = q.Distance(100, U.Yard)
RANGES = [q.Distance(100 * i, U.Yard) for i in range(11)]
# The console script that pip installed beside this interpreter.
TRELIX = os.path.join(os.path.dirname(sys.executable), "trelix")


@pytest.fixture(scope="session")
def trelix(engine):
    assert os.access(TRELIX, os.X_OK), f"no trelix command at {TRELIX}; run make engine"
    return TRELIX


@pytest.fixture(scope="module")
def client():
    """Three worker processes of one task slot each, on the loopback."""
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  scheduler_kwargs={"dashboard_address": ":0"}) as local, \
            distributed.Client(local) as dask:
        yield dask


def nothing_left(dask):
    """True when no worker flies a chunk and the scheduler runs no task."""
    flying = dask.run(cluster._flying_chunks, "trelix-")
    return not any(flying.values()) and not any(dask.processing().values())


def variations(count):
    return [{"muzzle_velocity": q.Velocity(2500 + 0.25 * i, U.FPS),
             "wind_speed": q.Velocity(i % 9, U.MPH), "barrel_elevation": q.Angular(i % 5, U.MOA)}
            for i in range(count)]


def same_batch(got, expected):
    """The same results: rows of values that compare exactly (Distance and
    Angular by their raw values, Vector and floats as they are), the same
    exceptions in the same places."""
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        if isinstance(b, BaseException):
            assert type(a) is type(b) and str(a) == str(b)
        else:
            assert a == b


def variety():
    """Shots that differ in what a flight depends on."""
    return [make_shot(), make_shot(velocity=2800.0, wind=(5.0, 270.0)),
            make_shot(bc=0.3, table=q.TableG1, twist=-9.0, wind=(15.0, 45.0)),
            make_shot(latitude=-30.0, azimuth=200.0, sight_height=2.5)]


def test_batch_of_shots_equals_the_local_batch(engine, client):
    config = q.Config()
    # A shot that cannot be read keeps its place, in the third chunk.
    shots = variety() * 3
    shots[5] = "not a shot"
    expected = engine.trajectories(shots, config, RANGES, zero_distance=ZERO)
    got = cluster.trajectories(shots, config, RANGES, zero_distance=ZERO, client=client,
                               chunk_size=2)
    same_batch(got, expected)
    assert nothing_left(client)


def test_variations_native_equal_the_local_batch(engine, client):
    shot, config = make_shot(wind=(5.0, 90.0)), q.Config()
    items = variations(700)
    items[333]["muzzle_velocity"] = -1.0  # flies in no chunk's way
    expected = engine.trajectories(shot, config, RANGES, variations=items, native=True)
    done = []
    got = cluster.trajectories(shot, config, RANGES, variations=items, native=True,
                               client=client, chunk_size=64, progress=done.append)
    assert got["rows"].shape == expected["rows"].shape == (700, len(RANGES), 12)
    assert got["rows"].tobytes() == expected["rows"].tobytes()
    for name in ("barrel_elevation", "stability_coefficient", "muzzle_velocity"):
        assert got[name].tobytes() == expected[name].tobytes()
    assert got["stop"] == expected["stop"] and got["columns"] == expected["columns"]
    assert [repr(e) for e in got["errors"]] == [repr(e) for e in expected["errors"]]
    assert got["errors"][333] is not None
    assert done[-1] == 700 and done == sorted(done)


def test_a_chunk_that_raises_names_itself(engine, client):
    shot, config = make_shot(), q.Config()
    items = variations(300)
    items[100] = "oops"
    with pytest.raises(TypeError) as local:
        engine.trajectories(shot, config, RANGES, variations=items)
    with pytest.raises(TypeError) as remote:
        cluster.trajectories(shot, config, RANGES, variations=items, client=client,
                             chunk_size=64)
    assert str(remote.value) == f"chunk 1 of 5 (flights 64 to 127): {local.value}"
    assert str(local.value) == "variations[100] must be a dict, got str"
    assert nothing_left(client)


@pytest.mark.parametrize("call, error, message", [
    (lambda c: cluster.trajectories([make_shot()], q.Config(), RANGES, key="nope", client=c),
     AttributeError, r"^Cannot interpolate on .nope.$"),
    (lambda c: cluster.trajectories(make_shot(), q.Config(), RANGES, client=c),
     TypeError, r"^shots must be a sequence of shots, got Shot$"),
    (lambda c: cluster.trajectories([make_shot()], q.Config(), RANGES, client=c, chunk_size=0),
     ValueError, r"^chunk_size must be a positive multiple of 1, got 0$"),
    (lambda c: cluster.trajectories([make_shot()], q.Config(), RANGES, client=42),
     TypeError, r"^client must be a dask.distributed.Client, a scheduler address, 'local' or "
                r"None, got int$"),
    (lambda c: cluster.trajectories([make_shot()], q.Config(), RANGES, client=c, progress=3),
     TypeError, r"^progress must be callable or None, got int$"),
], ids=["key", "shots", "chunk_size", "client", "progress"])
def test_bad_arguments_fail_before_anything_runs(client, call, error, message):
    with pytest.raises(error, match=message):
        call(client)
    assert nothing_left(client)


class DaskLog(logging.Handler):
    """What Dask logs at ERROR or above in this process while it is installed."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.records = []

    def emit(self, record):
        self.records.append(f"{record.name} {record.levelname}: {record.getMessage()}")

    def __enter__(self):
        logging.getLogger("distributed").addHandler(self)
        return self.records

    def __exit__(self, *exc):
        logging.getLogger("distributed").removeHandler(self)


def test_prepared_shots_fly_on_the_cluster_as_their_python_shots(engine, client):
    config = q.Config()
    shots = variety()
    prepared = [engine.prepare(s, config) for s in shots]
    one = shots[1]
    hit = functools.partial(cluster.monte_carlo, client=client, chunk_size=1024)
    with DaskLog() as logged:
        batch = cluster.trajectories(prepared * 3, None, RANGES, zero=engine.Zero(ZERO),
                                     client=client, chunk_size=2)
        varied = cluster.trajectories(prepared[1], None, RANGES, variations=variations(130),
                                      native=True, client=client, chunk_size=64)
        run = cluster.monte_carlo(prepared[1].with_elevation(q.Angular(4.0, U.MOA)), None, FAR,
                                  20_000, SPREADS, 7, target=TARGET, client=client,
                                  chunk_size=4096)
        over_range = engine.hit_probability_over_range(
            prepared[1], None, [q.Distance(300, U.Yard), FAR], 3000, SPREADS, 7, TARGET,
            monte_carlo=hit)
    assert logged == []
    same_batch(batch, engine.trajectories(shots * 3, config, RANGES, zero=engine.Zero(ZERO)))
    local = engine.trajectories(one, config, RANGES, variations=variations(130), native=True)
    assert varied["rows"].tobytes() == local["rows"].tobytes()
    one.barrel_elevation = q.Angular(4.0, U.MOA)
    assert bits(run) == bits(engine.monte_carlo(one, config, FAR, 20_000, SPREADS, 7,
                                                target=TARGET))
    one.barrel_elevation = 0.0
    at_home = engine.hit_probability_over_range(one, config, [q.Distance(300, U.Yard), FAR],
                                                3000, SPREADS, 7, TARGET)
    assert [bits(r) for r in over_range] == [bits(r) for r in at_home]
    assert nothing_left(client)


def test_a_prepared_shot_that_cannot_travel_is_refused_before_anything_is_sent(engine, client):
    shot = make_shot(wind=(2.0, 90.0))
    prepared = engine.prepare(shot, q.Config())
    shot.ammo.mv = q.Velocity(2000.0, U.FPS)  # no longer what it was prepared from
    changed = (r"a PreparedShot is pickled as the shot and config it was read from \(and read "
               r"again from them on arrival\), and these have changed since it was prepared: "
               r"prepare it again$")
    with DaskLog() as logged:
        with pytest.raises(ValueError, match=r"^cluster\.monte_carlo\(\): " + changed):
            cluster.monte_carlo(prepared, None, FAR, 10_000, SPREADS, 7, client=client)
        with pytest.raises(ValueError, match=r"^cluster\.trajectories\(\): shots\[1\]: "
                                             + changed):
            cluster.trajectories([make_shot(), prepared], q.Config(), RANGES, client=client)
        with pytest.raises(ValueError, match=r"^cluster\.trajectories\(\): " + changed):
            cluster.trajectories(prepared, None, RANGES, variations=variations(3), client=client)
    assert logged == []
    assert nothing_left(client)


CALLS_ON_A_CLIENT = {
    "monte_carlo": lambda c: cluster.monte_carlo(make_shot(wind=(2.0, 90.0)), q.Config(), FAR,
                                                 10_000, SPREADS, 7, client=c),
    "trajectories": lambda c: cluster.trajectories([make_shot()] * 3, q.Config(), RANGES,
                                                   client=c),
    "connect": lambda c: cluster.connect(c).__enter__(),
}


@pytest.mark.parametrize("call", CALLS_ON_A_CLIENT.values(), ids=CALLS_ON_A_CLIENT.keys())
def test_a_closed_client_is_refused(client, call):
    closed = distributed.Client(client.scheduler.address)
    closed.close()
    with pytest.raises(RuntimeError, match=r"^the Dask client is closed$"):
        call(closed)


@pytest.mark.parametrize("call", CALLS_ON_A_CLIENT.values(), ids=CALLS_ON_A_CLIENT.keys())
def test_an_asynchronous_client_is_refused(client, call):
    async def with_an_asynchronous_client():
        async with distributed.Client(client.scheduler.address, asynchronous=True) as own:
            call(own)

    with pytest.raises(TypeError, match=r"^trelix_engine.cluster takes a synchronous Dask client "
                                        r"\(this one was made with asynchronous=True\)$"):
        asyncio.run(with_an_asynchronous_client())


def test_an_unreachable_scheduler_is_a_connection_error():
    # A port of the loopback that nothing listens on.
    with dask_config.set({"distributed.comm.timeouts.connect": "1s"}), pytest.raises(ConnectionError, match=r"cannot reach the Dask scheduler at "
                                              r"'tcp://127.0.0.1:9'"):
        cluster.trajectories([make_shot()], q.Config(), RANGES, client="tcp://127.0.0.1:9")


def children(pid=None):
    """The processes that `pid` (default: this one) started and that still run."""
    pid = pid or os.getpid()
    found = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listing:
            found.update(int(child) for child in listing.read().split())
    return found


def mc(engine_or_cluster, shot, n, **options):
    return engine_or_cluster.monte_carlo(shot, q.Config(), FAR, n, SPREADS, 7, target=TARGET,
                                         **options)


@pytest.fixture(scope="module")
def shot(engine):
    return aimed(engine, make_shot(wind=(2.0, 90.0)))


def test_monte_carlo_equals_the_local_call_bit_for_bit(engine, client, shot):
    n = 300_000
    done = []
    got = mc(cluster, shot, n, client=client, progress=done.append)
    assert bits(got) == bits(mc(engine, shot, n))
    assert 0 < got["hits"] < n and done[-1] == n
    assert nothing_left(client)


def test_a_worker_killed_mid_run_does_not_change_the_result(engine, client, shot):
    n = 1_500_000
    killed = []

    def kill_a_busy_worker(done):
        busy = [address for address, keys in client.processing().items() if keys]
        if not killed and done > 0 and busy:
            [pid] = client.run(os.getpid, workers=busy[:1]).values()
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    got = mc(cluster, shot, n, client=client, chunk_size=64 * 1024, progress=kill_a_busy_worker)
    assert killed and killed[0] not in children()
    assert bits(got) == bits(mc(engine, shot, n))
    assert nothing_left(client)


def test_an_embedded_local_cluster_is_closed_after_the_run(engine, shot):
    before = children()
    got = mc(cluster, shot, 40_000, client=None, chunk_size=8192)
    assert bits(got) == bits(mc(engine, shot, 40_000))
    assert children() == before


@pytest.mark.parametrize("call, error, message", [
    (lambda c, s: mc(cluster, s, 0, client=c), ValueError, r"^n must be at least 1, got 0$"),
    (lambda c, s: cluster.monte_carlo(s, q.Config(), FAR, 10, {"mv": 1.0}, 7, client=c),
     ValueError, r"^spreads has an unknown entry 'mv'"),
    (lambda c, s: mc(cluster, s, 10**6, client=c, chunk_size=1000), ValueError,
     r"^chunk_size must be a positive multiple of 1024, got 1000$"),
    (lambda c, s: mc(cluster, s, 10**6, client=c, threads=0), ValueError,
     r"^threads must be from 1 to 1024, got 0$"),
    (lambda c, s: mc(cluster, s, 10**12, client=c), MemoryError,
     r"^n=1000000000000 samples need about .* GB, more than the .* GB of memory available$"),
], ids=["n", "spreads", "chunk_size", "threads", "memory"])
def test_monte_carlo_bad_arguments_fail_before_anything_runs(client, shot, call, error, message):
    with pytest.raises(error, match=message):
        call(client, shot)
    assert nothing_left(client)


class Stop(Exception):
    pass


def ctrl_c():
    _thread.interrupt_main()


def raise_stop():
    raise Stop("enough")


@pytest.mark.parametrize("stop, error", [(ctrl_c, KeyboardInterrupt), (raise_stop, Stop)],
                         ids=["ctrl-c", "progress-raises"])
def test_ctrl_c_stops_the_flying_chunks(client, shot, ctrl_c, stop, error):
    # Chunks of many seconds each on one thread: a chunk still flying when
    # the call returns would be seen, and so would a call that waited for
    # its chunks to end.
    sent = []

    def interrupt(done):
        if not sent and sum(map(len, client.processing().values())) >= 3:
            time.sleep(0.3)
            sent.append(time.monotonic())
            stop()

    with pytest.raises(error):
        mc(cluster, shot, 10**8, client=client, threads=1, chunk_size=1024 * 1024,
           progress=interrupt)
    assert time.monotonic() - sent[0] < 2.0
    assert nothing_left(client)


def test_ctrl_c_cancels_a_batch(client, ctrl_c):
    shot = make_shot(wind=(5.0, 90.0))
    # More chunks than slots, on one thread each.
    items = variations(60000)

    def interrupt(done):
        if any(client.processing().values()):
            _thread.interrupt_main()

    with pytest.raises(KeyboardInterrupt):
        cluster.trajectories(shot, q.Config(), RANGES, variations=items, native=True,
                             client=client, chunk_size=5000, threads=1, progress=interrupt)
    assert nothing_left(client)
    # The cluster is still fine for the next run.
    assert len(cluster.trajectories(shot, q.Config(), RANGES, variations=items[:10],
                                    client=client)) == 10


# ---- The command-line tool ---------------------------------------------------------

MC_ARGS = ["--monte-carlo", "30000", "--target", "12", "--target-distance", "600"]


@pytest.mark.parametrize("args, shown", [
    (MC_ARGS, "Hit probability: 30000 shots"),
    (["--monte-carlo", "5000", "--hit-table"], "Hit probability over range"),
], ids=["monte-carlo", "hit-table"])
def test_trelix_dask_local_prints_the_same_as_the_local_run(trelix, args, shown):
    local = subprocess.run([TRELIX, *args], capture_output=True, text=True, timeout=120)
    dask = subprocess.run([TRELIX, *args, "--dask", "local"], capture_output=True,
                          text=True, timeout=120)
    assert local.returncode == dask.returncode == 0, dask.stderr
    assert dask.stdout == local.stdout and shown in dask.stdout


@pytest.mark.parametrize("args, status, message", [
    (["--dask", "local"], 2, "trelix: error: --dask does nothing without --monte-carlo"),
    ([*MC_ARGS, "--dask", "tcp://127.0.0.1:9"], 1,
     "trelix: error: cannot reach the Dask scheduler at 'tcp://127.0.0.1:9'"),
])
def test_trelix_dask_errors(trelix, args, status, message):
    done = subprocess.run([TRELIX, *args], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s"))
    assert done.returncode == status
    assert message in done.stderr and "Traceback" not in done.stderr


def test_trelix_imports_no_dask_without_dask(trelix, python_subprocess):
    done = python_subprocess(f"""
        import sys
        from trelix_engine import cli
        assert cli.main({MC_ARGS!r}) == 0
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("dask", "distributed")))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "[]"


def test_without_dask_the_cluster_says_what_to_install(engine, python_subprocess):
    done = python_subprocess(f"""
        import sys
        sys.modules["distributed"] = None  # as if it were not installed
        try:
            import trelix_engine.cluster
        except ImportError as error:
            print(error)
        from trelix_engine import cli
        cli.main({[*MC_ARGS, "--dask", "local"]!r})
    """)
    assert done.stdout.startswith("trelix_engine.cluster needs Dask: pip install "
                                  "'trelix-engine[dask]'")
    assert done.returncode == 1
    assert done.stderr.strip().endswith(
        "trelix: error: --dask needs Dask (pip install 'trelix-engine[dask]')")


def test_trelix_dask_ctrl_c_leaves_nothing_running(trelix, ctrl_c):
    """Ctrl-C in a terminal: SIGINT to the command and its workers alike."""
    demo = subprocess.Popen([TRELIX, "--monte-carlo", "100000000", "--dask", "local"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        line = ""
        while "shots" not in line:  # the progress bar: the chunks are flying
            line = demo.stderr.read(64)
            assert line, "trelix ended before its progress bar showed"
        workers = children(demo.pid)
        assert workers
        os.killpg(demo.pid, signal.SIGINT)
        sent = time.monotonic()
        _, err = demo.communicate(timeout=60)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
    assert demo.returncode == 130
    assert time.monotonic() - sent < 10
    assert err.rstrip().endswith("trelix: interrupted") and "Traceback" not in err
    # The workers are gone; multiprocessing's resource tracker follows
    # within seconds (it ends when its pipe to the command closes).
    deadline = time.monotonic() + 10
    while [pid for pid in workers if os.path.exists(f"/proc/{pid}")]:
        assert time.monotonic() < deadline, "processes of the run are left running"
        time.sleep(0.1)
