// A pool of native threads for the engine's batch calls.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <string>

#include "flight.h"

namespace engine {

// Cores this process may run on (its CPU affinity), at least 1.
int usable_cores();

// Reads a `threads` argument: None (or null) is every usable core,
// otherwise an int from 1 to kMaxThreads. False with a Python exception.
constexpr int kMaxThreads = 1024;
bool read_threads(PyObject* threads_obj, int& threads);
// Reads a `progress` argument: None (or null) is none, else a callable.
// False with TypeError.
bool read_progress(PyObject* progress_obj, PyObject*& progress);

// False with MemoryError naming `what` when `bytes` exceed the memory the
// machine has available now: a call that would fill it is refused before
// it starts, rather than ended by the system halfway.
// Requests below kMemoryCheckFrom bytes pass without a look.
constexpr double kMemoryCheckFrom = 64.0 * 1024 * 1024;
bool fits_in_memory(double bytes, const std::string& what);

// Calls work(i, interrupt) once for every i in [0, count) on up to
// `threads` native threads that never hold the interpreter lock; `work`
// must not touch Python objects. Meanwhile the calling thread waits
// without the lock, and every few tens of milliseconds takes it back to
// run the signal handlers and to call progress(done) when `progress` is
// not null. Called and returns with the lock held. False with a Python
// exception when Ctrl-C, the progress callable, a thread that could not
// start or an exception escaping `work` ended the run; the items that did
// not run are then left as they were.
bool run_parallel(std::size_t count, int threads,
                  const std::function<void(std::size_t, Interrupt&)>& work, PyObject* progress);

}  // namespace engine
