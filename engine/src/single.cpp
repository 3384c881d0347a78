// The single-shot calls (single.h). Each reads its arguments and the shot
// with the interpreter lock held, flies natively (LongWork lets the lock
// go when the work is long), and converts the result with the lock again.
#include "single.h"

#include <string>
#include <vector>

#include "arguments.h"
#include "flight.h"
#include "prepared.h"
#include "pyref.h"
#include "results.h"
#include "state.h"
#include "threads.h"
#include "unwind.h"

namespace engine {

using trelix::PyRef;

// Flies one shot per call for Python, either to search for a zero elevation or to collect rows
// along a trajectory. Both flight calls go through the same stages: parse the arguments, read the
// options, fill a Shot, compare a memory estimate with what is available, fly inside a LongWork
// block, then build Python objects. A stage that fails returns nullptr with a Python exception
// set, and the later stages rely on the earlier ones having passed. The evaluation counter stands
// apart and only reads a running total.
const char* const kZeroElevationDoc =
    "zero_elevation($module, /, shot, config=None, zero_distance=..., drag_factor=1.0,\n"
    "               method='adaptive', tolerance=None)\n--\n\n"
    "Barrel elevation (an Angular) from the horizontal that puts the trajectory on the line of\n"
    "sight at zero_distance (a Distance along the line of sight, or feet).\n"
    "`shot` may be a PreparedShot (prepare()), with config left out or None.";

PyObject* zero_elevation(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shot_obj, *config_obj = nullptr, *distance_obj = nullptr, *drag_obj = nullptr, *method_obj = nullptr,
                                                    *tolerance_obj = nullptr;
    static const char* const keywords[] = {"shot",        "config", "zero_distance",
                                           "drag_factor", "method", "tolerance", nullptr};
    // The format makes only shot mandatory, so a left-out argument keeps its nullptr and
    // required() reports it by name and place. Config is demanded only when shot is not a
    // PreparedShot, which is why shot must be parsed before this test.
    if (!parse_call(args, kwargs, "O|OOOOO:zero_elevation", keywords, &shot_obj, &config_obj, &distance_obj, &drag_obj, &method_obj,
                    &tolerance_obj) ||
        !required(distance_obj, "zero_elevation", "zero_distance", 3) ||
        (!is_prepared(shot_obj) && !required(config_obj, "zero_elevation", "config", 2))) {
        return nullptr;
    }
    Shot shot;
    double drag_factor = 1.0;
    // The stepping goes straight into shot.stepping; read_shot_or_prepared is later handed the
    // same record for the rest.
    if (!read_drag_factor(drag_obj, drag_factor) ||
        !read_stepping(method_obj, tolerance_obj, shot.stepping)) {
        return nullptr;
    }
    double zero_feet = 0.0;
    if (!read_zero_distance(distance_obj, zero_feet)) {
        return nullptr;
    }
    try {
        if (!read_shot_or_prepared(shot_obj, config_obj, drag_factor, shot)) {
            return nullptr;
        }
        // One trial flies at a time.
        const FlightMemory trial = flight_memory(shot, zero_reach(shot, zero_feet));
        // Checked before the search starts, so a flight too large for memory ends in a Python
        // error instead of failing midway.
        if (!fits_in_memory(trial.bytes, "the zero search's trials of up to " +
                                             std::to_string(trial.points) + " points")) {
            return nullptr;
        }
        Zero zero;
        {
            // The inner block ends LongWork before the result is looked at: PyErr_Occurred and the
            // conversion to an Angular need the interpreter lock. The asker lets the search notice
            // a pending signal and stop early.
            LongWork work;
            zero = find_zero(shot, zero_feet, work.interrupt.asker());
        }
        if (!zero.found) {
            // Interrupted: the signal handler's exception is set already.
            if (!PyErr_Occurred()) {
                raise_flight_error(zero.failure);
            }
            return nullptr;
        }
        return api.rad_from_c(zero.elevation);
    } catch (...) {
        // catch (...) also catches the forced unwind with which a thread is ended, for instance
        // when it asks for the interpreter lock during shutdown. glibc aborts the process if that
        // unwind is swallowed, so this test must come before raise_native.
        if (trelix::caught_forced_unwind()) {
            throw;  // the host ending this thread at exit
        }
        raise_native();
        return nullptr;
    }
}

const char* const kTrajectoryDoc =
    "trajectory($module, /, shot, config=None, at=..., key='position.x', drag_factor=1.0,\n"
    "           points=False, method='adaptive', tolerance=None, fields=None,\n"
    "           native=False)\n--\n\n"
    "Integrates the shot and returns {'rows': [...], 'key', 'stop',\n"
    "'stability_coefficient', 'barrel_elevation', 'muzzle_velocity', 'points'}.\n"
    "One row per value in `at`, where the attribute `key` first takes it\n"
    "(Distance or feet for positions, ft/s for velocities, seconds, Mach).\n"
    "Row fields: time (s), distance, los_distance, drop, windage, spin_drift\n"
    "(Distance), drop_angle, windage_angle (Angular), position (Vector, ft,\n"
    "spin drift and flat-fire Coriolis included), velocity (Vector, ft/s),\n"
    "speed (ft/s), mach, energy (ft-lb), ogw (lb); `fields` names the ones to\n"
    "build (default all). native=True gives the rows as one memoryview of\n"
    "doubles shaped (len(at), len(columns)) instead, in the units of the\n"
    "result's 'columns', no Python objects per row. points=True adds every\n"
    "integration point as one py_orbitalquarry_exts.traj_data.NativizedBaseTrajSeq.\n"
    "`shot` may be a PreparedShot (prepare()), with config left out or None.";

PyObject* trajectory(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shot_obj, *config_obj = nullptr, *at_obj = nullptr, *key_obj = nullptr, *drag_obj = nullptr,
                                              *points_obj = nullptr, *method_obj = nullptr,
                                              *tolerance_obj = nullptr, *fields_obj = nullptr,
                                              *native_obj = nullptr;
    static const char* const keywords[] = {"shot",   "config",    "at",     "key",
                                           "drag_factor", "points", "method", "tolerance",
                                           "fields", "native", nullptr};
    if (!parse_call(args, kwargs, "O|OOOOOOOOO:trajectory", keywords, &shot_obj, &config_obj, &at_obj, &key_obj, &drag_obj, &points_obj,
                    &method_obj, &tolerance_obj, &fields_obj, &native_obj) ||
        !required(at_obj, "trajectory", "at", 3) ||
        (!is_prepared(shot_obj) && !required(config_obj, "trajectory", "config", 2))) {
        return nullptr;
    }
    Request request;
    Shot shot;
    // One bit per row field, all 14 set (0x3FFF) unless `fields` narrows them.
    unsigned fields = kAllRowFields;
    double drag_factor = 1.0;
    bool want_points = false;
    bool native = false;
    if (!read_drag_factor(drag_obj, drag_factor) || !read_flag(points_obj, want_points) ||
        !read_flag(native_obj, native) || !read_request(key_obj, at_obj, request) ||
        !read_stepping(method_obj, tolerance_obj, shot.stepping) ||
        !read_fields(fields_obj, fields)) {
        return nullptr;
    }
    // The count becomes a double before the multiplication, so a huge `at` cannot wrap around in
    // integer arithmetic. This first check covers the rows alone and refuses an oversized request
    // before the shot is read.
    const double rows_bytes =
        static_cast<double>(request.values.size()) * (native ? kNativeRowBytes : kDictRowBytes);
    const std::string rows_text = std::to_string(request.values.size()) + " rows";
    if (!fits_in_memory(rows_bytes, rows_text)) {
        return nullptr;
    }
    // Judged by the object passed, not by the mask: with native=True even a list naming every
    // field is refused, while None counts as left out.
    if (native && fields_obj != nullptr && fields_obj != Py_None) {
        PyErr_SetString(PyExc_ValueError,
                        "fields choose the entries of dict rows; native rows hold every point");
        return nullptr;
    }

    try {
        if (!read_shot_or_prepared(shot_obj, config_obj, drag_factor, shot)) {
            return nullptr;
        }
        // The rows and the flight they come from, whose points go on with
        // points=True.
        const FlightMemory flight = flight_memory(shot, request_reach(request), want_points);
        // Checks the sum, because the rows and the flight's points are held at the same time while
        // the result is built; each could fit alone and both together not.
        if (!fits_in_memory(rows_bytes + flight.bytes,
                            rows_text + " of a flight of up to " + std::to_string(flight.points) +
                                " points")) {
            return nullptr;
        }
        Flown flown;
        {
            LongWork work;
            // Flies at the elevation stored in the shot; no zero is searched for here. With
            // want_points the integration points stay in flown.points for make_points below.
            flown = fly_to(shot, shot.props.barrel_elevation, request, work.interrupt.asker(),
                           want_points);
        }
        if (!flown.ok) {
            if (!PyErr_Occurred()) {
                raise_flight_error(flown.failure);
            }
            return nullptr;
        }
        // Dict rows are converted one by one, native rows written to one array.
        PyRef rows;
        if (native) {
            rows.reset(native_rows(shot, flown.rows));
        } else {
            // PyList_New leaves its slots empty until the loop fills them, so the list must not
            // reach other Python code before the loop ends. If the allocation fails, the loop is
            // skipped and the test after it returns.
            rows.reset(PyList_New(static_cast<Py_ssize_t>(flown.rows.size())));
            for (std::size_t i = 0; rows && i < flown.rows.size(); ++i) {
                PyObject* row = make_row(row_values(shot, flown.rows[i]), fields);
                // A null row means make_row failed and its error is set; otherwise the row is
                // complete but the call was interrupted, and it still has to be dropped.
                // Py_XDECREF covers both cases, and the PyRef frees the list with the rows already
                // stored.
                if (row == nullptr || rows_interrupted(i)) {
                    Py_XDECREF(row);
                    return nullptr;
                }
                // PyList_SET_ITEM takes over the reference to row, so there is no decref after it.
                PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row);
            }
        }
        if (!rows) {
            return nullptr;
        }
        const Summary summary{shot.props.barrel_elevation, shot.props.stability_coefficient,
                              shot.props.muzzle_velocity, flown.stop};
        // release() gives up the PyRef's hold on the rows, so make_result takes over that
        // reference. The points argument is likewise a reference of its own, hence Py_NewRef for
        // None.
        return make_result(summary, request, rows.release(),
                           want_points ? make_points(flown.points) : Py_NewRef(Py_None), native);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the host ending this thread at exit
        }
        raise_native();
        return nullptr;
    }
}

const char* const kDerivativeEvaluationsDoc =
    "derivative_evaluations($module, /)\n--\n\n"
    "Evaluations of the equations of motion by all flights since the engine loaded\n"
    "(a measure of integration work for benchmarks and tests).";

// The total spans the whole process, so the cost of one flight is the difference between two
// readings, and flights on other threads in between count too. A flight costs one evaluation at
// the start and three per trial step, plus one after a step whose slopes cannot be reused: 50
// accepted adaptive steps in a constant wind make 151, 50 RK4 steps 201.
PyObject* derivative_evaluations(PyObject*, PyObject*) {
    return PyLong_FromLong(total_evaluations());
}

}  // namespace engine
