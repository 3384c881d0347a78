// The lock, Ctrl-C, the threads of a batch call, cores and memory (threads.h).
#include "threads.h"

#include <pthread.h>
#include <sched.h>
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
#include <system_error>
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
    int running = 0;
    std::exception_ptr failure;
    pid_t pid = getpid();  // a forked child has none of these workers
};

// Counts a worker out however it ends.
struct Leaving {
    Run& run;
    ~Leaving() {
        std::lock_guard<std::mutex> lock(run.mutex);
        --run.running;
        run.finished.notify_all();
    }
};

void worker(Run& run) {
    const Leaving leaving{run};
    while (!run.interrupt.stop.load(std::memory_order_relaxed)) {
        const std::size_t i = run.next.fetch_add(run.chunk, std::memory_order_relaxed);
        if (i >= run.count) {
            break;
        }
        try {
            (*run.work)(i, run.interrupt);
        } catch (...) {
            if (trelix::caught_forced_unwind()) {
                throw;
            }
            std::lock_guard<std::mutex> lock(run.mutex);
            if (!run.failure) {
                run.failure = std::current_exception();
            }
            run.interrupt.stop.store(true, std::memory_order_relaxed);
        }
        run.done.fetch_add(std::min(run.chunk, run.count - i), std::memory_order_relaxed);
    }
}

// Whatever ends the call - its return, an exception, or the host ending
// this thread with pthread_exit when it asks for the lock back during
// finalization (a forced unwind) - the workers are stopped and joined
// before the records they use go. In a child forked while they ran they do
// not exist: the records and threads are then left to the parent's image
// (joining would wait forever, and a worker may have held the run's lock).
struct Workers {
    std::unique_ptr<Run> run;
    std::vector<std::thread> threads;
    bool forked() const { return getpid() != run->pid; }
    ~Workers() {
        if (forked()) {
            static_cast<void>(run.release());
            new std::vector<std::thread>(std::move(threads));  // never joined or destroyed
            return;
        }
        run->interrupt.stop.store(true, std::memory_order_relaxed);
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
};

// Calls progress(done); false with its exception.
bool report(PyObject* progress, std::size_t done) {
    trelix::PyRef result(PyObject_CallFunction(progress, "n", static_cast<Py_ssize_t>(done)));
    return static_cast<bool>(result);
}

}  // namespace

// ---- Interrupt ---------------------------------------------------------------------

bool Interrupt::poll() {
    if (stop.load(std::memory_order_relaxed)) {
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
// itself, as a single call does (LongWork), which saves starting and
// joining a thread - most of the fixed cost of a small batch.
bool run_here(std::size_t count, std::size_t chunk,
              const std::function<void(std::size_t, Interrupt&)>& work) {
    std::exception_ptr failure;
    bool stopped = false;
    {
        LongWork here;
        for (std::size_t i = 0; i < count; i += chunk) {
            try {
                work(i, here.interrupt);
            } catch (...) {
                if (trelix::caught_forced_unwind()) {
                    throw;  // LongWork lets it pass
                }
                failure = std::current_exception();
                break;
            }
            // Flights look at Ctrl-C every few hundred steps; short ones
            // between items too.
            if (here.interrupt.poll()) {
                break;
            }
        }
        stopped = here.interrupt.stop.load(std::memory_order_relaxed);
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            if (trelix::caught_forced_unwind()) {
                throw;
            }
            raise_native();
        }
        return false;
    }
    // A stop comes from the signal handlers, whose exception is set.
    return !stopped && PyErr_CheckSignals() >= 0;
}

}  // namespace

bool run_threads(std::size_t count, int threads,
                  const std::function<void(std::size_t, Interrupt&)>& work, PyObject* progress,
                  std::size_t chunk) {
    if (count == 0) {
        return progress == nullptr || report(progress, 0);
    }
    Workers guard{std::make_unique<Run>(), {}};
    Run& run = *guard.run;
    run.count = count;
    run.chunk = std::max<std::size_t>(chunk, 1);
    run.work = &work;
    const std::size_t chunks = count / run.chunk + (count % run.chunk != 0 ? 1 : 0);
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(threads), chunks);
    if (wanted == 1 && progress == nullptr) {
        return run_here(count, run.chunk, work);
    }

    bool stopped = false;  // a Python exception is set
    std::vector<std::thread>& workers = guard.threads;
    workers.reserve(wanted);
    PyThreadState* state = PyEval_SaveThread();
    for (std::size_t t = 0; t < wanted; ++t) {
        try {
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                ++run.running;
            }
            workers.emplace_back(worker, std::ref(run));
        } catch (const std::system_error&) {
            // Fewer threads than asked: those that started do the work.
            std::lock_guard<std::mutex> lock(run.mutex);
            --run.running;
            break;
        }
    }
    if (workers.empty()) {
        PyEval_RestoreThread(state);
        PyErr_SetString(PyExc_RuntimeError, "could not start a worker thread");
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
            PyErr_SetString(PyExc_RuntimeError,
                            "the process forked while this call's worker threads ran: they "
                            "exist only in the parent, so the child cannot finish the call");
            return false;
        }
        state = PyEval_SaveThread();
        lock.lock();
    }
    lock.unlock();
    for (std::thread& thread : workers) {
        thread.join();
    }
    PyEval_RestoreThread(state);

    if (stopped) {
        return false;
    }
    if (run.failure) {
        try {
            std::rethrow_exception(run.failure);
        } catch (...) {
            if (trelix::caught_forced_unwind()) {
                throw;
            }
            raise_native();
        }
        return false;
    }
    // A Ctrl-C that came while the last items ran still ends the run.
    if (PyErr_CheckSignals() < 0) {
        return false;
    }
    return progress == nullptr || report(progress, run.done.load());
}

}  // namespace engine
