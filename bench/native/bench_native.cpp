// _trelix_bench: timing loops for the benchmarks.
//
// Every measurement here is one block of work timed with steady_clock and
// returned in nanoseconds; the Python driver interleaves the blocks of the
// two sides of a comparison and only ever reports their ratio. The library
// side calls bind the way an engine does: readers through the C-API table,
// the core's methods across the shared-object boundary. The other side is
// the same work written plainly (plain.h), free to be inlined.
//
// Results of both sides are accumulated and stored into a volatile sink so
// that neither loop can be dropped.
#include <Python.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capi.h"
#include "lanes.h"
#include "log.h"
#include "plain.h"
#include "pyref.h"

namespace {

using bench_plain::plain_coriolis;
using bench_plain::plain_density_and_mach;
using bench_plain::plain_drag;
using bench_plain::plain_update_cache;
using bench_plain::plain_vector_for_range;
using bench_plain::PlainSock;

using trelix::PyRef;
using trelix::TRELIX_Atmosphere;
using trelix::TRELIX_Coriolis;
using trelix::TRELIX_CurvePoint;
using trelix::TRELIX_ShotProps;
using trelix::TRELIX_V3dT;
using trelix::TRELIX_Wind;
using trelix::TRELIX_WindSock;

// Filled once by trelix_import_capi in the module init, before any method of this module can be
// called. The setup and timing functions read it without checking it again.
trelix::TRELIX_CApi api;
// Being volatile, every read and write of it must really happen, so the sum passed to consume has
// to be computed.
volatile double g_sink = 0.0;

using Clock = std::chrono::steady_clock;

// The clock is read when this is called, so callers call it straight after the loop, before they
// store the sum or build the Python result.
long long elapsed_ns(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
        .count();
}

// Adding to the old value, not just overwriting it, makes the stored number depend on every block
// measured so far. It is called after elapsed_ns, so its cost stays out of the measurement.
void consume(double value) { g_sink = g_sink + value; }

// Returns false with a Python error set. In that case out may already be resized and partly
// filled, so callers must drop it.
bool read_doubles(PyObject* obj, std::vector<double>& out) {
    // PySequence_Fast hands back a list or tuple as it is and turns any other iterable into a new
    // list. The text becomes the TypeError message when obj cannot be iterated. The new reference
    // is held by seq for the whole loop.
    PyRef seq(PySequence_Fast(obj, "expected a sequence of numbers"));
    if (!seq) {
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
        // PyFloat_AsDouble reports failure by returning -1.0, which is also a valid number. Only
        // together with a pending error does it mean failure; an input of -1.0 is kept and the
        // loop goes on.
        if (out[i] == -1.0 && PyErr_Occurred()) {
            return false;
        }
    }
    return true;
}

// Rows of `arity` numbers, flattened.
bool read_rows(PyObject* obj, std::size_t arity, std::vector<double>& out) {
    // Holds the outer sequence while its rows are read. Items taken from it are borrowed, so seq
    // must live until the last row is done.
    PyRef seq(PySequence_Fast(obj, "expected a sequence of rows"));
    if (!seq) {
        return false;
    }
    out.clear();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::vector<double> row;
        if (!read_doubles(PySequence_Fast_GET_ITEM(seq.get(), i), row)) {
            return false;
        }
        // Checking every row here is what lets the callers cut the flat vector into groups of
        // arity by index alone: its size is then an exact multiple. Two good rows followed by a
        // short one fail as a whole, not with a shifted third row.
        if (row.size() != arity) {
            PyErr_Format(PyExc_ValueError, "expected %zu numbers per row", arity);
            return false;
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return true;
}

// PyCapsule_GetPointer compares the stored name with the one given and sets an error on a mismatch
// or when the object is no capsule. This makes the static_cast valid: a "bench.wind" capsule
// passed to a drag function yields null, not a WindCtx read as a DragCtx.
template <typename T>
T* context(PyObject* capsule, const char* name) {
    return static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

// Takes over ctx in both outcomes: the capsule deletes it when it is collected, and if no capsule
// could be made it is deleted here. Callers must not touch ctx afterwards. The capsule stores the
// name pointer, not a copy, so name must outlive it; the constants used here are string literals.
template <typename T>
PyObject* wrap(T* ctx, const char* name) {
    // The lambda captures nothing, so it converts to the plain function pointer a capsule needs,
    // while T is still fixed at compile time. The right destructor runs and frees the vectors in
    // the context too.
    PyObject* capsule = PyCapsule_New(ctx, name, [](PyObject* self) {
        delete static_cast<T*>(PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
    });
    if (capsule == nullptr) {
        delete ctx;
    }
    return capsule;
}

// Call this only inside a catch block: the bare throw raises the exception being handled again so
// that it can be sorted by type here, and without one it would end the process. It returns null,
// so a caller can return its result directly after the Python error is set.
PyObject* native_error() {
    try {
        throw;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        // Reached for thrown objects not derived from std::exception, which carry no message to
        // pass on.
        PyErr_SetString(PyExc_RuntimeError, "unknown native exception");
    }
    return nullptr;
}

// ---- drag_by_mach ----------------------------------------------------------------

struct DragCtx {
    // Both sides of the comparison read this one record, so they work on the same curve, Mach list
    // and bc.
    TRELIX_ShotProps props;
    // Mach numbers to look up, in the order given. The order matters to the cursor functions,
    // which carry a position from one input to the next.
    std::vector<double> inputs;
};
// Names the capsule both when drag_setup wraps it and when the other drag functions open it, so
// the two uses have to stay the same string.
const char* const kDrag = "bench.drag";

// drag_setup(points, machs, bc): the curve and Mach list from the readers.
PyObject* drag_setup(PyObject*, PyObject* args) {
    PyObject* points;
    PyObject* machs;
    double bc;
    // The objects that "O" yields are borrowed from the argument tuple, so they are not released
    // here.
    if (!PyArg_ParseTuple(args, "OOd", &points, &machs, &bc)) {
        return nullptr;
    }
    std::vector<double> inputs;
    if (!read_doubles(machs, inputs)) {
        return nullptr;
    }
    trelix::TRELIX_Curve curve = api.TRELIX_Curve_from_pylist(points);
    // The reader returns its record by value and has no null to signal failure with, so the error
    // indicator is the test. It is checked before the next reader runs, so that a second call does
    // not start with an error pending.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    // Built from the same points as the curve, so that the two tables belong together in the
    // lookup.
    trelix::TRELIX_MachList mach_list = api.TRELIX_MachList_from_pylist(points);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    // An allocation failure would throw, and a C++ exception must not leave through the
    // interpreter's C frames. native_error turns it into a Python error.
    try {
        // The plain side is handed just bc, the curve and the Mach list from this record. The
        // other numbers are fixed constants and the atmosphere, Coriolis and wind parts are
        // default values. The curve, the list and the inputs are moved, so the locals are used up
        // here.
        auto* ctx = new DragCtx{
            TRELIX_ShotProps(bc, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0,
                             std::move(curve), std::move(mach_list),
                             TRELIX_Atmosphere{}, TRELIX_Coriolis{},
                             TRELIX_WindSock{}, trelix::TRELIX_TRAJ_FLAG_NONE),
            std::move(inputs)};
        return wrap(ctx, kDrag);
    } catch (...) {
        return native_error();
    }
}

// drag_time(ctx, plain, reps) -> ns for reps passes over the inputs.
PyObject* drag_time(PyObject*, PyObject* args) {
    PyObject* capsule;
    int plain;
    long reps;
    // "p" accepts any Python object and stores its truth value as 0 or 1 in an int; "l" fills a
    // long. The C types of the variables must match these letters.
    if (!PyArg_ParseTuple(args, "Opl", &capsule, &plain, &reps)) {
        return nullptr;
    }
    DragCtx* ctx = context<DragCtx>(capsule, kDrag);
    if (ctx == nullptr) {
        return nullptr;
    }
    const TRELIX_ShotProps& p = ctx->props;
    const double* in = ctx->inputs.data();
    const std::size_t n = ctx->inputs.size();
    double acc = 0.0;
    long long ns;
    try {
        // The clock starts after all argument handling, and the choice of side is made once
        // outside the loops, so neither adds to the time per lookup.
        const auto start = Clock::now();
        if (plain) {
            for (long r = 0; r < reps; ++r) {
                for (std::size_t i = 0; i < n; ++i) {
                    // Summing into acc makes each result count towards the value that is finally
                    // stored. The library loop below does the same addition, so that this overhead
                    // is equal on both sides.
                    acc += plain_drag(p.mach_list, p.curve, p.bc, in[i]);
                }
            }
        } else {
            for (long r = 0; r < reps; ++r) {
                for (std::size_t i = 0; i < n; ++i) {
                    acc += p.drag_by_mach(in[i]);
                }
            }
        }
        // Taken inside the try block so that nothing lies between the last lookup and the clock.
        // The only way past the block without setting ns is the catch, which returns.
        ns = elapsed_ns(start);
    } catch (...) {
        return native_error();
    }
    consume(acc);
    return PyLong_FromLongLong(ns);
}

// drag_cursor_time(ctx, cursor, reps) -> ns for reps passes over the inputs
// in order with drag_by_mach_from (one cursor per pass, from 0, as a flight
// starts) or drag_by_mach.
PyObject* drag_cursor_time(PyObject*, PyObject* args) {
    PyObject* capsule;
    int cursor;
    long reps;
    if (!PyArg_ParseTuple(args, "Opl", &capsule, &cursor, &reps)) {
        return nullptr;
    }
    DragCtx* ctx = context<DragCtx>(capsule, kDrag);
    if (ctx == nullptr) {
        return nullptr;
    }
    // A reference, so the record is not copied and both lookups read the same tables.
    const TRELIX_ShotProps& p = ctx->props;
    const double* in = ctx->inputs.data();
    const std::size_t n = ctx->inputs.size();
    double acc = 0.0;
    long long ns;
    try {
        const auto start = Clock::now();
        if (cursor) {
            for (long r = 0; r < reps; ++r) {
                // Declared inside the outer loop so that each pass starts at 0 again. If it lived
                // outside, the second pass would begin where the last input of the first had left
                // it, and its first lookup would measure a jump back.
                std::size_t segment = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    // The cursor is passed on from one input to the next within a pass, so the
                    // cost measured here depends on the order of the inputs. drag_by_mach takes no
                    // such state.
                    acc += p.drag_by_mach_from(in[i], segment);
                }
            }
        } else {
            for (long r = 0; r < reps; ++r) {
                for (std::size_t i = 0; i < n; ++i) {
                    acc += p.drag_by_mach(in[i]);
                }
            }
        }
        ns = elapsed_ns(start);
    } catch (...) {
        return native_error();
    }
    consume(acc);
    return PyLong_FromLongLong(ns);
}

// drag_cursor_differs(ctx) -> how many inputs, taken in order with one
// cursor, get other bits from drag_by_mach_from than from drag_by_mach.
PyObject* drag_cursor_differs(PyObject*, PyObject* args) {
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O", &capsule)) {
        return nullptr;
    }
    DragCtx* ctx = context<DragCtx>(capsule, kDrag);
    if (ctx == nullptr) {
        return nullptr;
    }
    const TRELIX_ShotProps& p = ctx->props;
    long differ = 0;
    try {
        // Lives across the whole list, as in one pass of drag_cursor_time, so the cursor meets the
        // same sequence of positions here as there.
        std::size_t segment = 0;
        for (double m : ctx->inputs) {
            const double a = p.drag_by_mach_from(m, segment);
            const double b = p.drag_by_mach(m);
            // Comparing bytes is stricter than != for zeros, as 0.0 and -0.0 count as different,
            // and looser for NaN, as two NaNs with the same bits count as equal. The comparison
            // gives 0 or 1, which is added to the count.
            differ += std::memcmp(&a, &b, sizeof a) != 0;
        }
    } catch (...) {
        return native_error();
    }
    return PyLong_FromLong(differ);
}

// drag_values(ctx, plain) -> list of the values for each input.
PyObject* drag_values(PyObject*, PyObject* args) {
    PyObject* capsule;
    int plain;
    if (!PyArg_ParseTuple(args, "Op", &capsule, &plain)) {
        return nullptr;
    }
    DragCtx* ctx = context<DragCtx>(capsule, kDrag);
    if (ctx == nullptr) {
        return nullptr;
    }
    const TRELIX_ShotProps& p = ctx->props;
    // The list starts with empty slots. If an item cannot be made, or a lookup throws, leaving the
    // function drops the partly filled list together with the items already stored in it.
    PyRef out(PyList_New(static_cast<Py_ssize_t>(ctx->inputs.size())));
    if (!out) {
        return nullptr;
    }
    try {
        for (std::size_t i = 0; i < ctx->inputs.size(); ++i) {
            const double m = ctx->inputs[i];
            const double v = plain ? plain_drag(p.mach_list, p.curve, p.bc, m)
                                   : p.drag_by_mach(m);
            PyObject* item = PyFloat_FromDouble(v);
            if (item == nullptr) {
                return nullptr;
            }
            // Hands the item's reference over to the list, so it must not be released here. The
            // macro does not release an old slot value, which suits a new list whose slots are
            // filled once each.
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
        }
    } catch (...) {
        return native_error();
    }
    // Gives the reference to the caller; without release the holder would drop the list on return.
    return out.release();
}

// ---- Atmosphere ----------------------------------------------------------------------

struct AtmoCtx {
    // Used by both sides, so a difference found by atmo_check comes from the calculation and not
    // from the input record.
    TRELIX_Atmosphere atmo;
    std::vector<double> inputs;
};
// Ties the capsule made in atmo_setup to atmo_time and atmo_check.
const char* const kAtmo = "bench.atmo";

// atmo_setup(atmo_object, altitudes): the record from the C-API reader.
PyObject* atmo_setup(PyObject*, PyObject* args) {
    PyObject* atmo;
    PyObject* altitudes;
    if (!PyArg_ParseTuple(args, "OO", &atmo, &altitudes)) {
        return nullptr;
    }
    // Allocated before the inputs are read so that they land in the context directly. Until wrap
    // takes it over at the end, each failure path has to delete it itself.
    auto* ctx = new AtmoCtx{};
    if (!read_doubles(altitudes, ctx->inputs)) {
        delete ctx;
        return nullptr;
    }
    ctx->atmo = api.TRELIX_Atmosphere_from_pyobject(atmo);
    // The record was assigned already, but it holds nothing usable when an error is pending, so
    // the whole context is dropped.
    if (PyErr_Occurred()) {
        delete ctx;
        return nullptr;
    }
    return wrap(ctx, kAtmo);
}

// Has the same shape as drag_time: one branch chosen outside the loops, the same inputs and the
// same summing for both sides. It returns the time of reps times n evaluations, so the caller
// divides if it wants the cost of one.
PyObject* atmo_time(PyObject*, PyObject* args) {
    PyObject* capsule;
    int plain;
    long reps;
    if (!PyArg_ParseTuple(args, "Opl", &capsule, &plain, &reps)) {
        return nullptr;
    }
    AtmoCtx* ctx = context<AtmoCtx>(capsule, kAtmo);
    if (ctx == nullptr) {
        return nullptr;
    }
    const TRELIX_Atmosphere& a = ctx->atmo;
    const double* in = ctx->inputs.data();
    const std::size_t n = ctx->inputs.size();
    double acc = 0.0;
    const auto start = Clock::now();
    if (plain) {
        for (long r = 0; r < reps; ++r) {
            for (std::size_t i = 0; i < n; ++i) {
                // Results come back through these two references, so they carry no start value.
                // Both are added to acc, which keeps the work behind either of them from being
                // dropped.
                double density, mach;
                plain_density_and_mach(a, in[i], density, mach);
                acc += density + mach;
            }
        }
    } else {
        for (long r = 0; r < reps; ++r) {
            for (std::size_t i = 0; i < n; ++i) {
                double density, mach;
                a.update_density_factor_and_mach_for_altitude(in[i], density, mach);
                acc += density + mach;
            }
        }
    }
    // Read before consume, so that the volatile store is not part of the measured block.
    const long long ns = elapsed_ns(start);
    consume(acc);
    return PyLong_FromLongLong(ns);
}

// atmo_check(ctx) -> number of inputs where the two sides differ.
PyObject* atmo_check(PyObject*, PyObject* args) {
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O", &capsule)) {
        return nullptr;
    }
    AtmoCtx* ctx = context<AtmoCtx>(capsule, kAtmo);
    if (ctx == nullptr) {
        return nullptr;
    }
    // Runs untimed over the same inputs as atmo_time, to show that the two sides it compares do
    // the same work.
    long differ = 0;
    for (double altitude : ctx->inputs) {
        double d1, m1, d2, m2;
        ctx->atmo.update_density_factor_and_mach_for_altitude(altitude, d1, m1);
        plain_density_and_mach(ctx->atmo, altitude, d2, m2);
        // Compares by value: 0.0 and -0.0 count as equal, while a NaN counts as a difference even
        // when both sides return it. An input adds 1 at most, also when both results differ.
        differ += (d1 != d2 || m1 != m2);
    }
    return PyLong_FromLong(differ);
}

// ---- Wind schedule -------------------------------------------------------------------

struct WindCtx {
    // Library schedule. Lookups move its position, so it must be rewound before each pass and is
    // not const in wind_time.
    TRELIX_WindSock sock;
    std::vector<TRELIX_Wind> winds;  // storage of the plain schedule
    // Points into the storage of winds above. The context stays at one heap address, but winds
    // must not grow or be reassigned after wind_setup, or this would read freed memory.
    PlainSock plain;
    std::vector<double> inputs;  // down-range distances of one trajectory
};
// Ties the capsule made in wind_setup to wind_time and wind_check.
const char* const kWind = "bench.wind";

// wind_setup(winds, ranges): winds as (velocity, direction_from,
// until_distance, max_distance) rows; ranges are walked once per pass, the
// schedule being rewound at the start of each pass.
PyObject* wind_setup(PyObject*, PyObject* args) {
    PyObject* rows;
    PyObject* ranges;
    if (!PyArg_ParseTuple(args, "OO", &rows, &ranges)) {
        return nullptr;
    }
    std::vector<double> flat;
    auto* ctx = new WindCtx{};
    // The ranges are read only if the rows were good, so at most one error is raised. Either
    // failure frees the context, which no capsule owns yet.
    if (!read_rows(rows, 4, flat) || !read_doubles(ranges, ctx->inputs)) {
        delete ctx;
        return nullptr;
    }
    // Four numbers make one wind. With two rows flat holds 8: i takes 0 and 4, and at 8 the test
    // 11 < 8 ends the loop. Adding on the left, not writing size() - 3, matters for an empty
    // schedule, where the unsigned subtraction would wrap to a huge bound.
    for (std::size_t i = 0; i + 3 < flat.size(); i += 4) {
        ctx->winds.emplace_back(flat[i], flat[i + 1], flat[i + 2], flat[i + 3]);
    }
    ctx->sock = TRELIX_WindSock(ctx->winds);
    // Must come after the loop, because emplace_back may move the storage and data() would then
    // point at the old block. An empty schedule gives a size of 0.
    ctx->plain = PlainSock{ctx->winds.data(), ctx->winds.size(), 0, 0.0, {0, 0, 0}};
    // Brings the cached values in line with position 0; they were set to plain zeros just above.
    plain_update_cache(ctx->plain);
    return wrap(ctx, kWind);
}

// Unlike the other contexts this one is changed by the measurement: each lookup may advance the
// schedule. That is why both branches begin each pass with a rewind, and why the ranges should be
// in flight order.
PyObject* wind_time(PyObject*, PyObject* args) {
    PyObject* capsule;
    int plain;
    long reps;
    if (!PyArg_ParseTuple(args, "Opl", &capsule, &plain, &reps)) {
        return nullptr;
    }
    WindCtx* ctx = context<WindCtx>(capsule, kWind);
    if (ctx == nullptr) {
        return nullptr;
    }
    const double* in = ctx->inputs.data();
    const std::size_t n = ctx->inputs.size();
    double acc = 0.0;
    const auto start = Clock::now();
    if (plain) {
        PlainSock& s = ctx->plain;
        for (long r = 0; r < reps; ++r) {
            // Setting the position is not enough, since the lookup works from values cached for
            // the current wind. The update has to follow, or the pass would start with the cache
            // of the wind it last ended on. The library branch rewinds in the same two steps, so
            // both sides pay for it within the timed block.
            s.current = 0;
            plain_update_cache(s);
            for (std::size_t i = 0; i < n; ++i) {
                const TRELIX_V3dT v = plain_vector_for_range(s, in[i]);
                // All three components go into the sum so that none of them can be left
                // uncomputed.
                acc += v.x + v.y + v.z;
            }
        }
    } else {
        TRELIX_WindSock& s = ctx->sock;
        for (long r = 0; r < reps; ++r) {
            s.current = 0;
            s.update_cache();
            for (std::size_t i = 0; i < n; ++i) {
                const TRELIX_V3dT v = s.vector_for_range(in[i]);
                acc += v.x + v.y + v.z;
            }
        }
    }
    const long long ns = elapsed_ns(start);
    consume(acc);
    return PyLong_FromLongLong(ns);
}

PyObject* wind_check(PyObject*, PyObject* args) {
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O", &capsule)) {
        return nullptr;
    }
    WindCtx* ctx = context<WindCtx>(capsule, kWind);
    if (ctx == nullptr) {
        return nullptr;
    }
    // wind_time leaves both schedules at the end of its last pass, so they are rewound here before
    // the comparison. The check therefore gives the same answer before and after a timing run.
    ctx->sock.current = 0;
    ctx->sock.update_cache();
    ctx->plain.current = 0;
    plain_update_cache(ctx->plain);
    long differ = 0;
    for (double range : ctx->inputs) {
        // Both schedules are asked for the same range in turn, so they advance together. An error
        // in switching winds shows up at the ranges where only one of them has moved on.
        const TRELIX_V3dT a = ctx->sock.vector_for_range(range);
        const TRELIX_V3dT b = plain_vector_for_range(ctx->plain, range);
        differ += (a.x != b.x || a.y != b.y || a.z != b.z);
    }
    return PyLong_FromLong(differ);
}

// ---- Coriolis ------------------------------------------------------------------------

struct CoriolisCtx {
    // Shared by both sides; the calculation reads it and takes the velocity as its only varying
    // input.
    TRELIX_Coriolis coriolis;
    // One velocity vector per row given to coriolis_setup.
    std::vector<TRELIX_V3dT> inputs;
};
// Ties the capsule made in coriolis_setup to coriolis_time and coriolis_check.
const char* const kCoriolis = "bench.coriolis";

// coriolis_setup(fields, velocities): the ten record fields in order and
// (x, y, z) velocity rows.
PyObject* coriolis_setup(PyObject*, PyObject* args) {
    PyObject* fields;
    PyObject* rows;
    if (!PyArg_ParseTuple(args, "OO", &fields, &rows)) {
        return nullptr;
    }
    std::vector<double> f;
    std::vector<double> flat;
    // Everything that can fail on bad input is read into locals first, so no context has to be
    // freed on these paths.
    if (!read_doubles(fields, f) || !read_rows(rows, 3, flat)) {
        return nullptr;
    }
    // The constructor call below indexes f[0] to f[9] without further checks, so the count has to
    // be exact.
    if (f.size() != 10) {
        PyErr_SetString(PyExc_ValueError, "expected the ten Coriolis fields");
        return nullptr;
    }
    // All fields arrive as doubles; the ninth is an integer in the record, so the cast cuts it,
    // 1.0 to 1. The vector list starts empty and is filled below.
    auto* ctx = new CoriolisCtx{
        TRELIX_Coriolis(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7],
                        static_cast<int>(f[8]), f[9]),
        {}};
    // Three numbers make one vector: 6 numbers give i = 0 and 3, and at 6 the test 8 < 6 stops. As
    // read_rows checked every row, no number is left over.
    for (std::size_t i = 0; i + 2 < flat.size(); i += 3) {
        ctx->inputs.push_back(TRELIX_V3dT{flat[i], flat[i + 1], flat[i + 2]});
    }
    return wrap(ctx, kCoriolis);
}

PyObject* coriolis_time(PyObject*, PyObject* args) {
    PyObject* capsule;
    int plain;
    long reps;
    if (!PyArg_ParseTuple(args, "Opl", &capsule, &plain, &reps)) {
        return nullptr;
    }
    CoriolisCtx* ctx = context<CoriolisCtx>(capsule, kCoriolis);
    if (ctx == nullptr) {
        return nullptr;
    }
    // Reads the record and the vectors through const access, so a pass leaves nothing behind and
    // needs no reset between passes, unlike the wind schedule.
    const TRELIX_Coriolis& c = ctx->coriolis;
    const TRELIX_V3dT* in = ctx->inputs.data();
    const std::size_t n = ctx->inputs.size();
    double acc = 0.0;
    const auto start = Clock::now();
    if (plain) {
        for (long r = 0; r < reps; ++r) {
            for (std::size_t i = 0; i < n; ++i) {
                // Output argument, written by the call before the sum reads it. It is declared per
                // input so that no result carries over to the next.
                TRELIX_V3dT a;
                plain_coriolis(c, in[i], a);
                acc += a.x + a.y + a.z;
            }
        }
    } else {
        for (long r = 0; r < reps; ++r) {
            for (std::size_t i = 0; i < n; ++i) {
                TRELIX_V3dT a;
                c.coriolis_acceleration_local(in[i], a);
                acc += a.x + a.y + a.z;
            }
        }
    }
    const long long ns = elapsed_ns(start);
    consume(acc);
    return PyLong_FromLongLong(ns);
}

PyObject* coriolis_check(PyObject*, PyObject* args) {
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O", &capsule)) {
        return nullptr;
    }
    CoriolisCtx* ctx = context<CoriolisCtx>(capsule, kCoriolis);
    if (ctx == nullptr) {
        return nullptr;
    }
    // Counts velocities, not components: a vector that differs in x and in z adds 1. The
    // comparison is by value, so a NaN component counts as different.
    long differ = 0;
    for (const TRELIX_V3dT& v : ctx->inputs) {
        TRELIX_V3dT a, b;
        ctx->coriolis.coriolis_acceleration_local(v, a);
        plain_coriolis(ctx->coriolis, v, b);
        differ += (a.x != b.x || a.y != b.y || a.z != b.z);
    }
    return PyLong_FromLong(differ);
}

// ---- One flight: the four core calls across the boundary or inline ------------------

// How a flight looks up its drag: the inline copy, drag_by_mach, or
// drag_by_mach_from with one cursor for the whole flight.
enum class Drag { kInline, kLibrary, kCursor };

// A fixed-step RK4 flight of the shot to `x_end` feet with the equations of
// the example engine (engine/src/integrate.cpp), calling the core's
// drag_by_mach, update_density_factor_and_mach_for_altitude,
// vector_for_range and coriolis_acceleration_local, or (Drag::kInline) the
// inline copies above; Drag::kCursor differs from Drag::kLibrary only in the
// drag lookup. The calls depend on each other step by step, as in an
// engine. Returns the final height; `steps` counts the steps. With kRecord,
// the Mach number of every drag lookup is appended to `machs`.
template <Drag kDrag, bool kRecord = false>
double flight(const TRELIX_ShotProps& p, double dt, double x_end, long& steps,
              std::vector<double>* machs = nullptr) {
    // Decides three of the four calls: wind, atmosphere and Coriolis are inline only for kInline.
    // kLibrary and kCursor therefore share them, and the tests on it are settled at compile time,
    // so they cost nothing per step.
    constexpr bool kPlain = kDrag == Drag::kInline;
    // The derivative lambda captures it by reference, so it is carried through all four stages of
    // a step and on into the next step. A new flight starts at 0 again.
    std::size_t segment = 0;
    // Lookups change the schedule and p is const, so each flight works on its own copy. Repeated
    // flights from one record thus start alike. The copy is made in every variant, the inline one
    // included, so its cost falls on both sides of a comparison.
    TRELIX_WindSock sock = p.wind_sock;
    // Refers to the winds held by p without copying them, so p must live as long as the flight.
    // This too is set up in every variant.
    PlainSock plain{p.wind_sock.winds.data(), p.wind_sock.winds.size(), 0, 0.0, {}};
    plain_update_cache(plain);
    auto wind_at = [&](double x) {
        return kPlain ? plain_vector_for_range(plain, x) : sock.vector_for_range(x);
    };
    // Rate of change of the state: v is the change of position and a the change of velocity.
    struct D {
        TRELIX_V3dT v, a;
    };
    // Computes the acceleration at one state: air density and speed of sound at the height,
    // velocity relative to the air, Mach number, drag, then the sum of drag, gravity and Coriolis.
    // The Mach number needs the result of the atmosphere call and the drag needs the Mach number,
    // so the calls cannot overlap freely.
    auto derivative = [&](const TRELIX_V3dT& pos, const TRELIX_V3dT& vel, const TRELIX_V3dT& w) {
        double density = 0.0, sound = 0.0;
        if (kPlain) {
            // pos.y is relative to the shot, so the shot's altitude is added to get the height the
            // atmosphere is asked for.
            plain_density_and_mach(p.atmo, p.altitude + pos.y, density, sound);
        } else {
            p.atmo.update_density_factor_and_mach_for_altitude(p.altitude + pos.y, density, sound);
        }
        // Drag acts on the motion through the air, so the wind is subtracted first: 2800 along x
        // with a wind of 10 along x leaves 2790.
        const TRELIX_V3dT air{vel.x - w.x, vel.y - w.y, vel.z - w.z};
        const double speed = std::sqrt(air.x * air.x + air.y * air.y + air.z * air.z);
        // The second output of the atmosphere call is the speed of sound: a speed of 2800 and a
        // sound speed of 1120 give Mach 2.5.
        const double mach = speed / sound;
        // machs is touched only when kRecord is set, so the other variants can leave it at its
        // null default. A recording flight must pass a vector.
        if (kRecord) {
            machs->push_back(mach);
        }
        // The template parameter picks one of the three lookups at compile time, so the flight
        // contains no runtime choice at this point.
        double drag;
        if (kDrag == Drag::kInline) {
            drag = plain_drag(p.mach_list, p.curve, p.bc, mach);
        } else if (kDrag == Drag::kCursor) {
            drag = p.drag_by_mach_from(mach, segment);
        } else {
            drag = p.drag_by_mach(mach);
        }
        // Multiplied by the air velocity below, this gives a deceleration that grows with the
        // square of the speed and points against the motion through the air.
        const double k = density * drag * speed;
        // Starts at zero, so a call that left it untouched would add no acceleration.
        TRELIX_V3dT c{0.0, 0.0, 0.0};
        if (kPlain) {
            // Takes the velocity over the ground, not the one relative to the air, because the
            // effect comes from the frame and not from the wind.
            plain_coriolis(p.coriolis, vel, c);
        } else {
            p.coriolis.coriolis_acceleration_local(vel, c);
        }
        // Gravity in ft/s² acts on y alone, which fits the positions in feet. The k terms are
        // negative because drag opposes the air velocity, and the Coriolis part is added to every
        // component.
        return D{vel, {-k * air.x + c.x, -k * air.y - 32.17405 + c.y, -k * air.z + c.z}};
    };
    // Returns a + h * b by component; it builds the trial states for the later stages without
    // changing pos or vel.
    auto ax = [](const TRELIX_V3dT& a, double h, const TRELIX_V3dT& b) {
        return TRELIX_V3dT{a.x + h * b.x, a.y + h * b.y, a.z + h * b.z};
    };
    // The height is measured from the line of sight, so the shot starts sight_height below zero.
    TRELIX_V3dT pos{0.0, -p.sight_height, 0.0};
    // The launch angle is fixed at 0.001 rad whatever elevation the shot holds. At 2800 ft/s this
    // gives about 2799.999 along x and 2.8 upwards.
    TRELIX_V3dT vel{p.muzzle_velocity * std::cos(0.001), p.muzzle_velocity * std::sin(0.001), 0.0};
    // Reset on each call, so after several flights the caller's counter holds the steps of the
    // last one and not their sum.
    steps = 0;
    // Tested before each step, so the flight ends at the first point at or beyond x_end and not
    // exactly on it. At 2800 ft/s and 0.0025 s a step covers about 7 ft. Reaching x_end is the
    // normal exit, so the shot must have the speed to get there.
    while (pos.x < x_end) {
        // Looked up once per step, at its start, and used for all four stages. The schedule is
        // thus asked for step positions only and not for the trial positions between them.
        const TRELIX_V3dT w = wind_at(pos.x);
        // Classic RK4: k1 is taken at the start of the step, k2 and k3 at half a step using the
        // slopes of k1 and k2, and k4 at the full step using k3. Every stage calls derivative
        // once, so a step makes four drag lookups.
        const D k1 = derivative(pos, vel, w);
        const D k2 = derivative(ax(pos, dt / 2, k1.v), ax(vel, dt / 2, k1.a), w);
        const D k3 = derivative(ax(pos, dt / 2, k2.v), ax(vel, dt / 2, k2.a), w);
        const D k4 = derivative(ax(pos, dt, k3.v), ax(vel, dt, k3.a), w);
        // The weights 1, 2, 2, 1 add up to 6, so this factor turns the weighted sum of slopes into
        // a mean over dt.
        const double h = dt / 6;
        // Uses the stages only and not the new velocity, so pos and vel advance from the same
        // start of step.
        pos = {pos.x + h * (k1.v.x + 2 * k2.v.x + 2 * k3.v.x + k4.v.x),
               pos.y + h * (k1.v.y + 2 * k2.v.y + 2 * k3.v.y + k4.v.y),
               pos.z + h * (k1.v.z + 2 * k2.v.z + 2 * k3.v.z + k4.v.z)};
        vel = {vel.x + h * (k1.a.x + 2 * k2.a.x + 2 * k3.a.x + k4.a.x),
               vel.y + h * (k1.a.y + 2 * k2.a.y + 2 * k3.a.y + k4.a.y),
               vel.z + h * (k1.a.z + 2 * k2.a.z + 2 * k3.a.z + k4.a.z)};
        ++steps;
    }
    // The sideways position is added to the height, so the z part of the work also counts in the
    // result that the timing sums up and the checks compare.
    return pos.y + pos.z;
}

// flight_time(shot, plain, reps) -> ns for reps flights of the shot to
// 1000 yd at 2.5 ms steps.
PyObject* flight_time(PyObject*, PyObject* args) {
    PyObject* shot;
    int plain;
    long reps;
    if (!PyArg_ParseTuple(args, "Opl", &shot, &plain, &reps)) {
        return nullptr;
    }
    // Read once before the clock starts, so that the flights alone are timed. All of them run on
    // this one record, which flight takes as const.
    const TRELIX_ShotProps props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    try {
        double acc = 0.0;
        long steps = 0;
        const auto start = Clock::now();
        for (long r = 0; r < reps; ++r) {
            // 3000 ft is 1000 yd and 0.0025 s is 2.5 ms. The side is chosen once per flight, which
            // is negligible beside the hundreds of steps such a flight takes at rifle speeds.
            // flight_check uses the same two numbers, so it checks the very flight timed here.
            acc += plain ? flight<Drag::kInline>(props, 0.0025, 3000.0, steps)
                         : flight<Drag::kLibrary>(props, 0.0025, 3000.0, steps);
        }
        const long long ns = elapsed_ns(start);
        consume(acc);
        return PyLong_FromLongLong(ns);
    } catch (const std::exception&) {
        return native_error();
    }
}

// flight_check(shot) -> True when both flights end bit for bit alike.
PyObject* flight_check(PyObject*, PyObject* args) {
    PyObject* shot;
    if (!PyArg_ParseTuple(args, "O", &shot)) {
        return nullptr;
    }
    const TRELIX_ShotProps props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    try {
        long steps_lib = 0, steps_plain = 0;
        // Both flights start from the same const record. The wind position and the cursor live
        // inside flight, so the first run cannot influence the second.
        const double lib = flight<Drag::kLibrary>(props, 0.0025, 3000.0, steps_lib);
        const double plain = flight<Drag::kInline>(props, 0.0025, 3000.0, steps_plain);
        // The step counts are compared as well, because equal end values alone would not show that
        // both took the same number of steps. A NaN result makes this False, as NaN is unequal to
        // itself.
        return PyBool_FromLong(lib == plain && steps_lib == steps_plain);
    } catch (const std::exception&) {
        return native_error();
    }
}

// cursor_flight_time(shot, cursor, reps) -> ns for reps flights of the shot
// to 1000 yd at 2.5 ms steps, all calls across the boundary, the drag looked
// up with drag_by_mach_from (cursor) or drag_by_mach.
PyObject* cursor_flight_time(PyObject*, PyObject* args) {
    PyObject* shot;
    int cursor;
    long reps;
    if (!PyArg_ParseTuple(args, "Opl", &shot, &cursor, &reps)) {
        return nullptr;
    }
    const TRELIX_ShotProps props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    try {
        double acc = 0.0;
        long steps = 0;
        const auto start = Clock::now();
        for (long r = 0; r < reps; ++r) {
            // The two variants share the wind, atmosphere and Coriolis calls, so a difference in
            // time comes from the drag lookup within a real sequence of Mach numbers.
            // drag_cursor_time measures the same lookups without the flight around them.
            acc += cursor ? flight<Drag::kCursor>(props, 0.0025, 3000.0, steps)
                          : flight<Drag::kLibrary>(props, 0.0025, 3000.0, steps);
        }
        const long long ns = elapsed_ns(start);
        consume(acc);
        return PyLong_FromLongLong(ns);
    } catch (const std::exception&) {
        return native_error();
    }
}

// cursor_flight_check(shot) -> True when the flights with either lookup end
// bit for bit alike.
PyObject* cursor_flight_check(PyObject*, PyObject* args) {
    PyObject* shot;
    if (!PyArg_ParseTuple(args, "O", &shot)) {
        return nullptr;
    }
    const TRELIX_ShotProps props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    try {
        long steps_lib = 0, steps_cursor = 0;
        // A wrong value from the cursor lookup would change the later states of the flight as
        // well, so comparing the end also covers the lookups on the way.
        const double lib = flight<Drag::kLibrary>(props, 0.0025, 3000.0, steps_lib);
        const double cur = flight<Drag::kCursor>(props, 0.0025, 3000.0, steps_cursor);
        return PyBool_FromLong(lib == cur && steps_lib == steps_cursor);
    } catch (const std::exception&) {
        return native_error();
    }
}

// unit_time(kind, reps) -> ns for reps unit objects made by the platform's
// constructors through bind's converters (kind 0: a Distance in feet, 1: an
// Angular in radians, 2: a Vector), each released at once: what a row's
// unit value costs at least.
PyObject* unit_time(PyObject*, PyObject* args) {
    int kind;
    long reps;
    if (!PyArg_ParseTuple(args, "il", &kind, &reps)) {
        return nullptr;
    }
    // Checked before the clock starts. The loop relies on it: whatever is neither 0 nor 1 is
    // handled as kind 2.
    if (kind < 0 || kind > 2) {
        PyErr_SetString(PyExc_ValueError, "kind must be 0, 1 or 2");
        return nullptr;
    }
    const auto start = Clock::now();
    for (long r = 0; r < reps; ++r) {
        // Runs through 1.0 to 1024.0 and starts over: r = 0 gives 1.0, r = 1023 gives 1024.0, r =
        // 1024 gives 1.0 again. The constructors therefore do not see one constant value.
        const double value = 1.0 + static_cast<double>(r & 1023);
        // Built for every kind, also where it is not used, so the overhead of the loop is the same
        // for all three.
        const TRELIX_V3dT v{value, -value, 0.5 * value};
        PyObject* made = kind == 0   ? api.feet_from_c(value)
                         : kind == 1 ? api.rad_from_c(value)
                                     : api.v3d_to_vector(&v);
        if (made == nullptr) {
            return nullptr;
        }
        // Releasing inside the loop makes the time cover both creation and destruction, and keeps
        // memory use flat whatever reps is.
        Py_DECREF(made);
    }
    return PyLong_FromLongLong(elapsed_ns(start));
}

// dict_time(entries, floats, reps) -> ns for reps dicts of `entries` items
// under interned keys, `floats` of them new floats and the others None,
// each released at once: what a dict row costs at least beside its unit
// objects.
PyObject* dict_time(PyObject*, PyObject* args) {
    int entries;
    int floats;
    long reps;
    if (!PyArg_ParseTuple(args, "iil", &entries, &floats, &reps)) {
        return nullptr;
    }
    // With this range, i < floats splits the entries cleanly: the first floats of them get numbers
    // and the rest None. Zero entries are allowed and time empty dicts.
    if (entries < 0 || floats < 0 || floats > entries) {
        PyErr_SetString(PyExc_ValueError, "need 0 <= floats <= entries");
        return nullptr;
    }
    // Holds the keys for the whole run, so the timed loop does not create or look up any key
    // string.
    std::vector<PyRef> keys;
    for (int i = 0; i < entries; ++i) {
        PyObject* key = PyUnicode_FromFormat("field_%d", i);
        if (key == nullptr) {
            return nullptr;
        }
        // May swap key for an equal string that is already interned, fixing the reference counts
        // itself. The pointer is therefore stored only afterwards.
        PyUnicode_InternInPlace(&key);
        keys.emplace_back(key);
    }
    const auto start = Clock::now();
    for (long r = 0; r < reps; ++r) {
        // Belongs to one iteration, so the dict and its values are freed at the end of it and that
        // cost is timed too.
        PyRef row(PyDict_New());
        if (!row) {
            return nullptr;
        }
        for (int i = 0; i < entries; ++i) {
            // Entry i of pass r gets 1.0 + i + (r mod 64), so i = 2 in pass 5 gives 8.0. None
            // comes with a new reference so that the holder can release either kind of value in
            // the same way.
            PyRef value(i < floats ? PyFloat_FromDouble(1.0 + static_cast<double>(i + (r & 63)))
                                   : Py_NewRef(Py_None));
            // PyDict_SetItem takes references of its own to key and value, so the holder still
            // drops its one at the end of the iteration. The null test comes first, so that a
            // failed float is not passed on.
            if (!value || PyDict_SetItem(row.get(), keys[static_cast<std::size_t>(i)].get(),
                                         value.get()) < 0) {
                return nullptr;
            }
        }
    }
    return PyLong_FromLongLong(elapsed_ns(start));
}

// Declared ahead of its definition further down because flight_machs already needs it.
PyObject* list_of(const std::vector<double>& values);

// flight_machs(shot) -> the Mach number of every drag lookup of the flight
// above, in call order.
PyObject* flight_machs(PyObject*, PyObject* args) {
    PyObject* shot;
    if (!PyArg_ParseTuple(args, "O", &shot)) {
        return nullptr;
    }
    const TRELIX_ShotProps props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    std::vector<double> machs;
    try {
        long steps = 0;
        // Records four numbers per step, in the order of the stages k1 to k4, so consecutive
        // values include trial states and need not fall steadily. The step count is required by
        // the signature but not used.
        flight<Drag::kLibrary, true>(props, 0.0025, 3000.0, steps, &machs);
    } catch (const std::exception&) {
        return native_error();
    }
    return list_of(machs);
}

// ---- The lean flight -------------------------------------------------------------------

// The shot and config of a lean flight, and its samples' muzzle velocities.
struct LeanArgs {
    // Filled by lean_args and then read as const, so repeated runs all start from the same values.
    TRELIX_ShotProps props;
    trelix::TRELIX_Config config;
    std::vector<double> velocities;
};

// Shared by lean_time and lean_finals so that both accept the same input. Returns false with a
// Python error set; out may then be partly filled and is to be discarded.
bool lean_args(PyObject* shot, PyObject* config, PyObject* velocities, int lanes,
               LeanArgs& out) {
    // Checked first, as it costs nothing and the lane count is handed on to fly_lean as it is.
    if (!bench_lanes::lean_lanes(lanes)) {
        PyErr_SetString(PyExc_ValueError, "lanes must be 1, 4, 8 or 16");
        return false;
    }
    if (!read_doubles(velocities, out.velocities)) {
        return false;
    }
    out.props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    // Each reader is followed by its own check, so the config is not read while an error from the
    // shot is still pending.
    if (PyErr_Occurred()) {
        return false;
    }
    out.config = api.TRELIX_Config_from_pyobject(config);
    return !PyErr_Occurred();
}

// Returns the count of evaluations. finals may be null when the end points are not wanted, as in
// the timing loop.
long lean_flights(const LeanArgs& a, double x_stop, int lanes, bool core,
                  std::vector<bench_lanes::Final>* finals) {
    // The engine's RK4 step: its base step times the config's multiplier.
    const double time_step = 0.0025 * a.config.cStepMultiplier;
    // Gravity, minimum velocity and maximum drop come from the config here, while flight above
    // uses a fixed gravity and ends only by distance. With a multiplier of 2 the step is 0.005 s.
    return bench_lanes::fly_lean(a.props, a.config.cGravityConstant, time_step, x_stop,
                                 a.config.cMinimumVelocity, a.config.cMaximumDrop,
                                 a.velocities, lanes, core, finals);
}

// lean_time(shot, config, x_stop, velocities, lanes, core, reps) -> (ns,
// evaluations) of reps runs of the lean flight: one sample per muzzle
// velocity, in `lanes` lanes, the core's functions across the boundary
// (core) or inline.
PyObject* lean_time(PyObject*, PyObject* args) {
    PyObject* shot;
    PyObject* config;
    double x_stop;
    PyObject* velocities;
    int lanes;
    int core;
    long reps;
    // The letters must match the variables in order and type: two objects, a double, an object, an
    // int for lanes, an int for the truth of core and a long.
    if (!PyArg_ParseTuple(args, "OOdOipl", &shot, &config, &x_stop, &velocities, &lanes, &core,
                          &reps)) {
        return nullptr;
    }
    LeanArgs a;
    if (!lean_args(shot, config, velocities, lanes, a)) {
        return nullptr;
    }
    try {
        long evaluations = 0;
        const auto start = Clock::now();
        for (long r = 0; r < reps; ++r) {
            // Adds up over all runs, so dividing the returned time by the returned count gives the
            // cost of one evaluation. No end points are collected, which keeps that work out of
            // the timing.
            evaluations += lean_flights(a, x_stop, lanes, core != 0, nullptr);
        }
        // The clock is read while the arguments are evaluated, before the tuple is built. "L"
        // expects a long long, so the count has to be cast from long.
        return Py_BuildValue("(LL)", elapsed_ns(start), static_cast<long long>(evaluations));
    } catch (const std::exception&) {
        return native_error();
    }
}

// lean_finals(shot, config, x_stop, velocities, lanes, core) -> the last
// point of every sample's lean flight, (time, x, y, z, vx, vy, vz), in
// sample order.
PyObject* lean_finals(PyObject*, PyObject* args) {
    PyObject* shot;
    PyObject* config;
    double x_stop;
    PyObject* velocities;
    int lanes;
    int core;
    if (!PyArg_ParseTuple(args, "OOdOip", &shot, &config, &x_stop, &velocities, &lanes,
                          &core)) {
        return nullptr;
    }
    LeanArgs a;
    if (!lean_args(shot, config, velocities, lanes, a)) {
        return nullptr;
    }
    std::vector<bench_lanes::Final> finals;
    try {
        // A single untimed run with the same arguments as lean_time, so results from different
        // lane counts or from either value of core can be compared with each other.
        lean_flights(a, x_stop, lanes, core != 0, &finals);
    } catch (const std::exception&) {
        return native_error();
    }
    PyRef out(PyList_New(static_cast<Py_ssize_t>(finals.size())));
    if (!out) {
        return nullptr;
    }
    for (std::size_t i = 0; i < finals.size(); ++i) {
        const bench_lanes::Final& f = finals[i];
        // The order of the seven values is what the Python side unpacks by position.
        PyObject* item = Py_BuildValue("(ddddddd)", f.time, f.px, f.py, f.pz, f.vx, f.vy, f.vz);
        if (item == nullptr) {
            return nullptr;
        }
        // The list takes over the tuple's reference. Should a later tuple fail, out still owns the
        // ones stored so far and frees them.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
}

// ---- Shot properties reader ------------------------------------------------------------

// reader_time(shot, reps) -> ns for reps calls of the C-API reader, each
// record destroyed again (part of what an engine pays per shot).
PyObject* reader_time(PyObject*, PyObject* args) {
    PyObject* shot;
    long reps;
    if (!PyArg_ParseTuple(args, "Ol", &shot, &reps)) {
        return nullptr;
    }
    double acc = 0.0;
    const auto start = Clock::now();
    for (long r = 0; r < reps; ++r) {
        // Declared inside the loop, so its destructor runs at the end of every pass and the
        // freeing of its tables is part of the time.
        TRELIX_ShotProps props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
        // The record comes back by value, so this is the only sign of failure. It is checked in
        // every pass and its small cost is timed with it.
        if (PyErr_Occurred()) {
            return nullptr;
        }
        // Uses a scalar and the size of a table, so the record counts towards the stored sum.
        acc += props.stability_coefficient + static_cast<double>(props.curve.size());
    }
    const long long ns = elapsed_ns(start);
    consume(acc);
    return PyLong_FromLongLong(ns);
}

// Returns a new list, empty for an empty vector, or null with an error set. Values are copied into
// new float objects, so the vector may go away afterwards.
PyObject* list_of(const std::vector<double>& values) {
    PyRef out(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!out) {
        return nullptr;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
}

// reader_result(shot) -> the record's numbers in the order the Python
// reference builds them, to check that both build the same.
PyObject* reader_result(PyObject*, PyObject* args) {
    PyObject* shot;
    if (!PyArg_ParseTuple(args, "O", &shot)) {
        return nullptr;
    }
    TRELIX_ShotProps p = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    // Flattened to four numbers per curve point: two points give 8 values, a to d of the first and
    // then of the second.
    std::vector<double> curve;
    for (const TRELIX_CurvePoint& s : p.curve) {
        curve.insert(curve.end(), {s.a, s.b, s.c, s.d});
    }
    // Also four numbers per wind, in the order in which wind_setup takes its rows.
    std::vector<double> winds;
    for (const TRELIX_Wind& w : p.wind_sock.winds) {
        winds.insert(winds.end(),
                     {w.velocity, w.direction_from, w.until_distance, w.MAX_DISTANCE_FEET});
    }
    const TRELIX_Coriolis& c = p.coriolis;
    const TRELIX_Atmosphere& a = p.atmo;
    // The cached vector and next_range belong to the state of the wind schedule, so including them
    // also compares how the reader left the schedule, not just its inputs.
    const TRELIX_V3dT& v = p.wind_sock.last_vector_cache;
    // Values are matched by position, so a field added or moved here has to be added or moved in
    // the Python reference too. flat_fire_only is cast because the list holds doubles only.
    std::vector<double> scalars = {
        p.bc, p.look_angle, p.twist, p.length, p.diameter, p.weight,
        p.barrel_elevation, p.barrel_azimuth, p.sight_height, p.cant_cosine,
        p.cant_sine, p.altitude, p.engine_param, p.muzzle_velocity,
        p.stability_coefficient, a._t0, a._a0, a._p0, a._mach, a.density_ratio,
        a.cLowestTempC, c.sin_lat, c.cos_lat, c.sin_az, c.cos_az, c.range_east,
        c.range_north, c.cross_east, c.cross_north,
        static_cast<double>(c.flat_fire_only), c.muzzle_velocity_fps,
        p.wind_sock.next_range, v.x, v.y, v.z};
    // Each list is built only if the one before succeeded, so no Python call is made with an error
    // pending. Testing the last one is then enough to cover all four.
    PyRef s(list_of(scalars));
    PyRef k(s ? list_of(curve) : nullptr);
    PyRef m(k ? list_of(p.mach_list) : nullptr);
    PyRef w(m ? list_of(winds) : nullptr);
    if (!w) {
        return nullptr;
    }
    // The tuple takes references of its own, and the four holders drop theirs on return.
    return PyTuple_Pack(4, s.get(), k.get(), m.get(), w.get());
}

// The floor of the reader: the same attribute reads and the two Python
// calls, in the same order, with names interned once; every value read is
// converted and summed, nothing else is built.
struct Names {
    // Each member owns one reference to an interned string for the life of the process. All are
    // set by intern_names before any method can run, so the reads below do not test them for null.
    PyObject *ammo, *atmo, *weapon, *latitude, *azimuth, *look_angle,
        *barrel_elevation, *barrel_azimuth, *cant_angle, *winds, *powder_temp,
        *get_velocity_for_temp, *Coriolis, *create, *dm, *drag_table, *BC, *twist,
        *length, *diameter, *weight, *sight_height, *altitude, *_fps, *_inch,
        *_grain, *_rad, *_feet, *Mach, *CD, *_t0, *_a0, *_p0, *_mach,
        *density_ratio, *cLowestTempC, *sin_lat, *cos_lat, *sin_az, *cos_az,
        *range_east, *range_north, *cross_east, *cross_north, *flat_fire_only,
        *muzzle_velocity_fps, *velocity, *direction_from, *until_distance,
        *MAX_DISTANCE_FEET;
};
Names N;

// Returns false with an error set when a string cannot be made, which makes the module's import
// fail.
bool intern_names() {
    struct Row {
        PyObject** slot;
        const char* text;
    };
    // Pairs every member of Names with its text. A member added above also needs a row here;
    // without it the pointer would stay null and be passed to PyObject_GetAttr.
    const Row rows[] = {
        {&N.ammo, "ammo"}, {&N.atmo, "atmo"}, {&N.weapon, "weapon"},
        {&N.latitude, "latitude"}, {&N.azimuth, "azimuth"},
        {&N.look_angle, "look_angle"}, {&N.barrel_elevation, "barrel_elevation"},
        {&N.barrel_azimuth, "barrel_azimuth"}, {&N.cant_angle, "cant_angle"},
        {&N.winds, "winds"}, {&N.powder_temp, "powder_temp"},
        {&N.get_velocity_for_temp, "get_velocity_for_temp"},
        {&N.Coriolis, "Coriolis"}, {&N.create, "create"}, {&N.dm, "dm"},
        {&N.drag_table, "drag_table"}, {&N.BC, "BC"}, {&N.twist, "twist"},
        {&N.length, "length"}, {&N.diameter, "diameter"}, {&N.weight, "weight"},
        {&N.sight_height, "sight_height"}, {&N.altitude, "altitude"},
        {&N._fps, "_fps"}, {&N._inch, "_inch"}, {&N._grain, "_grain"},
        {&N._rad, "_rad"}, {&N._feet, "_feet"}, {&N.Mach, "Mach"}, {&N.CD, "CD"},
        {&N._t0, "_t0"}, {&N._a0, "_a0"}, {&N._p0, "_p0"}, {&N._mach, "_mach"},
        {&N.density_ratio, "density_ratio"}, {&N.cLowestTempC, "cLowestTempC"},
        {&N.sin_lat, "sin_lat"}, {&N.cos_lat, "cos_lat"}, {&N.sin_az, "sin_az"},
        {&N.cos_az, "cos_az"}, {&N.range_east, "range_east"},
        {&N.range_north, "range_north"}, {&N.cross_east, "cross_east"},
        {&N.cross_north, "cross_north"}, {&N.flat_fire_only, "flat_fire_only"},
        {&N.muzzle_velocity_fps, "muzzle_velocity_fps"}, {&N.velocity, "velocity"},
        {&N.direction_from, "direction_from"}, {&N.until_distance, "until_distance"},
        {&N.MAX_DISTANCE_FEET, "MAX_DISTANCE_FEET"},
    };
    // Interned names let attribute lookups usually match a key by its pointer, so the floor does
    // not pay for building or comparing strings.
    for (const Row& row : rows) {
        *row.slot = PyUnicode_InternFromString(row.text);
        if (*row.slot == nullptr) {
            return false;
        }
    }
    return true;
}

// Reads obj.name1.name2... as a double into acc; false with an error set.
template <typename... Names_>
bool floor_read(PyObject* obj, double& acc, Names_... names) {
    // Walks the chain while owning the object it stands on: with weapon, twist, _inch it makes
    // three lookups from the shot. The old object is let go only after the next is held, as the
    // old one may be all that keeps the next alive. At least one name must be given.
    PyRef held = PyRef::borrow(obj);
    for (PyObject* name : {names...}) {
        PyRef next(PyObject_GetAttr(held.get(), name));
        if (!next) {
            return false;
        }
        held = std::move(next);
    }
    PyObject* value = held.get();
    // An exact float is read directly without a call that could fail; an int or a float subclass
    // takes the general conversion.
    const double d =
        PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
    // As in read_doubles, -1.0 means failure only with an error pending. acc is changed after this
    // test, so a failed read adds nothing.
    if (d == -1.0 && PyErr_Occurred()) {
        return false;
    }
    acc += d;
    return true;
}

// The same walk as floor_read, but it returns the object at the end of the chain as a new
// reference the caller must hold, or null with an error set.
template <typename... Names_>
PyObject* floor_get(PyObject* obj, Names_... names) {
    PyRef held = PyRef::borrow(obj);
    for (PyObject* name : {names...}) {
        PyRef next(PyObject_GetAttr(held.get(), name));
        if (!next) {
            return nullptr;
        }
        held = std::move(next);
    }
    return held.release();
}

// One full floor read. It stops at the first failure and returns false with that error still set;
// acc may by then contain part of the values.
bool floor_once(PyObject* shot, PyObject* globals, double& acc) {
    // Declared outside the block so that the velocity outlives ammo and powder_temp, which are
    // released at the closing brace.
    PyRef velocity;
    {
        PyRef ammo(PyObject_GetAttr(shot, N.ammo));
        if (!ammo) return false;
        PyRef powder_temp(floor_get(shot, N.atmo, N.powder_temp));
        if (!powder_temp) return false;
        // The first of the two Python calls. It comes first because its result is an argument of
        // the second.
        velocity.reset(PyObject_CallMethodOneArg(ammo.get(), N.get_velocity_for_temp,
                                                 powder_temp.get()));
        if (!velocity) return false;
    }
    // Starts at zero and not from acc, as floor_read adds: mv must hold the velocity alone to be
    // passed to create below.
    double mv = 0.0;
    if (!floor_read(velocity.get(), mv, N._fps)) return false;
    acc += mv;
    PyRef coriolis;
    {
        // Returns a borrowed reference, and null without an error when the key is missing. The
        // NameError is therefore raised here by hand, while an error from the lookup itself is
        // left as it is.
        PyObject* cls = PyDict_GetItemWithError(globals, N.Coriolis);
        if (cls == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "Coriolis");
            return false;
        }
        PyRef create(PyObject_GetAttr(cls, N.create));
        if (!create) return false;
        PyRef latitude(PyObject_GetAttr(shot, N.latitude));
        if (!latitude) return false;
        PyRef azimuth(PyObject_GetAttr(shot, N.azimuth));
        if (!azimuth) return false;
        PyRef speed(PyFloat_FromDouble(mv));
        if (!speed) return false;
        // Three positional arguments without keywords, passed as a plain array so that no argument
        // tuple is built. The holders above keep them alive during the call.
        PyObject* call_args[] = {latitude.get(), azimuth.get(), speed.get()};
        coriolis.reset(PyObject_Vectorcall(create.get(), call_args, 3, nullptr));
        if (!coriolis) return false;
    }
    PyRef table(floor_get(shot, N.ammo, N.dm, N.drag_table));
    if (!table) return false;
    // The size and item macros below do no type checks and are valid for a real list only.
    if (!PyList_CheckExact(table.get())) {
        PyErr_SetString(PyExc_TypeError, "drag_table");
        return false;
    }
    // Read in a fixed order, and the || chain stops at the first failure so that its error is
    // kept. cant_angle is read twice on purpose: the record holds both its cosine and its sine.
    if (!floor_read(shot, acc, N.ammo, N.dm, N.BC) ||
        !floor_read(shot, acc, N.look_angle, N._rad) ||
        !floor_read(shot, acc, N.weapon, N.twist, N._inch) ||
        !floor_read(shot, acc, N.ammo, N.dm, N.length, N._inch) ||
        !floor_read(shot, acc, N.ammo, N.dm, N.diameter, N._inch) ||
        !floor_read(shot, acc, N.ammo, N.dm, N.weight, N._grain) ||
        !floor_read(shot, acc, N.barrel_elevation, N._rad) ||
        !floor_read(shot, acc, N.barrel_azimuth, N._rad) ||
        !floor_read(shot, acc, N.weapon, N.sight_height, N._feet) ||
        !floor_read(shot, acc, N.cant_angle, N._rad) ||
        !floor_read(shot, acc, N.cant_angle, N._rad) ||
        !floor_read(shot, acc, N.atmo, N.altitude, N._feet)) {
        return false;
    }
    // The table twice: Mach and CD of each point, then Mach again.
    const Py_ssize_t n = PyList_GET_SIZE(table.get());
    // Together with the second loop a table of n points costs three attribute reads per point, so
    // 80 points give 240 reads.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(table.get(), i));
        if (!floor_read(item.get(), acc, N.Mach) || !floor_read(item.get(), acc, N.CD)) {
            return false;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!floor_read(PyList_GET_ITEM(table.get(), i), acc, N.Mach)) {
            return false;
        }
    }
    {
        // Fetched once and held for the six reads, so each of them is a single lookup and not a
        // chain from the shot.
        PyRef atmo(PyObject_GetAttr(shot, N.atmo));
        if (!atmo) return false;
        if (!floor_read(atmo.get(), acc, N._t0) || !floor_read(atmo.get(), acc, N._a0) ||
            !floor_read(atmo.get(), acc, N._p0) || !floor_read(atmo.get(), acc, N._mach) ||
            !floor_read(atmo.get(), acc, N.density_ratio) ||
            !floor_read(atmo.get(), acc, N.cLowestTempC)) {
            return false;
        }
    }
    {
        // The result may be None or otherwise false, and then no field of it is read. A negative
        // value means the truth test itself raised an error.
        const int truth = PyObject_IsTrue(coriolis.get());
        if (truth < 0) return false;
        if (truth) {
            PyObject* c = coriolis.get();
            if (!floor_read(c, acc, N.sin_lat) || !floor_read(c, acc, N.cos_lat)) {
                return false;
            }
            // These six may be None. Each is fetched once to test for that and, if it is a number,
            // fetched again by floor_read: two lookups for a number, one for None.
            for (PyObject* name : {N.sin_az, N.cos_az, N.range_east, N.range_north,
                                   N.cross_east, N.cross_north}) {
                PyRef probe(PyObject_GetAttr(c, name));
                if (!probe) return false;
                const bool none = probe.get() == Py_None;
                probe.reset();
                if (!none && !floor_read(c, acc, name)) return false;
            }
            PyRef flag(PyObject_GetAttr(c, N.flat_fire_only));
            if (!flag) return false;
            // Reads an int or a bool, True giving 1. As with the doubles, -1 counts as failure
            // only when an error is pending.
            const long f = PyLong_AsLong(flag.get());
            if (f == -1 && PyErr_Occurred()) return false;
            acc += static_cast<double>(f);
            if (!floor_read(c, acc, N.muzzle_velocity_fps)) return false;
        }
    }
    {
        PyRef winds(PyObject_GetAttr(shot, N.winds));
        if (!winds) return false;
        // The tuple macros below do no checks, so anything but an exact tuple is refused. An empty
        // tuple is fine and adds no reads.
        if (!PyTuple_CheckExact(winds.get())) {
            PyErr_SetString(PyExc_TypeError, "winds");
            return false;
        }
        const Py_ssize_t count = PyTuple_GET_SIZE(winds.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyRef w = PyRef::borrow(PyTuple_GET_ITEM(winds.get(), i));
            // Three chains of two names and one single read, so seven lookups for every wind.
            if (!floor_read(w.get(), acc, N.velocity, N._fps) ||
                !floor_read(w.get(), acc, N.direction_from, N._rad) ||
                !floor_read(w.get(), acc, N.until_distance, N._feet) ||
                !floor_read(w.get(), acc, N.MAX_DISTANCE_FEET)) {
                return false;
            }
        }
    }
    return true;
}

// floor_time(shot, bind_globals, reps) -> ns for reps floor reads.
PyObject* floor_time(PyObject*, PyObject* args) {
    PyObject* shot;
    PyObject* globals;
    long reps;
    // "O!" rejects anything but a dict with a TypeError, which PyDict_GetItemWithError in
    // floor_once relies on. The dict must contain Coriolis, or the first pass ends in a NameError.
    if (!PyArg_ParseTuple(args, "OO!l", &shot, &PyDict_Type, &globals, &reps)) {
        return nullptr;
    }
    double acc = 0.0;
    const auto start = Clock::now();
    for (long r = 0; r < reps; ++r) {
        // acc runs on through all passes and is stored once at the end, after the clock has been
        // read.
        if (!floor_once(shot, globals, acc)) {
            return nullptr;
        }
    }
    const long long ns = elapsed_ns(start);
    consume(acc);
    return PyLong_FromLongLong(ns);
}

// ---- Interpreter check ----------------------------------------------------------------

// Every C-API function first checks that it runs in the interpreter that
// loaded bind; this is that check, made the same way, on its own.
std::int64_t g_home_interpreter = -1;

// check_time(reps) -> ns for reps interpreter checks.
PyObject* check_time(PyObject*, PyObject* args) {
    long reps;
    if (!PyArg_ParseTuple(args, "l", &reps)) {
        return nullptr;
    }
    long matches = 0;
    const auto start = Clock::now();
    for (long r = 0; r < reps; ++r) {
        // A match adds 1. Counting the matches makes use of each comparison and lets the test
        // after the loop prove that every one succeeded.
        matches += PyInterpreterState_GetID(PyInterpreterState_Get()) == g_home_interpreter;
    }
    const long long ns = elapsed_ns(start);
    // Checked after the clock is read, so it is not part of the time. It fails when the call is
    // made from another interpreter than the one recorded at import.
    if (matches != reps) {
        PyErr_SetString(PyExc_RuntimeError, "interpreter check failed at home");
        return nullptr;
    }
    return PyLong_FromLongLong(ns);
}

// key_time(reps) -> ns for reps calls of _key_to_attribute(TIME), the
// cheapest C-API function: its check and one new reference to a constant.
PyObject* key_time(PyObject*, PyObject* args) {
    long reps;
    if (!PyArg_ParseTuple(args, "l", &reps)) {
        return nullptr;
    }
    const auto start = Clock::now();
    for (long r = 0; r < reps; ++r) {
        PyObject* name = api._key_to_attribute(trelix::TRELIX_BaseTrajData_InterpKey::TIME);
        if (name == nullptr) {
            return nullptr;
        }
        // The function returns a new reference each time; without this the count of the shared
        // string would grow with every pass.
        Py_DECREF(name);
    }
    return PyLong_FromLongLong(elapsed_ns(start));
}

// With METH_VARARGS each function receives the module object and a tuple of arguments, which is
// why the first parameter is unnamed throughout. The row of nulls ends the table and must stay
// last.
PyMethodDef methods[] = {
    {"drag_setup", drag_setup, METH_VARARGS, "drag_setup(points, machs, bc) -> context"},
    {"drag_time", drag_time, METH_VARARGS, "drag_time(ctx, plain, reps) -> ns"},
    {"drag_values", drag_values, METH_VARARGS, "drag_values(ctx, plain) -> list"},
    {"drag_cursor_time", drag_cursor_time, METH_VARARGS,
     "drag_cursor_time(ctx, cursor, reps) -> ns"},
    {"drag_cursor_differs", drag_cursor_differs, METH_VARARGS,
     "drag_cursor_differs(ctx) -> inputs with other bits"},
    {"atmo_setup", atmo_setup, METH_VARARGS, "atmo_setup(atmo, altitudes) -> context"},
    {"atmo_time", atmo_time, METH_VARARGS, "atmo_time(ctx, plain, reps) -> ns"},
    {"atmo_check", atmo_check, METH_VARARGS, "atmo_check(ctx) -> differing inputs"},
    {"wind_setup", wind_setup, METH_VARARGS, "wind_setup(winds, ranges) -> context"},
    {"wind_time", wind_time, METH_VARARGS, "wind_time(ctx, plain, reps) -> ns"},
    {"wind_check", wind_check, METH_VARARGS, "wind_check(ctx) -> differing inputs"},
    {"coriolis_setup", coriolis_setup, METH_VARARGS,
     "coriolis_setup(fields, velocities) -> context"},
    {"coriolis_time", coriolis_time, METH_VARARGS, "coriolis_time(ctx, plain, reps) -> ns"},
    {"coriolis_check", coriolis_check, METH_VARARGS,
     "coriolis_check(ctx) -> differing inputs"},
    {"flight_time", flight_time, METH_VARARGS, "flight_time(shot, plain, reps) -> ns"},
    {"flight_check", flight_check, METH_VARARGS, "flight_check(shot) -> same results"},
    {"cursor_flight_time", cursor_flight_time, METH_VARARGS,
     "cursor_flight_time(shot, cursor, reps) -> ns"},
    {"cursor_flight_check", cursor_flight_check, METH_VARARGS,
     "cursor_flight_check(shot) -> same results"},
    {"flight_machs", flight_machs, METH_VARARGS, "flight_machs(shot) -> Mach of every lookup"},
    {"unit_time", unit_time, METH_VARARGS, "unit_time(kind, reps) -> ns"},
    {"dict_time", dict_time, METH_VARARGS, "dict_time(entries, floats, reps) -> ns"},
    {"lean_time", lean_time, METH_VARARGS,
     "lean_time(shot, config, x_stop, velocities, lanes, core, reps) -> (ns, evaluations)"},
    {"lean_finals", lean_finals, METH_VARARGS,
     "lean_finals(shot, config, x_stop, velocities, lanes, core) -> last points"},
    {"reader_time", reader_time, METH_VARARGS, "reader_time(shot, reps) -> ns"},
    {"reader_result", reader_result, METH_VARARGS,
     "reader_result(shot) -> (scalars, curve, mach_list, winds)"},
    {"floor_time", floor_time, METH_VARARGS, "floor_time(shot, bind_globals, reps) -> ns"},
    {"check_time", check_time, METH_VARARGS, "check_time(reps) -> ns"},
    {"key_time", key_time, METH_VARARGS, "key_time(reps) -> ns"},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells Python that the module keeps its state in globals, here the API table, the
// interned names and the interpreter id, and so does not support sub-interpreters.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_trelix_bench", "Timing loops of the benchmarks.", -1,
    methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__trelix_bench(void) {
    // Both steps must succeed before the module exists, since its methods use the table and the
    // names unchecked. The names are made only if the table was imported, and whichever fails
    // leaves the error that import reports.
    if (trelix::trelix_import_capi(&api) < 0 || !intern_names()) {
        return nullptr;
    }
    // Recorded while the module is being loaded, so check_time compares against the interpreter
    // that imported it.
    g_home_interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    return PyModule_Create(&definition);
}
