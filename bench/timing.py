"""Timing helpers of the benchmarks: blocks timed side by side in
interleaved rounds, medians of per-round ratios, the cores a run has and
their load, and pinning a run to the least busy of them.

The machines these benchmarks run on are shared and noisy, so no figure is
a bare time: each is the ratio of two blocks of work timed in the same
round, rounds alternate the order of the blocks, and a figure is the median
of the per-round ratios with their interquartile range.

This module imports no other module of bench/: every benchmark imports it.
"""

import math
import os
import subprocess
import time


# ---- statistics -----------------------------------------------------------------------


def quantile(sorted_values, q):
    pos = (len(sorted_values) - 1) * q
    lo = math.floor(pos)
    hi = math.ceil(pos)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (pos - lo)


class Ratio:
    """Median and interquartile range of per-round ratios."""

    def __init__(self, ratios):
        values = sorted(ratios)
        self.values = values
        self.median = quantile(values, 0.5)
        self.q1 = quantile(values, 0.25)
        self.q3 = quantile(values, 0.75)

    @classmethod
    def of(cls, numerators, denominators, scale=1.0):
        return cls([scale * a / b for a, b in zip(numerators, denominators)])


def at_most(limit):
    """A target: the median at most `limit`."""
    return f"≤ {limit:g}×", (lambda r: r.median <= limit)


def at_least(limit):
    """A target: the median at least `limit`."""
    return f"≥ {limit:g}×", (lambda r: r.median >= limit)


# ---- blocks and rounds ------------------------------------------------------------------


def calibrate(block, target_ns):
    """Repetitions that make block(reps) take about target_ns."""
    reps = 1
    while True:
        ns = block(reps)
        if ns >= target_ns / 8 or reps >= 1 << 30:
            return max(1, int(reps * target_ns / max(ns, 1)))
        reps *= 4


def interleave(blocks, rounds):
    """Runs every block once per round, the order reversed every other round
    so that a slow drift of the machine favours no side; returns the times
    of each block, one per round (after one warm-up round)."""
    times = [[] for _ in blocks]
    for r in range(rounds + 1):
        order = list(range(len(blocks)))
        if r % 2:
            order.reverse()
        for i in order:
            ns = blocks[i]()
            if r:
                times[i].append(ns)
    return times


def python_block(fn, arg, reps):
    """A block: fn(arg) reps times; its time in ns."""

    def run():
        start = time.perf_counter_ns()
        for _ in range(reps):
            fn(arg)
        return time.perf_counter_ns() - start

    return run


def timed(run, n):
    """A block: run(n) once; its time in ns."""

    def block():
        start = time.perf_counter_ns()
        run(n)
        return time.perf_counter_ns() - start

    return block


def sized(run, block_ns):
    """Items per block so that run(items) takes about block_ns (16 at least)."""
    return max(16, calibrate(lambda n: timed(run, n)(), block_ns))


# ---- cores ---------------------------------------------------------------------------------


def usable_cores():
    """How many cores this process may run on (its affinity)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def _busy_times():
    """{cpu: (busy, total)} jiffies from /proc/stat, or {} off Linux."""
    found = {}
    try:
        with open("/proc/stat", encoding="ascii") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    values = [int(v) for v in fields]
                    idle = values[3] + (values[4] if len(values) > 4 else 0)
                    found[int(name[3:])] = (sum(values) - idle, sum(values))
    except OSError:
        pass
    return found


def pin(count, seconds=0.5):
    """Restricts this process (and the threads it starts from now on) to the
    `count` least busy of its usable cores, as sampled over `seconds`;
    returns the cores chosen, sorted. Other work on a shared machine moves
    about, so this only keeps the run's own threads from wandering."""
    usable = sorted(os.sched_getaffinity(0))
    if count >= len(usable):
        return usable
    before = _busy_times()
    time.sleep(seconds)
    after = _busy_times()

    def busy(cpu):
        if cpu not in before or cpu not in after:
            return 0.0
        (b0, t0), (b1, t1) = before[cpu], after[cpu]
        return (b1 - b0) / max(t1 - t0, 1)

    chosen = sorted(sorted(usable, key=busy)[:count])
    os.sched_setaffinity(0, chosen)
    return chosen


def load():
    """The machine's load as `uptime` prints it (the load averages over 1,
    5 and 15 minutes)."""
    try:
        text = subprocess.run(["uptime"], capture_output=True, text=True, check=True).stdout
        return " ".join(text.split())
    except (OSError, subprocess.CalledProcessError):
        one, five, fifteen = os.getloadavg()
        return f"load average: {one:.2f}, {five:.2f}, {fifteen:.2f}"
