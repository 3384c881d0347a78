"""The Dask runner, trelix_engine.cluster, against the local calls on the
same cores: LocalClusters of worker processes on this machine (loopback
only), started here.

- Monte Carlo through the runner on a cluster shaped as the embedded one
  (min(cores, 4) workers, the cores shared among them) against one local
  call on every core: the overhead of the split, the shipping and the merge.
- The scaling of the runner from 1 worker to N workers of the same size.
- A batch (one shot's variations, native rows) through the runner against
  the local batch call.

Every figure is a ratio of two blocks timed side by side in one round
(timing.interleave). The clusters are started before the rounds: their
start (a second or two) is not in the blocks.
"""

import logging
import math

from threads import Threads
from timing import Ratio, at_least, interleave, timed

SECTION = "cluster"


def local_cluster(workers):
    import distributed

    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    host="127.0.0.1", dashboard_address=None,
                                    scheduler_kwargs={"dashboard_address": ":0"},
                                    silence_logs=logging.ERROR)


def run(bench, build_dir):
    try:
        import distributed
        from trelix_engine import cluster
    except ImportError as error:
        bench.missing(SECTION, "the Dask runner", f"not available: {error}")
        return
    t = Threads(bench, build_dir)
    cores = t.cores
    rounds = 2 if bench.quick else 3

    def dask_mc(client, threads=None):
        def go(n):
            cluster.monte_carlo(t.aimed, t.config, t.target, n, t.spreads, 1,
                                target=t.target_size, client=client, threads=threads)
        return go

    # The overhead of the split on every core.
    workers = min(cores, 4)
    n = 10**6 if bench.quick else 10**7
    with local_cluster(workers) as local, distributed.Client(local) as client:
        dask_mc(client)(10**5)  # the workers import the engine and get the shot
        tf, ts = interleave([timed(dask_mc(client), n), timed(t.monte_carlo(cores), n)], rounds)
        bench.add(SECTION, f"Monte Carlo, Dask runner on {workers} workers / local call on "
                  f"{cores} threads (samples/s, {n:.0e} samples)", Ratio.of(ts, tf),
                  at_least(0.8),
                  f"{math.ceil(cores / workers)} engine threads per worker; the run's impacts "
                  "come back to the caller, merged in sample order")

        def dask_batch(k):
            cluster.trajectories(t.shot, t.config, t.rows, zero_distance=t.zero,
                                 variations=[{}] * k, native=True, client=client)

        k = 20_000 if bench.quick else 200_000
        tf, ts = interleave([timed(dask_batch, k), timed(t.batch(cores), k)], rounds)
        bench.add(SECTION, f"batch, Dask runner on {workers} workers / local call on {cores} "
                  f"threads (trajectories/s, {k:.0e} flights, 11 native rows)", Ratio.of(ts, tf),
                  note="the variations go to the workers with their chunks, the rows come back")

    # Scaling: N workers of `per` threads against one such worker, and
    # against the local call on the same N * per threads (what the machine
    # itself gives on that many threads, shared as it is).
    per = max(1, cores // 5)
    counts = sorted({c for c in (2, 4, cores // per) if 1 < c <= cores // per})
    samples = 2 * 10**5 if bench.quick else 10**6
    with local_cluster(1) as one, distributed.Client(one) as single:
        dask_mc(single, per)(10**4)
        for count in counts:
            with local_cluster(count) as many, distributed.Client(many) as wide:
                dask_mc(wide, per)(10**4)
                tw, t1, tl = interleave([timed(dask_mc(wide, per), samples),
                                         timed(dask_mc(single, per), samples),
                                         timed(t.monte_carlo(count * per), samples)], rounds)
                bench.add(SECTION, f"Monte Carlo, Dask runner on {count} workers / 1 worker "
                          f"({per} threads each, {samples:.0e} samples)", Ratio.of(t1, tw),
                          at_least(0.8 * count), f"ideal {count}×")
                bench.add(SECTION, f"Monte Carlo, Dask runner on {count} workers of {per} "
                          f"threads / local call on {count * per} threads", Ratio.of(tl, tw),
                          at_least(0.8), "the split's overhead at this size")
    bench.notes.append(
        f"cluster: {rounds} rounds per comparison (blocks of seconds each); LocalClusters of "
        f"this machine's {cores} cores. On M machines of this kind a "
        "Monte Carlo run goes about M times the first row's fraction of the local call's "
        "samples/s, while its chunks outnumber the task slots (8 per slot, at least "
        f"{cluster.MIN_SAMPLES} samples each) and the caller takes in 16 bytes per sample "
        "(the impacts, in sample order) and folds 56 bytes per 1024 samples")
