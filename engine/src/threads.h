// The interpreter lock, Ctrl-C, the worker threads of batch calls, the
// cores and the memory they may use.
//
// A batch call hands its items to native worker threads of a pool kept
// between calls (run_threads): started on first use, parked between calls,
// made anew in a forked child, never joined at exit. The workers a call
// is handed are its own until it returns. They never hold the interpreter
// lock and touch no Python object.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace engine {

// Ctrl-C for native work. Signal handlers run only in the main thread and
// only with the interpreter lock, so the work polls: in a batch the
// coordinating thread sets `stop` for the workers; a single call runs its
// handlers itself, on the main thread, now and then.
struct Interrupt {
    enum class Mode { WORKER, HOLDING, RELEASED };
    std::atomic<bool> stop{false};
    // WORKER: a batch's thread, which only reads `stop`. HOLDING and
    // RELEASED: a single call with and without the lock (LongWork).
    Mode mode = Mode::WORKER;
    bool main_thread = false;
    PyThreadState* released = nullptr;  // the caller's state while RELEASED
    std::chrono::steady_clock::time_point started{};
    std::chrono::steady_clock::time_point last_poll{};
    // The stop of the run whose workers this caller flies beside: their
    // failure ends its flight too (a stop of the caller's own comes from
    // the signal handlers).
    const std::atomic<bool>* run_stop = nullptr;

    // True when the work must end; a Python exception is then set in the
    // thread that checked the signals.
    bool poll();
    // RELEASED to HOLDING: takes the lock back with the caller's state.
    void take_lock();
    // poll() as the flights ask it (flight.h, integrate.h).
    std::function<bool()> asker() {
        return [this] { return poll(); };
    }
};

// The native work of a single call. It starts with the interpreter lock
// held, and the first poll after kReleaseAfter lets the lock go: most
// flights take tens of microseconds, and handing the lock to another
// Python thread and taking it back costs about that much when threads
// compete for it, while a long flight or zero search lets other threads
// run. The destructor takes the lock back, and lets the host's forced
// unwind pass when it ends the thread there at finalization.
class LongWork {
public:
    LongWork();
    ~LongWork() noexcept(false);
    LongWork(const LongWork&) = delete;
    LongWork& operator=(const LongWork&) = delete;
    Interrupt interrupt;
};

// While many rows are converted with the lock held: true (with the signal
// handler's exception set) when Ctrl-C ends the conversion; the handlers
// are run every kRowsBetweenSignals rows.
constexpr std::size_t kRowsBetweenSignals = 1024;
inline bool rows_interrupted(std::size_t row) {
    return row % kRowsBetweenSignals == kRowsBetweenSignals - 1 && PyErr_CheckSignals() < 0;
}

// Cores this process may run on (its CPU affinity), at least 1.
int usable_cores();
// The most threads a call may ask for.
constexpr int kMaxThreads = 1024;

// False with MemoryError naming `what` when `bytes` exceed the memory the
// machine has available now: a call that would fill it is refused before
// it starts, rather than ended by the system halfway. Under an
// address-space limit (RLIMIT_AS) what the process has mapped and the
// stacks of the `threads` the call starts count against it as well.
// Requests below kMemoryCheckFrom bytes pass without a look.
constexpr double kMemoryCheckFrom = 64.0 * 1024 * 1024;
bool fits_in_memory(double bytes, const std::string& what, std::size_t threads = 0);

// Hands this call to up to `threads` workers of the pool (parked ones
// first, new threads for the rest), which call work(i, interrupt) once for
// every i in [0, count) and are all out of the call before it returns;
// `work` must not touch Python objects. Meanwhile the calling
// thread waits without the lock, and every few tens of milliseconds takes
// it back to run the signal handlers and to call progress(done) when
// `progress` is not null. Called and returns with the lock held. False
// with a Python exception when Ctrl-C, the progress callable, no worker
// that could start (with progress) or an exception escaping `work` ended
// the run; the
// items that did not run are then left as they were. With one thread and
// no progress the calling thread does the work itself, as LongWork does
// (no worker to wake); with more threads and no progress it is one of
// them (one worker fewer to wake, and a run whose workers find no free
// core for a while still goes at the caller's pace), looking at Ctrl-C as
// a single call does.
// With `chunk` > 1 the items are taken `chunk` at a time: work(i, ...) is
// called for i = 0, chunk, 2 chunk, ... and does the items [i, i + chunk)
// that are below `count`; progress still counts items.
bool run_threads(std::size_t count, int threads,
                 const std::function<void(std::size_t, Interrupt&)>& work, PyObject* progress,
                 std::size_t chunk = 1);

}  // namespace engine
