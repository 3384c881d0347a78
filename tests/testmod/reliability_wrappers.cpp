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

#include "pyref.h"

namespace {

using trelix::PyRef;
using Key = trelix::TRELIX_BaseTrajData_InterpKey;

// ---- Failure values ---------------------------------------------------------

// +0.0 exactly: a failure record is all zero bytes, not merely equal to zero.
bool zero_bits(double x) {
    const double zero = 0.0;
    return std::memcmp(&x, &zero, sizeof x) == 0;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool is_failure_value(const trelix::TRELIX_Config& c) {
    return zero_bits(c.cStepMultiplier) && zero_bits(c.cZeroFindingAccuracy) &&
           zero_bits(c.cMinimumVelocity) && zero_bits(c.cMaximumDrop) &&
           c.cMaxIterations == 0 && zero_bits(c.cGravityConstant) &&
           zero_bits(c.cMinimumAltitude);
}

bool is_failure_value(const trelix::TRELIX_Atmosphere& a) {
    return zero_bits(a._t0) && zero_bits(a._a0) && zero_bits(a._p0) &&
           zero_bits(a._mach) && zero_bits(a.density_ratio) && zero_bits(a.cLowestTempC);
}

bool is_failure_value(const trelix::TRELIX_Coriolis& c) {
    return zero_bits(c.sin_lat) && zero_bits(c.cos_lat) && zero_bits(c.sin_az) &&
           zero_bits(c.cos_az) && zero_bits(c.range_east) && zero_bits(c.range_north) &&
           zero_bits(c.cross_east) && zero_bits(c.cross_north) && c.flat_fire_only == 0 &&
           zero_bits(c.muzzle_velocity_fps);
}

bool is_failure_value(const trelix::TRELIX_WindSock& w) {
    const trelix::TRELIX_WindSock fresh;
    return w.winds.empty() && w.current == fresh.current &&
           same_bits(w.next_range, fresh.next_range) &&
           same_bits(w.last_vector_cache.x, fresh.last_vector_cache.x) &&
           same_bits(w.last_vector_cache.y, fresh.last_vector_cache.y) &&
           same_bits(w.last_vector_cache.z, fresh.last_vector_cache.z);
}

bool is_failure_value(const trelix::TRELIX_ShotProps& s) {
    const double numbers[] = {
        s.bc, s.look_angle, s.twist, s.length, s.diameter,
        s.weight, s.barrel_elevation, s.barrel_azimuth, s.sight_height, s.cant_cosine,
        s.cant_sine, s.altitude, s.engine_param, s.muzzle_velocity, s.stability_coefficient,
    };
    for (double x : numbers) {
        if (!zero_bits(x)) {
            return false;
        }
    }
    return s.curve.empty() && s.mach_list.empty() && is_failure_value(s.atmo) &&
           is_failure_value(s.coriolis) && is_failure_value(s.wind_sock) &&
           s.traj_flags == trelix::TRELIX_TRAJ_FLAG_NONE;
}

bool is_failure_value(const trelix::TRELIX_Curve& c) { return c.empty(); }
bool is_failure_value(const trelix::TRELIX_MachList& m) { return m.empty(); }

PyObject* to_view(const trelix::TRELIX_Atmosphere& x) { return testmod::atmosphere_to_dict(x); }
PyObject* to_view(const trelix::TRELIX_Config& x) { return testmod::config_to_dict(x); }
PyObject* to_view(const trelix::TRELIX_Coriolis& x) { return testmod::coriolis_to_dict(x); }
PyObject* to_view(const trelix::TRELIX_Curve& x) { return testmod::curve_to_list(x); }
PyObject* to_view(const trelix::TRELIX_MachList& x) { return testmod::mach_list_to_list(x); }
PyObject* to_view(const trelix::TRELIX_ShotProps& x) { return testmod::shot_props_to_dict(x); }
PyObject* to_view(const trelix::TRELIX_WindSock& x) { return testmod::wind_sock_to_dict(x); }

// ---- One call of any of the twelve functions ----------------------------------

// The argument of one function, converted once so that a loop of calls
// measures only the function itself.
struct Call {
    int row = 0;
    PyObject* obj = nullptr;  // borrowed
    int key = 0;
    double value = 0.0;
    trelix::TRELIX_V3dT v{0.0, 0.0, 0.0};
    bool has_opt = false;
    trelix::TRELIX_ShotProps_OptArgs opt{0, 0.0};
};

// Each parameter type of the table takes its argument from `arg` (or, for
// the optional-arguments record, from `opt`: None or (count, engine_param)).
bool parse(Key*, PyObject* arg, PyObject*, Call& call) {
    // Any 32-bit value may reach the function, so pass it unchecked.
    const long key = PyLong_AsLong(arg);
    if (key == -1 && PyErr_Occurred()) {
        return false;
    }
    if (key < INT32_MIN || key > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "key out of 32-bit range");
        return false;
    }
    call.key = static_cast<int>(key);
    return true;
}
bool parse(const trelix::TRELIX_V3dT**, PyObject* arg, PyObject*, Call& call) {
    return testmod::tuple_to_v3d(arg, call.v);
}
bool parse(double*, PyObject* arg, PyObject*, Call& call) {
    call.value = PyFloat_AsDouble(arg);
    return !(call.value == -1.0 && PyErr_Occurred());
}
bool parse(PyObject**, PyObject*, PyObject*, Call&) { return true; }
bool parse(trelix::TRELIX_ShotProps_OptArgs**, PyObject*, PyObject* opt, Call& call) {
    if (opt != nullptr && opt != Py_None) {
        if (!PyArg_ParseTuple(opt, "id", &call.opt.count, &call.opt.engine_param)) {
            return false;
        }
        call.has_opt = true;
    }
    return true;
}

Key argument(Key*, Call& call) { return static_cast<Key>(call.key); }
const trelix::TRELIX_V3dT* argument(const trelix::TRELIX_V3dT**, Call& call) { return &call.v; }
double argument(double*, Call& call) { return call.value; }
PyObject* argument(PyObject**, Call& call) { return call.obj; }
trelix::TRELIX_ShotProps_OptArgs* argument(trelix::TRELIX_ShotProps_OptArgs**, Call& call) {
    return call.has_opt ? &call.opt : nullptr;
}

template <typename R, typename... A>
bool prepare_for(R (*)(A...), PyObject* arg, PyObject* opt, Call& call) {
    call.obj = arg;
    return (parse(static_cast<A*>(nullptr), arg, opt, call) && ...);
}

template <typename R, typename... A>
R invoke(R (*function)(A...), Call& call) {
    return function(argument(static_cast<A*>(nullptr), call)...);
}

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

// What one call returned: a Python view of the result (null if the result
// was a null object), and whether it is the function's failure value.
struct Outcome {
    PyRef view;
    bool failure_value = false;
    bool view_failed = false;  // building the view itself failed
};

// The function's exception is fetched before any view is built and handed
// back in `raised`.
Outcome outcome(PyObject* r, PyRef& raised) {
    raised = PyRef(PyErr_GetRaisedException());
    Outcome out;
    out.view = PyRef(r);
    out.failure_value = r == nullptr;
    return out;
}
Outcome outcome(Key key, PyRef& raised) {
    raised = PyRef(PyErr_GetRaisedException());
    Outcome out;
    out.failure_value = key == Key::TIME;
    out.view = PyRef(PyLong_FromLong(static_cast<long>(key)));
    out.view_failed = !out.view;
    return out;
}
template <typename Record>
Outcome outcome(const Record& r, PyRef& raised) {
    raised = PyRef(PyErr_GetRaisedException());
    Outcome out;
    out.failure_value = is_failure_value(r);
    out.view = PyRef(to_view(r));
    out.view_failed = !out.view;
    return out;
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
    Outcome (*call)(Call& call, PyRef& raised);
};

const Row kRows[] = {
#define TESTMOD_ROW(name, type, result, params, signature)                         \
    {#name, returns_object(static_cast<trelix::type>(nullptr)),                                      \
     [](PyObject* arg, PyObject* opt, Call& call) {                                 \
         return prepare_for(static_cast<trelix::type>(nullptr), arg, opt, call);    \
     },                                                                             \
     [](Call& call) { return raw_failure(invoke(testmod::api.name, call)); },       \
     [](Call& call, PyRef& raised) { return outcome(invoke(testmod::api.name, call), raised); }},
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
    PyRef raised;
    Outcome out = kRows[call.row].call(call, raised);
    if (out.view_failed) {
        return nullptr;  // the view's own error; the call's exception is dropped
    }
    return Py_BuildValue("(OOO)", out.view ? out.view.get() : Py_None,
                         raised ? raised.get() : Py_None,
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
