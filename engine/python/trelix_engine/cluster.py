"""Batches and Monte Carlo runs of trelix_engine on a Dask cluster.

    from trelix_engine import cluster
    result = cluster.monte_carlo(shot, config, distance, n, spreads, seed,
                                 target=..., client="tcp://scheduler:8786")
    rows = cluster.trajectories(shots, config, at, client=my_client)

Each call takes the engine's own arguments and gives the engine's own
result, the same bits as the local call: a Monte Carlo run is split into
ranges of sample indices (sample i depends on (seed, i) alone, and the
statistics are made from sums over fixed blocks of samples, folded in sample
order by the engine's merge), a batch into slices of its shots or
variations, placed back by index.

`client`: a `dask.distributed.Client`, the address of a scheduler (its
client is opened and closed by the call), or None (or "local"): an embedded
`LocalCluster` of worker processes on this machine, started and closed by
the call.

Chunks: each task is one engine call on a range of the work, flown by the
engine's own native threads inside the worker (`threads`, default: the
cores of the worker's machine shared among the task slots that the cluster
has there). The work is cut into about eight chunks per task slot, so that
the slots stay busy to the end and a lost worker costs little, but never
into chunks smaller than `MIN_SAMPLES` samples or `MIN_FLIGHTS` flights, so
that a task runs far longer than Dask takes to schedule it (milliseconds);
`chunk_size=` sets the size instead. The shot (with the config and the
other arguments the chunks share) is sent once to every worker; a
PreparedShot travels as the Python shot and config it was read from and is
prepared again there (see trelix_engine.PreparedShot).

While the chunks run, `progress(done)` is called several times a second
with the samples (flights) of the chunks finished so far. Ctrl-C, an error
or an exception in `progress` cancels the run's tasks: the chunks that are
flying stop within a fraction of a second, and the call returns only once
none of them is left running. A chunk whose worker dies is run again on
another worker (Dask's own rescheduling, up to the scheduler's
`allowed-failures`); the result is the same bits. A chunk that raises an
error raises it here, with the chunk named in its message.

Dask is an optional dependency: pip install 'trelix-engine[dask]'.
"""

from __future__ import annotations

import contextlib
import logging
import math
import os
import re
import signal
import threading
import time
import uuid
from collections import Counter
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any

try:
    import distributed
    from distributed.comm import get_address_host
except ImportError as _missing:
    raise ImportError(
        "trelix_engine.cluster needs Dask: pip install 'trelix-engine[dask]' "
        f"(dask and distributed) ({_missing})"
    ) from _missing

from . import _native as _typed_native
from . import shooting as _typed_shooting

# The engine's calls take their options as keywords from dicts here; the
# batch is trelix_engine.trajectories(), the shooting layer's.
_native: Any = _typed_native
_shooting: Any = _typed_shooting

__all__ = ["MIN_FLIGHTS", "MIN_SAMPLES", "connect", "monte_carlo", "trajectories"]

# The smallest chunks, as long as a chunk runs for a good fraction of a
# second on a few threads.
#: The fewest Monte Carlo samples in a chunk sent to a worker.
MIN_SAMPLES = 16384
#: The fewest flights of a batch in a chunk sent to a worker.
MIN_FLIGHTS = 64
# Chunks per task slot of the cluster.
CHUNKS_PER_SLOT = 8
# How often the waiting call reports progress, and a flying chunk looks at
# the run's stop signal.
_POLL = 0.1
_STOP_POLL = 0.2


# ---- The client --------------------------------------------------------------------


@contextlib.contextmanager
def connect(client: Any = None) -> Iterator[distributed.Client]:
    """The client of `client` (see the module's docstring) for the time of
    a with block: an embedded cluster or a client opened for an address is
    closed at its end, a given Client is left open. Calls made with the
    Client it yields share it (the embedded cluster starts once)."""
    if isinstance(client, distributed.Client):
        _usable(client)
        yield client
    elif client is None or client == "local":
        cores = len(os.sched_getaffinity(0))
        # The workers start with Ctrl-C ignored: in a terminal it reaches them
        # too, and it is this process that stops their work and then them.
        # (A Ctrl-C in the second or two of the start is lost.)
        with _sigint_ignored():
            local = distributed.LocalCluster(
                n_workers=min(cores, 4), threads_per_worker=1, processes=True,
                host="127.0.0.1", dashboard_address=None,
                scheduler_kwargs={"dashboard_address": ":0"}, silence_logs=logging.CRITICAL)
        with local, distributed.Client(local) as own:
            yield own
    elif isinstance(client, str):
        try:
            # Waits as long as Dask's connect timeout (distributed.comm.timeouts.connect).
            own = distributed.Client(client)
        except OSError as error:
            raise ConnectionError(
                f"cannot reach the Dask scheduler at {client!r}: {error}") from None
        with own:
            yield own
    else:
        raise TypeError("client must be a dask.distributed.Client, a scheduler address, "
                        f"'local' or None, got {type(client).__name__}")


def _usable(client: distributed.Client) -> None:
    """Refuses a given Client that these calls cannot use."""
    if client.asynchronous:
        raise TypeError("trelix_engine.cluster takes a synchronous Dask client (this one was "
                        "made with asynchronous=True)")
    if client.status in ("closing", "closed"):
        raise RuntimeError("the Dask client is closed")
    if client.status != "running":
        raise RuntimeError(f"the Dask client is not connected (its status: {client.status})")


@contextlib.contextmanager
def _sigint_ignored() -> Iterator[None]:
    """SIGINT ignored while the embedded cluster starts its worker processes,
    which keep that disposition; this process has its handler back after."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def _slots(client: distributed.Client) -> dict[str, int]:
    """Task slots (worker threads) of the cluster, by host."""
    slots: Counter[str] = Counter()
    workers = client.scheduler_info().get("workers")
    if workers is None:  # what a client closed since it was given tells
        raise RuntimeError("the Dask client is closed")
    for address, info in workers.items():
        slots[get_address_host(address)] += int(info.get("nthreads", 1))
    if not slots:
        raise RuntimeError("the Dask cluster has no workers")
    return dict(slots)


def _pieces(count: int, slots: int, minimum: int, align: int,
            chunk_size: int | None) -> list[tuple[int, int]]:
    """[start, stop) ranges that cover range(count); their starts are
    multiples of `align`."""
    if chunk_size is None:
        size = max(minimum, math.ceil(count / (CHUNKS_PER_SLOT * slots)))
        size = math.ceil(size / align) * align
    else:
        if not isinstance(chunk_size, int) or isinstance(chunk_size, bool):
            raise TypeError(f"chunk_size must be an int or None, got {type(chunk_size).__name__}")
        if chunk_size < 1 or chunk_size % align:
            raise ValueError(f"chunk_size must be a positive multiple of {align}, got {chunk_size}")
        size = chunk_size
    return [(start, min(start + size, count)) for start in range(0, count, size)]


def _sendable(call: str, shots: Sequence[Any], indexed: bool) -> None:
    """Refuses, before anything is sent, a prepared shot that cannot travel:
    one pickles as the Python shot and config it was read from, and only
    while they still read as it (see trelix_engine.PreparedShot)."""
    for index, shot in enumerate(shots):
        if isinstance(shot, _typed_native.PreparedShot):
            try:
                shot.__reduce__()
            except ValueError as error:
                where = f"shots[{index}]: " if indexed else ""
                raise ValueError(f"{call}(): {where}{error}") from None


# ---- On the workers ----------------------------------------------------------------

# The chunks this worker process is flying, by task key: what "nothing
# left running" is checked against.
_flying: set[str] = set()
_flying_lock = threading.Lock()


def _flying_chunks(prefix: str) -> list[str]:
    with _flying_lock:
        return sorted(key for key in _flying if key.startswith(prefix))


class _Stopped(Exception):
    """The run was cancelled; raised inside a flying chunk."""


@contextlib.contextmanager
def _chunk(key: str, stop_name: str) -> Iterator[Callable[[int], None]]:
    """Marks the chunk as flying and gives the progress callable for the
    engine call: it ends the call once the run's stop event is set."""
    stop = distributed.Event(stop_name)
    last = [time.monotonic()]

    def watch(done: int) -> None:
        now = time.monotonic()
        if now - last[0] >= _STOP_POLL:
            last[0] = now
            if stop.is_set():
                raise _Stopped(key)

    with _flying_lock:
        _flying.add(key)
    try:
        yield watch
    finally:
        with _flying_lock:
            _flying.discard(key)


def _threads(threads: int | dict[str, int]) -> int:
    """The engine threads of one chunk: as asked, or this machine's cores
    shared among the cluster's task slots here."""
    if isinstance(threads, int):
        return threads
    host = get_address_host(distributed.get_worker().address)
    cores = len(os.sched_getaffinity(0))
    return max(1, math.ceil(cores / threads.get(host, 1)))


def _portable(value: Any) -> Any:
    """A result with its memoryviews as (bytes, shape), which pickle."""
    if isinstance(value, memoryview):
        return _Doubles(value)
    if isinstance(value, dict):
        return {k: _portable(v) for k, v in value.items()}
    return value


class _Doubles:
    """The doubles of a memoryview and its shape, to send between processes."""

    def __init__(self, view: memoryview):
        self.shape: tuple[int, ...] = tuple(view.shape or (view.nbytes // 8,))
        self.data = view.tobytes()


def _joined(blocks: Sequence[_Doubles]) -> Any:
    """One writable memoryview of the blocks' doubles, stacked along the
    first axis, as the engine makes them."""
    inner = blocks[0].shape[1:] if blocks else ()
    data = bytearray().join(b.data for b in blocks)
    count = len(data) // 8 // max(1, math.prod(inner))
    view = memoryview(data)
    if not data:
        return view.cast("d")
    return view.cast("d", (count, *inner))


def _fly_samples(call: tuple, start: int, stop: int, threads: int | dict[str, int],
                 key: str, stop_name: str) -> dict[str, Any]:
    args, options = call
    with _chunk(key, stop_name) as watch:
        # A part of the run: plain values (its arrays as bytes), which pickle.
        return _native.monte_carlo(*args, **options, samples=range(start, stop),
                                   threads=_threads(threads), progress=watch)


def _fly_batch(call: tuple, start: int, items: Sequence[Any], threads: int | dict[str, int],
               key: str, stop_name: str) -> Any:
    shot, config, at, options = call
    with _chunk(key, stop_name) as watch:
        if shot is None:
            result = _shooting.trajectories(list(items), config, at, **options,
                                          threads=_threads(threads), progress=watch)
        else:
            try:
                result = _shooting.trajectories(shot, config, at, **options,
                                              variations=list(items),
                                              threads=_threads(threads), progress=watch)
            except Exception as error:
                # "variations[3]" of the slice is variations[start + 3] of the call.
                if len(error.args) == 1 and isinstance(error.args[0], str):
                    error.args = (re.sub(r"^variations\[(\d+)\]",
                                         lambda m: f"variations[{int(m[1]) + start}]",
                                         error.args[0]),)
                raise
    return _portable(result)


# ---- Running the chunks ------------------------------------------------------------


def _named(error: BaseException, where: str) -> BaseException:
    """The chunk's error, its message naming the chunk."""
    if (type(error).__str__ is BaseException.__str__ and len(error.args) == 1
            and isinstance(error.args[0], str)):
        error.args = (f"{where}: {error.args[0]}",)
    else:
        error.add_note(where)
    return error


def _run(client: distributed.Client, what: str, submit: Callable[[int, str, str], Any],
         pieces: Sequence[tuple[int, int]], progress: Callable[[int], object] | None,
         unit: str) -> list[Any]:
    """Submits one task per piece (submit(index, key, stop_name) -> future),
    waits for them all with progress reports and returns their results in
    piece order. Whatever ends the wait early cancels every task and waits
    until none is flying."""
    run = f"trelix-{what}-{uuid.uuid4().hex[:12]}"
    stop = distributed.Event(f"{run}-stop", client=client)
    futures: list[Any] = []
    results: list[Any] = [None] * len(pieces)
    try:
        for index in range(len(pieces)):
            futures.append(submit(index, f"{run}-chunk-{index}", stop.name))
        pending = dict(enumerate(futures))
        done = 0
        while pending:
            for index in [i for i, f in pending.items() if f.done()]:
                future = pending.pop(index)
                start, end = pieces[index]
                if future.status != "finished":
                    error = future.exception()
                    where = (f"chunk {index} of {len(pieces)} ({unit} {start} to {end - 1})")
                    raise _named(error, where).with_traceback(future.traceback())
                results[index] = future.result()
                done += end - start
            if progress is not None:
                progress(done)
            if pending:
                # Until a chunk ends, or a tenth of a second for the progress.
                with contextlib.suppress(TimeoutError):
                    distributed.wait(list(pending.values()), timeout=_POLL,
                                     return_when="FIRST_COMPLETED")
        return results
    except BaseException:
        _cancel(client, stop, futures, run)
        raise
    finally:
        # The scheduler forgets a cleared event (the chunks' looks made it).
        with contextlib.suppress(Exception):
            stop.clear()


def _cancel(client: distributed.Client, stop: Any, futures: list[Any], run: str,
            timeout: float = 30.0) -> None:
    """Stops the run's tasks: those not started are cancelled, those flying
    see the stop event; returns when no worker flies one of them and the
    scheduler processes none of them (it learns of a cancel after the
    workers do)."""
    with contextlib.suppress(Exception):
        stop.set()
    with contextlib.suppress(Exception):
        client.cancel(futures, force=True)
    keys = {future.key for future in futures}
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            flying = client.run(_flying_chunks, run)
            processing = client.processing()
        except Exception:
            return  # the cluster is gone, and its tasks with it
        if not any(flying.values()) and not any(
                key in keys for tasks in processing.values() for key in tasks):
            break
        time.sleep(0.05)


# ---- The calls ---------------------------------------------------------------------


def monte_carlo(shot: Any, config: Any, distance: Any, n: int, spreads: Mapping[str, Any] | None,
                seed: int, target: Any = None, threads: int | None = None,
                drag_factor: float = 1.0, progress: Callable[[int], object] | None = None,
                target_center: Any = None, *, client: Any = None,
                chunk_size: int | None = None) -> dict[str, Any]:
    """trelix_engine.monte_carlo() on a Dask cluster: the same arguments,
    the same result (bit for bit), with `client` and `chunk_size` (a
    multiple of trelix_engine.MONTE_CARLO_BLOCK) as described in the
    module's docstring."""
    args = (shot, config, distance, n, spreads, seed)
    options = {"target": target, "drag_factor": drag_factor, "target_center": target_center}
    # Every argument is checked here first, by a call that flies nothing,
    # and the memory the merge needs, by the merge of that call's part
    # (refused before the run, not after it).
    empty = _native.monte_carlo(*args, **options, threads=threads, samples=range(0, 0))
    with contextlib.suppress(ValueError):  # it is no whole run
        _native.monte_carlo_merge([empty])
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
    _sendable("cluster.monte_carlo", [shot], indexed=False)
    with connect(client) as dask:
        slots = _slots(dask)
        pieces = _pieces(n, sum(slots.values()), MIN_SAMPLES, _native.MONTE_CARLO_BLOCK,
                         chunk_size)
        [call] = dask.scatter([(args, options)], broadcast=True, hash=False)
        share = threads if threads is not None else slots

        def submit(index: int, key: str, stop_name: str) -> Any:
            start, stop = pieces[index]
            return dask.submit(_fly_samples, call, start, stop, share, key, stop_name,
                               key=key, pure=False)

        parts = _run(dask, "monte-carlo", submit, pieces, progress, "samples")
    return _native.monte_carlo_merge(parts)


def trajectories(shots: Any, config: Any, at: Sequence[Any], key: str = "position.x",
                 zero_distance: Any = None, drag_factor: float = 1.0,
                 variations: Sequence[Mapping[str, Any]] | None = None,
                 threads: int | None = None, native: bool = False,
                 progress: Callable[[int], object] | None = None, *, client: Any = None,
                 chunk_size: int | None = None, **more: Any) -> Any:
    """trelix_engine.trajectories() on a Dask cluster: the same arguments
    (`more`: its other keywords, such as zero=), the same results in input
    order, with `client` and `chunk_size` as described in the module's
    docstring. One shot with `variations` is sent once to every worker; a
    sequence of shots goes in slices with its chunks."""
    options = {"key": key, "zero_distance": zero_distance, "drag_factor": drag_factor,
               "native": native, **more}
    varied = variations is not None
    # The arguments are checked here first, by a batch of nothing (with
    # the shot, when one is varied).
    _shooting.trajectories(shots if varied else [], config, at, **options,
                         variations=[] if varied else None, threads=threads)
    source: Any = variations if varied else shots
    try:
        items: list[Any] | None = (None if isinstance(source, (str, bytes, bytearray, dict))
                                   else list(source))
    except TypeError:
        items = None
    if items is None:
        # The engine's own error for what is not a sequence.
        return _shooting.trajectories(shots, config, at, **options, variations=variations,
                                    threads=threads, progress=progress)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
    if not items:
        return _shooting.trajectories(shots, config, at, **options, variations=variations,
                                    threads=threads, progress=progress)
    _sendable("cluster.trajectories", [shots] if varied else items, indexed=not varied)
    with connect(client) as dask:
        slots = _slots(dask)
        pieces = _pieces(len(items), sum(slots.values()), MIN_FLIGHTS, 1, chunk_size)
        [call] = dask.scatter([(shots if varied else None, config, at, options)],
                              broadcast=True, hash=False)
        share = threads if threads is not None else slots

        def submit(index: int, task_key: str, stop_name: str) -> Any:
            start, stop = pieces[index]
            return dask.submit(_fly_batch, call, start, items[start:stop], share, task_key, stop_name,
                               key=task_key, pure=False)

        parts = _run(dask, "batch", submit, pieces, progress, "flights")
    if not native:
        return [result for part in parts for result in part]
    return _merged_batch(parts)


def _merged_batch(parts: Sequence[dict[str, Any]]) -> dict[str, Any]:
    """One native batch result of the chunks' results, in chunk order."""
    merged: dict[str, Any] = {}
    for name, first in parts[0].items():
        values = [part[name] for part in parts]
        if isinstance(first, _Doubles):
            merged[name] = _joined(values)
        elif isinstance(first, list):
            merged[name] = [item for value in values for item in value]
        else:
            merged[name] = first  # the same in every chunk: key, columns
    return merged
