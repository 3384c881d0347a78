// The lock, Ctrl-C, the pool of worker threads, cores and memory (threads.h).
#include "threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "pyref.h"
#include "state.h"
#include "unwind.h"

#if PY_VERSION_HEX >= 0x030D0000
// Exported by the interpreter, declared only in its internal headers since
// 3.13: whether this thread is the one that runs the signal handlers.
extern "C" int _PyOS_IsMainThread(void);
#endif

namespace engine {

namespace {

// How long a single call's native work runs before it lets the lock go
// (LongWork), and then on the main thread how long between two looks at
// the signal handlers.
constexpr auto kReleaseAfter = std::chrono::microseconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// How often the waiting caller looks at Ctrl-C and reports progress.
constexpr auto kWatchInterval = std::chrono::milliseconds(25);

// ---- Forks ------------------------------------------------------------------------------

// The forks this process image descends from, counted in each child as
// fork() returns there. The pool and a run belong to the image they were
// made in: a child has none of the parent's threads, and one of them may
// have held the pool's lock at the moment of the fork, so the child never
// touches them. (A process id would not do: a grandchild may be given the
// id of a parent that has ended.)
std::atomic<unsigned> forks{0};
void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int kForksCounted = pthread_atfork(nullptr, nullptr, count_fork);
unsigned this_image() { return forks.load(std::memory_order_relaxed); }

// ---- A run --------------------------------------------------------------------------------

// The state the workers of one run share.
struct Run {
    std::size_t count = 0;
    std::size_t chunk = 1;
    const std::function<void(std::size_t, Interrupt&)>* work = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    Interrupt interrupt;  // workers only read its flag
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;  // workers given the run and not yet out of it
    std::exception_ptr failure;
    unsigned image = this_image();  // a forked child has none of these workers
};

// One thread's items of a run, taken `chunk` at a time until none is left,
// the run stops or more() says no; what escaped `work`, if anything (the
// run is then stopped).
template <typename More>
std::exception_ptr fly_items(Run& run, Interrupt& interrupt, More more) {
    while (!run.interrupt.stop.load(std::memory_order_relaxed)) {
        const std::size_t i = run.next.fetch_add(run.chunk, std::memory_order_relaxed);
        if (i >= run.count) {
            break;
        }
        try {
            (*run.work)(i, interrupt);
        } catch (...) {
            if (trelix::caught_forced_unwind()) {
                throw;
            }
            run.interrupt.stop.store(true, std::memory_order_relaxed);
            return std::current_exception();
        }
        run.done.fetch_add(std::min(run.chunk, run.count - i), std::memory_order_relaxed);
        if (!more()) {
            break;
        }
    }
    return nullptr;
}

// A worker's share of a run.
void fly_share(Run& run) {
    const std::exception_ptr failure = fly_items(run, run.interrupt, [] { return true; });
    if (failure) {
        std::lock_guard<std::mutex> lock(run.mutex);
        if (!run.failure) {
            run.failure = failure;
        }
    }
}

// Counts a worker out of its run however it leaves it. Once the count is
// zero the caller may end the run and free it: nothing of it is touched
// afterwards.
struct Leaving {
    Run& run;
    ~Leaving() {
        std::lock_guard<std::mutex> lock(run.mutex);
        --run.running;
        run.finished.notify_all();
    }
};

// ---- The pool -------------------------------------------------------------------------------

// Starting and joining threads costs about 150 us a call, more than a
// small batch takes to fly, so the workers are kept between calls, parked
// until a call hands them a run. Each call takes workers of its own
// (parked ones first, new threads for the rest), which keeps calls from
// several Python threads, and calls made from a progress callable while
// the outer call's workers fly, from waiting for one another.
//
// The threads are detached and the pool is never destroyed: at exit
// nothing joins a thread or destroys a lock a thread may be waiting on
// (the process ends them where they are parked), and no thread keeps the
// process alive. They never hold the interpreter lock and touch no Python
// object, so the interpreter's finalization has nothing to do with them.

// One thread of the pool, on its own stack while the thread lives.
struct Worker {
    Run* run = nullptr;  // under the pool's lock: the run handed over, if any
    std::condition_variable wake;
};

struct Pool {
    unsigned image = this_image();
    // The pool of the image this one was forked from: never touched, only
    // kept reachable (it is not a leak).
    Pool* parent = nullptr;
    // The most workers parked between calls; the rest end after their run.
    std::size_t kept = 0;
    std::mutex mutex;
    std::vector<Worker*> parked;  // reserved to `kept`: parking never allocates
};

std::atomic<Pool*> current_pool{nullptr};

// The pool of this process image, made on first use (and again in a
// forked child, which keeps its parent's pool only as memory).
Pool& pool_of_this_image() {
    const unsigned image = this_image();
    Pool* pool = current_pool.load(std::memory_order_acquire);
    while (pool == nullptr || pool->image != image) {
        auto fresh = std::make_unique<Pool>();
        fresh->parent = pool;
        fresh->kept = std::min<std::size_t>(
            std::max<std::size_t>(2 * static_cast<std::size_t>(usable_cores()), 16),
            kMaxThreads);
        fresh->parked.reserve(fresh->kept);
        if (current_pool.compare_exchange_strong(pool, fresh.get(), std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            return *fresh.release();
        }
        // Another thread made it first: `pool` is now that one.
    }
    return *pool;
}

// After its share of a run: parks the worker if the pool keeps it (true),
// before it leaves the run, so that a caller that has seen its workers
// out finds them parked for its next call.
bool park(Pool& pool, Worker& self) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    self.run = nullptr;
    if (pool.parked.size() >= pool.kept) {
        return false;
    }
    pool.parked.push_back(&self);
    return true;
}

void serve(Pool& pool, Run* first) {
    pthread_setname_np(pthread_self(), "trelix-worker");
    Worker self;
    self.run = first;
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        self.wake.wait(lock, [&] { return self.run != nullptr; });
        Run& run = *self.run;
        lock.unlock();
        bool kept = false;
        {
            const Leaving leaving{run};
            fly_share(run);
            kept = park(pool, self);
        }
        if (!kept) {
            return;
        }
        lock.lock();
    }
}

// A new thread of the pool, handed `run` from the start; false when the
// system starts no more threads. Its signals are blocked (all but those a
// fault raises): it outlives the call, and Ctrl-C and the like go to the
// interpreter's threads, not to one that never looks at them.
bool start_worker(Pool& pool, Run& run) {
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
        sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    bool started = true;
    try {
        std::thread(serve, std::ref(pool), &run).detach();
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;
        }
        started = false;  // std::system_error, or no memory for the thread's state
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// Gives `run` up to `wanted` workers, parked ones first, then new
// threads; how many it got (fewer when the system starts no more).
std::size_t hand_out(Pool& pool, Run& run, std::size_t wanted) {
    std::size_t given = 0;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        while (given < wanted && !pool.parked.empty()) {
            Worker* worker = pool.parked.back();
            pool.parked.pop_back();
            {
                std::lock_guard<std::mutex> counting(run.mutex);
                ++run.running;
            }
            worker->run = &run;
            // Under the pool's lock: a worker woken by chance could
            // otherwise fly its share and end, its stack with it, first.
            worker->wake.notify_one();
            ++given;
        }
    }
    for (; given < wanted; ++given) {
        {
            std::lock_guard<std::mutex> counting(run.mutex);
            ++run.running;
        }
        if (!start_worker(pool, run)) {
            std::lock_guard<std::mutex> counting(run.mutex);
            --run.running;
            break;
        }
    }
    return given;
}

// Whatever ends the call - its return, an exception, or the host ending
// this thread with pthread_exit when it asks for the lock back during
// finalization (a forced unwind) - the run is stopped and its workers are
// out of it before its records go. In a child forked while they ran they
// do not exist: the run is then left to the parent's image (waiting would
// wait forever, and a worker may have held the run's lock).
struct Caller {
    std::unique_ptr<Run> run;
    bool forked() const { return run->image != this_image(); }
    ~Caller() {
        if (forked()) {
            static_cast<void>(run.release());
            return;
        }
        run->interrupt.stop.store(true, std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(run->mutex);
        run->finished.wait(lock, [this] { return run->running == 0; });
    }
};

constexpr const char* kForkedDuringTheCall =
    "the process forked while this call's worker threads ran: they exist only in the parent, "
    "so the child cannot finish the call";

// Calls progress(done); false with its exception.
bool report(PyObject* progress, std::size_t done) {
    trelix::PyRef result(PyObject_CallFunction(progress, "n", static_cast<Py_ssize_t>(done)));
    return static_cast<bool>(result);
}

// The Python exception for a native one a worker caught (with the lock).
void raise_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;
        }
        raise_native();
    }
}

}  // namespace

// ---- Interrupt ---------------------------------------------------------------------

bool Interrupt::poll() {
    if (stop.load(std::memory_order_relaxed) ||
        (run_stop != nullptr && run_stop->load(std::memory_order_relaxed))) {
        return true;
    }
    if (mode == Mode::WORKER) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (mode == Mode::HOLDING) {
        if (main_thread && PyErr_CheckSignals() < 0) {
            stop.store(true, std::memory_order_relaxed);
            return true;
        }
        if (now - started >= kReleaseAfter) {
            released = PyEval_SaveThread();
            mode = Mode::RELEASED;
            last_poll = now;
        }
    } else if (main_thread && now - last_poll >= kPollInterval) {
        last_poll = now;
        take_lock();
        const bool raised = PyErr_CheckSignals() < 0;
        released = PyEval_SaveThread();
        mode = Mode::RELEASED;
        if (raised) {
            stop.store(true, std::memory_order_relaxed);
        }
    }
    return stop.load(std::memory_order_relaxed);
}

void Interrupt::take_lock() {
    // HOLDING first: when the host ends this thread here (pthread_exit at
    // finalization), the frames it unwinds must not take the lock again.
    mode = Mode::HOLDING;
    PyThreadState* state = released;
    released = nullptr;
    PyEval_RestoreThread(state);
}

LongWork::LongWork() {
    interrupt.mode = Interrupt::Mode::HOLDING;
    // Asked of the interpreter each time: a child forked from another
    // thread handles its signals in that thread.
    interrupt.main_thread = _PyOS_IsMainThread() != 0;
    interrupt.started = std::chrono::steady_clock::now();
}

LongWork::~LongWork() noexcept(false) {
    if (interrupt.mode == Interrupt::Mode::RELEASED) {
        interrupt.take_lock();
    }
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return count;
        }
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

namespace {

// A size in kB that `format` ("MemAvailable: %llu kB") reads from a line
// of the /proc file `path`, in bytes; -1 when there is none.
double proc_bytes(const char* path, const char* format) {
    double bytes = -1.0;
    if (std::FILE* file = std::fopen(path, "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), file) != nullptr) {
            unsigned long long kib = 0;
            if (std::sscanf(line, format, &kib) == 1) {
                bytes = static_cast<double>(kib) * 1024.0;
                break;
            }
        }
        std::fclose(file);
    }
    return bytes;
}

// The stack a new thread maps (std::thread starts threads with the
// process's default attributes).
double thread_stack_bytes() {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return static_cast<double>(size);
}

// Bytes of memory available now: MemAvailable of /proc/meminfo (free and
// reclaimable), else the free pages; within what is left of the
// address-space limit, where what the process has mapped and the stacks of
// the `threads` it is about to start count too (reserved, not used, they
// take none of the machine's memory).
double available_memory(std::size_t threads) {
    double bytes = proc_bytes("/proc/meminfo", "MemAvailable: %llu kB");
    if (bytes < 0.0) {
        bytes = static_cast<double>(sysconf(_SC_AVPHYS_PAGES)) *
                static_cast<double>(sysconf(_SC_PAGESIZE));
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const double mapped = std::fmax(proc_bytes("/proc/self/status", "VmSize: %llu kB"), 0.0);
        const double left = static_cast<double>(limit.rlim_cur) - mapped -
                            static_cast<double>(threads) * thread_stack_bytes();
        bytes = std::fmin(bytes, std::fmax(left, 0.0));
    }
    return bytes;
}

std::string gigabytes(double bytes) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.3g GB", bytes / 1e9);
    return buffer;
}

}  // namespace

bool fits_in_memory(double bytes, const std::string& what, std::size_t threads) {
    // Reading /proc/meminfo costs several microseconds, a good part of a
    // single trajectory: a small request is simply tried (an allocation
    // that fails still ends in MemoryError).
    if (bytes < kMemoryCheckFrom) {
        return true;
    }
    const double available = available_memory(threads);
    if (bytes <= available) {
        return true;
    }
    PyErr_Format(PyExc_MemoryError, "%s need about %s, more than the %s of memory available",
                 what.c_str(), gigabytes(bytes).c_str(), gigabytes(available).c_str());
    return false;
}

namespace {

// One worker and no progress to report: the caller's thread does the work
// itself, as a single call does (LongWork): no worker to wake.
bool run_here(Run& run) {
    std::exception_ptr failure;
    bool stopped = false;
    {
        LongWork here;
        // Flights look at Ctrl-C every few hundred steps; short ones
        // between items too.
        failure = fly_items(run, here.interrupt, [&here] { return !here.interrupt.poll(); });
        stopped = here.interrupt.stop.load(std::memory_order_relaxed);
    }
    if (failure) {
        raise_failure(failure);
        return false;
    }
    // A stop comes from the signal handlers, whose exception is set.
    return !stopped && PyErr_CheckSignals() >= 0;
}

// The caller's share of a run with no progress to report, flown beside
// its workers without the lock (`state`, released), which it takes back
// now and then to run the signal handlers on the main thread. The thread
// state, released, when its share is done; `stopped` when a signal
// handler's exception ended it, `failure` when an exception escaped
// `work`.
PyThreadState* fly_callers_share(Run& run, PyThreadState* state, bool main_thread, bool& stopped,
                                 std::exception_ptr& failure) {
    Interrupt here;
    here.mode = Interrupt::Mode::RELEASED;
    here.main_thread = main_thread;
    here.released = state;
    here.run_stop = &run.interrupt.stop;
    here.started = here.last_poll = std::chrono::steady_clock::now();
    // A fork in a signal handler leaves the child's caller alone with the
    // items: it stops at once, as the watch does.
    failure = fly_items(run, here, [&] { return !here.poll() && run.image == this_image(); });
    stopped = here.stop.load(std::memory_order_relaxed);
    if (stopped) {
        run.interrupt.stop.store(true, std::memory_order_relaxed);
    }
    return here.released;
}

}  // namespace

bool run_threads(std::size_t count, int threads,
                 const std::function<void(std::size_t, Interrupt&)>& work, PyObject* progress,
                 std::size_t chunk) {
    if (count == 0) {
        return progress == nullptr || report(progress, 0);
    }
    chunk = std::max<std::size_t>(chunk, 1);
    const std::size_t chunks = count / chunk + (count % chunk != 0 ? 1 : 0);
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(threads), chunks);
    auto items = std::make_unique<Run>();
    items->count = count;
    items->chunk = chunk;
    items->work = &work;
    if (wanted == 1 && progress == nullptr) {
        return run_here(*items);
    }
    Pool& pool = pool_of_this_image();
    Caller guard{std::move(items)};
    Run& run = *guard.run;

    // Without progress to report the caller flies too: one of the threads.
    const bool caller_flies = progress == nullptr;
    const bool main_thread = caller_flies && _PyOS_IsMainThread() != 0;
    bool stopped = false;  // a Python exception is set
    std::exception_ptr callers_failure;
    PyThreadState* state = PyEval_SaveThread();
    if (hand_out(pool, run, wanted - (caller_flies ? 1 : 0)) == 0 && !caller_flies) {
        PyEval_RestoreThread(state);
        PyErr_SetString(PyExc_RuntimeError, "could not start a worker thread");
        return false;
    }
    if (caller_flies) {
        state = fly_callers_share(run, state, main_thread, stopped, callers_failure);
    }
    // A fork in a signal handler: the child has no workers to wait for.
    if (guard.forked()) {
        PyEval_RestoreThread(state);
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, kForkedDuringTheCall);
        return false;
    }

    std::unique_lock<std::mutex> lock(run.mutex);
    while (run.running > 0) {
        if (run.finished.wait_for(lock, kWatchInterval, [&] { return run.running == 0; })) {
            break;
        }
        if (stopped) {
            continue;  // waiting for the workers to finish their items
        }
        lock.unlock();
        PyEval_RestoreThread(state);
        if (PyErr_CheckSignals() < 0 ||
            (progress != nullptr && !report(progress, run.done.load()))) {
            stopped = true;
            run.interrupt.stop.store(true, std::memory_order_relaxed);
        }
        // A fork in the progress callable or a signal handler: the child
        // has no workers to wait for.
        if (guard.forked()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, kForkedDuringTheCall);
            return false;
        }
        state = PyEval_SaveThread();
        lock.lock();
    }
    lock.unlock();
    PyEval_RestoreThread(state);

    if (stopped) {
        return false;
    }
    if (!run.failure) {
        run.failure = callers_failure;  // the workers are out: the run is the caller's alone
    }
    if (run.failure) {
        raise_failure(run.failure);
        return false;
    }
    // A Ctrl-C that came while the last items ran still ends the run.
    if (PyErr_CheckSignals() < 0) {
        return false;
    }
    return progress == nullptr || report(progress, run.done.load());
}

}  // namespace engine
