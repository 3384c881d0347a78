// Rows, result dicts and the native arrays (results.h).
#include "results.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pyref.h"
#include "traj_data.h"

namespace engine {

using trelix::PyRef;
using trelix::TRELIX_ShotProps;
using trelix::TRELIX_V3dT;

// The names are string literals, so the pointer stays valid for good and can be used without the
// interpreter lock. make_result and flight_error both take their "stop" text from here, so a
// flight's end reads the same in a result and in an exception. With no default case, a compiler
// that warns about unhandled enumerators can point out a Stop added without a name; until then it
// would read "none".
const char* stop_name(Stop stop) {
    switch (stop) {
        case Stop::TARGET: return "target";
        case Stop::VELOCITY: return "minimum_velocity";
        case Stop::DROP: return "maximum_drop";
        case Stop::ALTITUDE: return "minimum_altitude";
        case Stop::STEPS: return "step_limit";
        case Stop::NOT_FINITE: return "not_finite";
        case Stop::INTERRUPTED: return "interrupted";
        case Stop::NONE: break;
    }
    return "none";
}

// Takes over `value` whether or not the store succeeds: PyDict_SetItem adds its own reference and
// PyRef drops the one passed in. A caller can therefore pass a freshly made object straight in,
// and must not release it afterwards. The key is the ready-made object in `names`, so no string is
// built per store.
bool put(PyObject* dict, Name key, PyObject* value) {
    PyRef owned(value);
    return owned && PyDict_SetItem(dict, names[key], owned.get()) == 0;
}

// Same ownership as the overload above, but the key's str is made from the C string on each call.
bool put(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

namespace {

// Angle of a deviation seen from the sight. The muzzle row has none: there
// the distance along the line of sight is not 0 but the sight's offset
// projected on it (-sight height x sin(look angle)), and the angle to the
// bore a few inches away would read as tens of degrees.
double correction(double down_range, double distance, double deviation) {
    return down_range <= 0.0 ? 0.0 : trelix::TRELIX_getCorrection(distance, deviation);
}

// The position of a point with the flat-fire Coriolis offsets and the spin
// drift `spin` applied: they are applied here, after the integration.
TRELIX_V3dT row_position(const TRELIX_ShotProps& p, const TRELIX_TrajPoint& point, double spin) {
    // The offsets go on a copy; the integrated point itself stays as it was.
    TRELIX_V3dT position = p.coriolis.adjust_range(point.time, {point.px, point.py, point.pz});
    position.z += spin;
    return position;
}

}  // namespace

// Only the position is corrected for Coriolis and spin; the velocity, and the speed, energy and
// ogw derived from it, come from the integrated point as it is.
RowValues row_values(const Shot& shot, const TRELIX_TrajPoint& point) {
    const TRELIX_ShotProps& p = shot.props;
    // Computed once and used twice: it is added to position.z and also reported alone. The windage
    // therefore already contains the spin drift, and adding the two columns would count it twice.
    const double spin = p.spin_drift(point.time);
    const TRELIX_V3dT position = row_position(p, point, spin);
    const TRELIX_V3dT velocity{point.vx, point.vy, point.vz};

    const double cos_look = std::cos(p.look_angle);
    const double sin_look = std::sin(p.look_angle);
    RowValues r;
    r.time = point.time;
    r.distance = position.x;
    // Rotates the x-y position by the look angle: los_distance runs along the sight line, drop is
    // perpendicular to it and negative below it. With a look angle of 30 degrees, a point at x =
    // 866, y = 500 gives drop = 500 x 0.866 - 866 x 0.5 = 0 and los_distance = 866 x 0.866 + 500 x
    // 0.5 = 1000: it lies on the sight line.
    r.drop = position.y * cos_look - position.x * sin_look;
    r.los_distance = position.x * cos_look + position.y * sin_look;
    // The first argument is the horizontal x, not los_distance, because x is what tells the muzzle
    // row apart.
    r.drop_angle = correction(position.x, r.los_distance, r.drop);
    r.windage = position.z;
    r.windage_angle = correction(position.x, r.los_distance, position.z);
    r.spin_drift = spin;
    r.speed = magnitude(velocity);
    r.mach = point.mach;
    r.energy = trelix::TRELIX_calculateEnergy(p.weight, r.speed);
    r.ogw = trelix::TRELIX_calculateOgw(p.weight, r.speed);
    r.position = position;
    r.velocity = velocity;
    return r;
}

// The order must match the values in row_columns, as nothing but the position ties a name to its
// number. A missing entry would compile and leave a null pointer at the end, which column_names
// would then read as a string.
const char* const kRowColumnNames[kRowColumns] = {
    "time_s",    "distance_ft",       "los_distance_ft", "drop_ft",   "drop_angle_rad",
    "windage_ft", "windage_angle_rad", "spin_drift_ft",   "speed_fps", "mach",
    "energy_ftlb", "ogw_lb"};

void row_columns(const RowValues& r, double* out) {
    // The same order as kRowColumnNames. The position and velocity vectors have no native column;
    // they appear in dict rows only.
    const double values[kRowColumns] = {r.time,    r.distance,      r.los_distance, r.drop,
                                        r.drop_angle, r.windage,    r.windage_angle,
                                        r.spin_drift, r.speed,      r.mach,
                                        r.energy,     r.ogw};
    std::copy(values, values + kRowColumns, out);
}

namespace {

// One row field as its Python value; null with an exception set.
PyObject* row_field(const RowValues& v, unsigned field) {
    // The row fields' Name values double as bit positions in make_row's mask, so they have to run
    // from 0 to kRowFields - 1.
    switch (field) {
        case NAME_time: return PyFloat_FromDouble(v.time);
        case NAME_distance: return api.feet_from_c(v.distance);
        case NAME_los_distance: return api.feet_from_c(v.los_distance);
        case NAME_drop: return api.feet_from_c(v.drop);
        case NAME_drop_angle: return api.rad_from_c(v.drop_angle);
        case NAME_windage: return api.feet_from_c(v.windage);
        case NAME_windage_angle: return api.rad_from_c(v.windage_angle);
        case NAME_spin_drift: return api.feet_from_c(v.spin_drift);
        case NAME_position: return api.v3d_to_vector(&v.position);
        case NAME_velocity: return api.v3d_to_vector(&v.velocity);
        case NAME_speed: return PyFloat_FromDouble(v.speed);
        case NAME_mach: return PyFloat_FromDouble(v.mach);
        case NAME_energy: return PyFloat_FromDouble(v.energy);
        case NAME_ogw: return PyFloat_FromDouble(v.ogw);
        default: break;
    }
    // An exception must be set here, because put takes a null value to mean that its producer has
    // already raised one.
    PyErr_Format(PyExc_SystemError, "no row field %u", field);
    return nullptr;
}

}  // namespace

PyObject* make_row(const RowValues& v, unsigned fields) {
    PyRef row(PyDict_New());
    if (!row) {
        return nullptr;
    }
    // Bit f selects field f: a mask of 5 (binary 101) converts fields 0 and 2 and skips the rest,
    // without creating their Python values. The keys enter the dict in field order. On a failure
    // the half-built dict is dropped with `row`.
    for (unsigned f = 0; f < kRowFields; ++f) {
        if ((fields & (1u << f)) != 0 && !put(row.get(), static_cast<Name>(f), row_field(v, f))) {
            return nullptr;
        }
    }
    return row.release();
}

// ---- Native arrays ---------------------------------------------------------------------

PyObject* double_storage(const std::vector<Py_ssize_t>& shape, double*& data) {
    Py_ssize_t count = 1;
    for (Py_ssize_t extent : shape) {
        // Checks before multiplying that count x extent x 8 bytes still fits a Py_ssize_t. A zero
        // extent is left out to avoid dividing by zero; it makes count 0, which stays 0 for the
        // extents after it. A shape of {3, 12} gives 36 doubles, 288 bytes.
        if (extent != 0 && count > PY_SSIZE_T_MAX / 8 / extent) {
            PyErr_NoMemory();
            return nullptr;
        }
        count *= extent;
    }
    // A null source leaves the bytes uninitialised. `data` is set only on success and is otherwise
    // left as the caller had it.
    PyObject* bytes = PyByteArray_FromStringAndSize(nullptr, count * 8);
    if (bytes != nullptr) {
        data = reinterpret_cast<double*>(PyByteArray_AS_STRING(bytes));
    }
    return bytes;
}

// `shape` must be the one the storage was made with: the cast fails unless the extents multiply to
// the number of doubles. The view holds its own reference to the bytearray, so dropping `storage`
// here leaves the data pointer valid for as long as the view lives, and the bytearray cannot be
// resized meanwhile.
PyObject* double_view(PyObject* storage, const std::vector<Py_ssize_t>& shape) {
    PyRef bytes(storage);
    if (!bytes) {
        return nullptr;
    }
    const Py_ssize_t count = PyByteArray_GET_SIZE(bytes.get()) / 8;
    PyRef view(PyMemoryView_FromObject(bytes.get()));
    PyRef dims(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!view || !dims) {
        return nullptr;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        PyObject* extent = PyLong_FromSsize_t(shape[i]);
        if (extent == nullptr) {
            return nullptr;
        }
        // The tuple takes over `extent`. If a later extent fails, the partly filled tuple is still
        // released properly, since its unset slots are null.
        PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i), extent);
    }
    // An empty view cannot be cast to a shape with a zero extent: keep it flat.
    if (count == 0) {
        return PyObject_CallMethod(view.get(), "cast", "s", "d");
    }
    return PyObject_CallMethod(view.get(), "cast", "sO", "d", dims.get());
}

PyObject* double_array(const std::vector<Py_ssize_t>& shape, double*& data) {
    // A failed allocation passes through as null, with its exception kept.
    return double_view(double_storage(shape, data), shape);
}

PyObject* double_array(const std::vector<double>& values) {
    double* data = nullptr;
    PyObject* array = double_array({static_cast<Py_ssize_t>(values.size())}, data);
    if (array != nullptr) {
        std::copy(values.begin(), values.end(), data);
    }
    return array;
}

// Point i starts at element i x kRowColumns, so the third row starts at 24. With no points the
// loop does not run and the flat empty array is returned.
PyObject* native_rows(const Shot& shot, const std::vector<TRELIX_TrajPoint>& points) {
    double* data = nullptr;
    PyObject* array =
        double_array({static_cast<Py_ssize_t>(points.size()), kRowColumns}, data);
    for (std::size_t i = 0; array != nullptr && i < points.size(); ++i) {
        row_columns(row_values(shot, points[i]), data + i * kRowColumns);
    }
    return array;
}

PyObject* column_names() {
    // Made once (with the lock held, like every caller) and shared: an
    // immutable tuple of interned names, which cost a good part of a short
    // call when made each time.
    static PyObject* made = nullptr;
    if (made == nullptr) {
        PyRef columns(PyTuple_New(kRowColumns));
        if (!columns) {
            return nullptr;
        }
        for (int c = 0; c < kRowColumns; ++c) {
            PyObject* name = PyUnicode_InternFromString(kRowColumnNames[c]);
            if (name == nullptr) {
                return nullptr;
            }
            PyTuple_SET_ITEM(columns.get(), c, name);
        }
        // Stored only once complete: a failure part way leaves `made` null and the next call
        // starts again. The static keeps this reference for good, and each caller gets a new one
        // of its own.
        made = columns.release();
    }
    return Py_NewRef(made);
}

// ---- Results ----------------------------------------------------------------------------

// Every integration point as a py_orbitalquarry_exts.traj_data sequence,
// filled in one copy.
PyObject* make_points(const std::vector<TRELIX_TrajPoint>& points) {
    // Until the fill succeeds the sequence belongs to `seq`, so a failure releases it.
    PyRef seq(PyObject_CallNoArgs(points_type));
    if (!seq || TRELIX_TrajSeq_fill(seq.get(), points.data(),
                                    static_cast<Py_ssize_t>(points.size())) < 0) {
        return nullptr;
    }
    return seq.release();
}

PyObject* make_result(const Summary& summary, const Request& request, PyObject* rows,
                      PyObject* points, bool native) {
    // Both are owned before either is tested, so when one is null the other is still released.
    PyRef owned_rows(rows);
    PyRef owned_points(points);
    if (!owned_rows || !owned_points) {
        return nullptr;
    }
    PyRef result(PyDict_New());
    if (!result) {
        return nullptr;
    }
    PyObject* r = result.get();
    // The chain stops at the first failure, leaving that exception set. release() hands a
    // reference to put only when its turn comes, so if an earlier store fails, `owned_points`
    // still frees the points.
    const bool ok =
        put(r, NAME_rows, owned_rows.release()) &&
        put(r, NAME_key, PyUnicode_FromString(request.name.c_str())) &&
        put(r, NAME_stop, PyUnicode_FromString(stop_name(summary.stop))) &&
        put(r, NAME_stability_coefficient, PyFloat_FromDouble(summary.stability_coefficient)) &&
        put(r, NAME_barrel_elevation, api.rad_from_c(summary.elevation)) &&
        put(r, NAME_muzzle_velocity, PyFloat_FromDouble(summary.muzzle_velocity)) &&
        put(r, NAME_points, owned_points.release()) &&
        (!native || put(r, NAME_columns, column_names()));
    return ok ? result.release() : nullptr;
}

// ---- Failures as exceptions ---------------------------------------------------------------

namespace {

// flight_error handles NONE and INPUT before it asks for a name, so the "input" text does not come
// up from there.
const char* failure_name(Failure kind) {
    switch (kind) {
        case Failure::NOT_REACHED: return "not_reached";
        case Failure::BEYOND_REACH: return "beyond_reach";
        case Failure::TOO_STEEP: return "too_steep";
        case Failure::NO_ZERO: return "no_zero";
        case Failure::ACCURACY_OUT_OF_REACH: return "accuracy_out_of_reach";
        case Failure::NOT_FINITE: return "not_finite";
        case Failure::NONE:
        case Failure::INPUT: break;
    }
    return "input";
}

// A float attribute, None when the failure has no such quantity.
PyObject* quantity(double value) {
    // NaN marks a quantity that was not set. Zero and infinity are real values and pass through as
    // floats.
    return std::isnan(value) ? Py_NewRef(Py_None) : PyFloat_FromDouble(value);
}

// The counterpart of put for attributes, with the same ownership: `value` is taken over in either
// outcome.
bool set_field(PyObject* error, const char* name, PyObject* value) {
    PyRef owned(value);
    return owned && PyObject_SetAttrString(error, name, owned.get()) == 0;
}

}  // namespace

PyObject* flight_error(const FlightFailure& failure, PyObject* input_type) {
    // A failure of kind NONE is also reported as `input_type`, with the message as its only
    // argument and none of the attributes set below.
    if (failure.kind == Failure::NONE || failure.kind == Failure::INPUT) {
        return PyObject_CallFunction(input_type, "s", failure.message.c_str());
    }
    PyRef error(PyObject_CallFunction(flight_error_type, "s", failure.message.c_str()));
    if (!error) {
        return nullptr;
    }
    const bool stopped = failure.stop != Stop::NONE;
    PyObject* e = error.get();
    // Every attribute is set, with None for what does not apply, so a handler can read each one
    // without testing that it exists. A negative `trials` means no count, while 0 is reported as
    // 0. If a store fails, the unfinished error is dropped and that store's exception remains.
    const bool ok =
        set_field(e, "kind", PyUnicode_FromString(failure_name(failure.kind))) &&
        set_field(e, "stop", stopped ? PyUnicode_FromString(stop_name(failure.stop))
                                     : Py_NewRef(Py_None)) &&
        set_field(e, "limit", quantity(failure.limit)) &&
        set_field(e, "argument", failure.argument != nullptr
                                     ? PyUnicode_FromString(failure.argument)
                                     : Py_NewRef(Py_None)) &&
        set_field(e, "key", failure.key.empty() ? Py_NewRef(Py_None)
                                                : PyUnicode_FromString(failure.key.c_str())) &&
        set_field(e, "wanted", quantity(failure.wanted)) &&
        set_field(e, "reached", quantity(failure.reached)) &&
        set_field(e, "time", quantity(failure.time)) &&
        set_field(e, "miss", quantity(failure.miss)) &&
        set_field(e, "trials", failure.trials >= 0 ? PyLong_FromLong(failure.trials)
                                                   : Py_NewRef(Py_None));
    return ok ? error.release() : nullptr;
}

// When the error cannot be made, the exception raised while making it stays current, so the caller
// has one set in either case.
void raise_flight_error(const FlightFailure& failure) {
    PyObject* error = flight_error(failure);
    if (error != nullptr) {
        // The class is taken from the object, since it may be a FlightError or a ValueError.
        // PyErr_SetObject keeps its own reference, so ours is released after it.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
        Py_DECREF(error);
    }
}

}  // namespace engine
