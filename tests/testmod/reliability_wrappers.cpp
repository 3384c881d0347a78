// Wrappers for the reliability tests: repeated calls for leak checks, a
// contract-checking single call for hostile input, and native threads that
// share one record for the concurrency tests.
//
// Every C-API function is called through testmod::api, as an engine would.
#include "testmod.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi_call.h"
#include "pyref.h"
#include "unwind.h"

namespace {

using trelix::PyRef;
using Key = trelix::TRELIX_BaseTrajData_InterpKey;

// ---- One call of any of the twelve functions ----------------------------------

using testmod::Call;
using testmod::Outcome;
using testmod::invoke;
using testmod::is_failure_value;
using testmod::outcome;
using testmod::prepare_for;
using testmod::same_bits;

// Whether a result is the function's failure value; an object result is
// released. Leaves the function's exception (if any) pending.
bool raw_failure(PyObject* r) {
    const bool failed = r == nullptr;
    Py_XDECREF(r);
    return failed;
}
bool raw_failure(Key key) { return key == Key::TIME && PyErr_Occurred(); }
template <typename Record>
bool raw_failure(const Record& r) {
    return is_failure_value(r);
}

template <typename R, typename... A>
constexpr bool returns_object(R (*)(A...)) {
    return std::is_same_v<R, PyObject*>;
}

// One row per function of the table, from the header's list.
struct Row {
    const char* key;
    bool object_result;
    bool (*prepare)(PyObject* arg, PyObject* opt, Call& call);
    // Calls once and builds no Python object: used in tight loops.
    bool (*call_raw)(Call& call);
    // Calls once and builds the view of the result.
    Outcome (*call)(Call& call);
};

const Row kRows[] = {
#define TESTMOD_ROW(name, type, result, params, signature)                         \
    {#name, returns_object(static_cast<trelix::type>(nullptr)),                                      \
     [](PyObject* arg, PyObject* opt, Call& call) {                                 \
         return prepare_for(static_cast<trelix::type>(nullptr), arg, opt, call);    \
     },                                                                             \
     [](Call& call) { return raw_failure(invoke(testmod::api.name, call)); },       \
     [](Call& call) { return outcome(invoke(testmod::api.name, call)); }},
    TRELIX_CAPI_FUNCTIONS(TESTMOD_ROW)
#undef TESTMOD_ROW
};

bool prepare(PyObject* name, PyObject* arg, PyObject* opt, Call& call) {
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) {
        return false;
    }
    for (const Row& row : kRows) {
        if (std::strcmp(row.key, text) == 0) {
            call.row = static_cast<int>(&row - kRows);
            return row.prepare(arg, opt, call);
        }
    }
    PyErr_Format(PyExc_ValueError, "unknown C-API function %s", text);
    return false;
}

// (view, exception or None, is_failure_value) of one call.
PyObject* outcome_of(Call& call) {
    Outcome out = kRows[call.row].call(call);
    if (out.view_failed) {
        return nullptr;  // the view's own error; the call's exception is dropped
    }
    return Py_BuildValue("(OOO)", out.view ? out.view.get() : Py_None,
                         out.raised ? out.raised.get() : Py_None,
                         out.failure_value ? Py_True : Py_False);
}

// rel_call(fname, arg, opt=None) -> (view, exception or None, is_failure_value)
PyObject* rel_call(PyObject*, PyObject* args) {
    PyObject* name = nullptr;
    PyObject* arg = nullptr;
    PyObject* opt = nullptr;
    if (!PyArg_ParseTuple(args, "UO|O", &name, &arg, &opt)) {
        return nullptr;
    }
    Call call;
    if (!prepare(name, arg, opt, call)) {
        return nullptr;
    }
    return outcome_of(call);
}

// rel_call_last_ref(fname, holder) -> as rel_call, with holder[0] passed as
// a borrowed reference that the list alone owns (as an engine may pass an
// item it did not take a reference to): a getter that empties the list
// drops the argument's last reference in the middle of the call.
PyObject* rel_call_last_ref(PyObject*, PyObject* args) {
    PyObject* name = nullptr;
    PyObject* holder = nullptr;
    if (!PyArg_ParseTuple(args, "UO!", &name, &PyList_Type, &holder)) {
        return nullptr;
    }
    if (PyList_GET_SIZE(holder) != 1) {
        PyErr_SetString(PyExc_ValueError, "holder must be a list of one item");
        return nullptr;
    }
    Call call;
    if (!prepare(name, PyList_GET_ITEM(holder, 0), nullptr, call)) {
        return nullptr;
    }
    return outcome_of(call);
}

// rel_repeat(fname, arg, n, opt=None) -> (failures, contract_violations)
//
// Calls the function n times and clears its exception after each call. A
// violation is a failure value with no exception, or an exception with a
// result other than the failure value (for the record functions the first
// cannot be told from a legitimately zero result, so only the second is
// counted there).
PyObject* rel_repeat(PyObject*, PyObject* args) {
    PyObject* name = nullptr;
    PyObject* arg = nullptr;
    Py_ssize_t n = 0;
    PyObject* opt = nullptr;
    if (!PyArg_ParseTuple(args, "UOn|O", &name, &arg, &n, &opt)) {
        return nullptr;
    }
    Call call;
    if (!prepare(name, arg, opt, call)) {
        return nullptr;
    }
    const Row& row = kRows[call.row];
    Py_ssize_t failures = 0;
    Py_ssize_t violations = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const bool failure_value = row.call_raw(call);
        const bool pending = PyErr_Occurred() != nullptr;
        if (pending) {
            ++failures;
            if (!failure_value) {
                ++violations;
            }
            PyErr_Clear();
        } else if (failure_value && row.object_result) {
            ++violations;
        }
    }
    return Py_BuildValue("(nn)", failures, violations);
}

// Bytes of the C heap in use (glibc): native allocations that a leak test
// cannot see through sys.getallocatedblocks().
PyObject* rel_malloc_in_use(PyObject*, PyObject*) {
    const struct mallinfo2 info = mallinfo2();
    return PyLong_FromSize_t(info.uordblks + info.hblkhd);
}

// ---- Native threads on one shared record ------------------------------------------

bool read_doubles(PyObject* obj, std::vector<double>& out) {
    return testmod::list_to_mach_list(obj, out);
}

struct CoreInputs {
    std::vector<double> machs;
    std::vector<double> times;
    std::vector<double> altitudes;
    std::vector<trelix::TRELIX_V3dT> velocities;
};

// The read-only operations an engine calls per step, on a const record.
// Throws what drag_by_mach throws.
std::vector<double> evaluate(const trelix::TRELIX_ShotProps& props, const CoreInputs& in) {
    std::vector<double> out;
    out.reserve(in.machs.size() + in.times.size() + 2 * in.altitudes.size() +
                3 * in.velocities.size());
    for (double m : in.machs) {
        out.push_back(props.drag_by_mach(m));
    }
    for (double t : in.times) {
        out.push_back(props.spin_drift(t));
    }
    for (double alt : in.altitudes) {
        double density = 0.0;
        double mach = 0.0;
        props.atmo.update_density_factor_and_mach_for_altitude(alt, density, mach);
        out.push_back(density);
        out.push_back(mach);
    }
    for (const auto& v : in.velocities) {
        trelix::TRELIX_V3dT a{0.0, 0.0, 0.0};
        props.coriolis.coriolis_acceleration_local(v, a);
        out.push_back(a.x);
        out.push_back(a.y);
        out.push_back(a.z);
    }
    return out;
}

// Spins until every thread has arrived, so that the first calls overlap.
class StartLine {
public:
    explicit StartLine(int parties) : waiting_(parties) {}
    void arrive_and_wait() {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0) {
            std::this_thread::yield();
        }
    }

private:
    std::atomic<int> waiting_;
};

// rel_core_threads(shot, machs, times, altitudes, velocities, nthreads, reps)
//   -> (reference results, mismatches, comparisons)
//
// Builds one record with the shot properties reader, evaluates the core
// operations once on this thread, then lets nthreads native threads (the
// interpreter lock released) evaluate them reps times each on the same
// record and compare every result bit for bit with the reference.
PyObject* rel_core_threads(PyObject*, PyObject* args) {
    PyObject* shot = nullptr;
    PyObject* machs = nullptr;
    PyObject* times = nullptr;
    PyObject* altitudes = nullptr;
    PyObject* velocities = nullptr;
    int nthreads = 0;
    int reps = 0;
    if (!PyArg_ParseTuple(args, "OOOOOii", &shot, &machs, &times, &altitudes, &velocities,
                          &nthreads, &reps)) {
        return nullptr;
    }
    CoreInputs in;
    if (!read_doubles(machs, in.machs) || !read_doubles(times, in.times) ||
        !read_doubles(altitudes, in.altitudes)) {
        return nullptr;
    }
    {
        PyRef seq(PySequence_Fast(velocities, "velocities must be a sequence"));
        if (!seq) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            trelix::TRELIX_V3dT v{0.0, 0.0, 0.0};
            if (!testmod::tuple_to_v3d(PySequence_Fast_GET_ITEM(seq.get(), i), v)) {
                return nullptr;
            }
            in.velocities.push_back(v);
        }
    }
    const trelix::TRELIX_ShotProps props = testmod::api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    std::vector<double> reference;
    try {
        reference = evaluate(props, in);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }

    std::atomic<long> mismatches{0};
    std::atomic<long> comparisons{0};
    std::atomic<long> errors{0};
    Py_BEGIN_ALLOW_THREADS
    StartLine start(nthreads);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(nthreads));
    for (int t = 0; t < nthreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            try {
                for (int r = 0; r < reps; ++r) {
                    const std::vector<double> got = evaluate(props, in);
                    long bad = 0;
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        bad += same_bits(got[i], reference[i]) ? 0 : 1;
                    }
                    mismatches += bad;
                    comparisons += static_cast<long>(got.size());
                }
            } catch (...) {
                if (trelix::caught_forced_unwind()) {
                    throw;  // the thread is being ended: let it unwind
                }
                ++errors;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    Py_END_ALLOW_THREADS
    if (errors.load() != 0) {
        PyErr_Format(PyExc_RuntimeError, "%ld threads failed", errors.load());
        return nullptr;
    }
    PyRef ref_list(PyList_New(static_cast<Py_ssize_t>(reference.size())));
    if (!ref_list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < reference.size(); ++i) {
        PyObject* x = PyFloat_FromDouble(reference[i]);
        if (x == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(ref_list.get(), static_cast<Py_ssize_t>(i), x);
    }
    return Py_BuildValue("(Oll)", ref_list.get(), mismatches.load(), comparisons.load());
}

// rel_log_race(nthreads) -> None
//
// nthreads native threads line up and then each make the core's first log
// calls at the same moment: one ERROR (a zero distance in
// TRELIX_getCorrection) and one WARNING (a density request above the
// troposphere). Which of the lines appear on stderr shows the minimum level
// each thread saw.
PyObject* rel_log_race(PyObject*, PyObject* args) {
    int nthreads = 0;
    if (!PyArg_ParseTuple(args, "i", &nthreads)) {
        return nullptr;
    }
    const trelix::TRELIX_Atmosphere atmo(15.0, 0.0, 1013.25, 1116.45, 1.0, -90.0);
    std::atomic<int> wrong{0};
    Py_BEGIN_ALLOW_THREADS
    StartLine start(nthreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (trelix::TRELIX_getCorrection(0.0, 1.0) != 0.0) {
                ++wrong;
            }
            double density = 0.0;
            double mach = 0.0;
            atmo.update_density_factor_and_mach_for_altitude(40000.0, density, mach);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    Py_END_ALLOW_THREADS
    if (wrong.load() != 0) {
        PyErr_SetString(PyExc_AssertionError, "TRELIX_getCorrection(0, 1) was not 0.0");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Present only when LeakSanitizer is linked in (the sanitizer build).
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
extern "C" void __lsan_register_root_region(const void* p, std::size_t size)
    __attribute__((weak));
extern "C" void __lsan_unregister_root_region(const void* p, std::size_t size)
    __attribute__((weak));

// rel_lsan_check() -> True if leaks were reported, False if none, None
// without LeakSanitizer. The report itself goes to the sanitizer's log.
//
// The interpreter keeps the frames of running functions in stack chunks
// that it maps itself, outside the heap that LeakSanitizer scans; a frame
// object that only such a frame points to (one made for a traceback or by
// sys._getframe) would be reported as leaked. The chunks of every thread
// are scanned as roots for the duration of the check.
PyObject* rel_lsan_check(PyObject*, PyObject*) {
    if (__lsan_do_recoverable_leak_check == nullptr) {
        Py_RETURN_NONE;
    }
    std::vector<std::pair<const void*, std::size_t>> chunks;
    for (PyThreadState* ts = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
         ts != nullptr; ts = PyThreadState_Next(ts)) {
        for (const _PyStackChunk* c = ts->datastack_chunk; c != nullptr; c = c->previous) {
            chunks.emplace_back(c, c->size);
        }
    }
    const bool roots = __lsan_register_root_region != nullptr &&
                       __lsan_unregister_root_region != nullptr;
    if (roots) {
        for (const auto& c : chunks) {
            __lsan_register_root_region(c.first, c.second);
        }
    }
    const int leaked = __lsan_do_recoverable_leak_check();
    if (roots) {
        for (const auto& c : chunks) {
            __lsan_unregister_root_region(c.first, c.second);
        }
    }
    return PyBool_FromLong(leaked != 0);
}

static testmod::Register reg{{
    {"rel_call", rel_call, METH_VARARGS,
     "rel_call(fname, arg, opt=None) -> (result view, exception or None, is_failure_value)."},
    {"rel_call_last_ref", rel_call_last_ref, METH_VARARGS,
     "rel_call_last_ref(fname, [arg]) -> as rel_call, the list owning arg alone."},
    {"rel_repeat", rel_repeat, METH_VARARGS,
     "rel_repeat(fname, arg, n, opt=None) -> (failures, contract_violations)."},
    {"rel_malloc_in_use", rel_malloc_in_use, METH_NOARGS,
     "Bytes of the C heap in use (mallinfo2)."},
    {"rel_core_threads", rel_core_threads, METH_VARARGS,
     "rel_core_threads(shot, machs, times, altitudes, velocities, nthreads, reps) -> "
     "(reference, mismatches, comparisons)."},
    {"rel_log_race", rel_log_race, METH_VARARGS,
     "rel_log_race(nthreads): simultaneous first log calls from native threads."},
    {"rel_lsan_check", rel_lsan_check, METH_NOARGS,
     "Runs LeakSanitizer now: True if it reported leaks, None without it."},
}};

}  // namespace
