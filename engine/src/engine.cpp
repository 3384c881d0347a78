// trelix_example_engine: a point-mass trajectory engine built on
// py_orbitalquarry_exts.bind, the way an engine uses it.
//
// Per shot the engine reads one TRELIX_ShotProps and one TRELIX_Config
// through the C-API table, integrates the equations of motion natively
// with the core's physics (integrate.h: a step-controlled third-order
// method by default, fixed-step fourth-order Runge-Kutta on request), and
// hands rows back as py_orbitalquarry values through the table's
// converters, or as native points.
//
// Python view:
//
//     zero_elevation(shot, config, zero_distance, drag_factor=1.0,
//                    method="adaptive", tolerance=None) -> Angular
//         barrel elevation (from the horizontal) that puts the trajectory
//         on the line of sight at `zero_distance` (a Distance along the
//         line of sight, or feet)
//     trajectory(shot, config, at, key="position.x", drag_factor=1.0,
//                points=False, method="adaptive", tolerance=None,
//                fields=None, native=False) -> dict
//         rows (dicts of the `fields` asked for, default all) where the
//         trajectory attribute `key` takes the values in `at`; with
//         native=True the rows as one
//         py_orbitalquarry_exts.traj_data.NativizedBaseTrajSeq; with
//         points=True also every integration point as one
//     trajectories(shots, config, at, ...) -> list or dict     (batch.cpp)
//         many shots, or one shot and its variations, on native threads
//     monte_carlo(shot, config, distance, n, spreads, seed, ...) -> dict
//         impacts and hit probability of sampled shots   (monte_carlo.cpp)
//
// The native flight and zero search may run without the interpreter lock
// (flight.h): the batch calls run them on a pool of threads (parallel.h).
//
// method "adaptive" controls the error of every step against `tolerance`
// (integrate.h, kDefaultTolerance); "rk4" takes fixed steps of 0.0025 s
// times config.cStepMultiplier.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "flight.h"
#include "integrate.h"
#include "parallel.h"
#include "pyref.h"

namespace engine {

using trelix::PyRef;
using trelix::TRELIX_BaseTrajData_InterpKey;
using trelix::TRELIX_Config;
using trelix::TRELIX_ShotProps;
using trelix::TRELIX_V3dT;
using trelix::TRELIX_WindSock;

trelix::TRELIX_CApi api;

namespace {

// py_orbitalquarry_exts.traj_data.NativizedBaseTrajSeq, whose instances the
// engine fills natively (traj_data.h); taken when the module loads.
PyObject* seq_type = nullptr;

// Trials of one zero search at most, whatever cMaxIterations allows: a
// converging search needs a few dozen, so more means the accuracy cannot
// be reached with this step size.
constexpr int kMaxZeroTrials = 200;
// How long a single call's native work runs before it lets the lock go
// (LongWork), and then on the main thread how long between two looks at
// the signal handlers.
constexpr auto kReleaseAfter = std::chrono::microseconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Identity of the interpreter's main thread, the one that handles signals.
unsigned long main_thread_ident = 0;

}  // namespace

std::string text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.6g", value);
    return buffer;
}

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
        PyEval_RestoreThread(released);
        const bool raised = PyErr_CheckSignals() < 0;
        released = PyEval_SaveThread();
        if (raised) {
            stop.store(true, std::memory_order_relaxed);
        }
    }
    return stop.load(std::memory_order_relaxed);
}

LongWork::LongWork() {
    interrupt.mode = Interrupt::Mode::HOLDING;
    interrupt.main_thread = PyThread_get_thread_ident() == main_thread_ident;
    interrupt.started = std::chrono::steady_clock::now();
}

LongWork::~LongWork() {
    if (interrupt.mode == Interrupt::Mode::RELEASED) {
        PyEval_RestoreThread(interrupt.released);
    }
}

// ---- Input checks ---------------------------------------------------------------------

// The readers hand on whatever numbers the Python objects hold; a NaN or an
// impossible value (a negative BC, a pressure of 0) would fly and come back
// as rows of nonsense. Every number the engine reads is checked here, once,
// before any integration.
namespace {

enum class Need { FINITE, POSITIVE, NOT_NEGATIVE, NOT_NAN, ABOVE_ABSOLUTE_ZERO, BELOW_VERTICAL };

struct Input {
    const char* name;  // where the value comes from, as the user wrote it
    double value;
    Need need;
    const char* unit;  // appended to the value in the message
};

bool meets(double value, Need need) {
    switch (need) {
        case Need::FINITE: return std::isfinite(value);
        case Need::POSITIVE: return std::isfinite(value) && value > 0.0;
        case Need::NOT_NEGATIVE: return std::isfinite(value) && value >= 0.0;
        case Need::NOT_NAN: return !std::isnan(value);
        case Need::ABOVE_ABSOLUTE_ZERO: return std::isfinite(value) && value > -273.15;
        case Need::BELOW_VERTICAL: return std::isfinite(value) && std::fabs(value) < kPi / 2.0;
    }
    return false;
}

const char* need_text(Need need) {
    switch (need) {
        case Need::FINITE: return "a finite number";
        case Need::POSITIVE: return "a finite number > 0";
        case Need::NOT_NEGATIVE: return "a finite number >= 0";
        case Need::NOT_NAN: return "a number (not NaN)";
        case Need::ABOVE_ABSOLUTE_ZERO: return "a finite temperature above -273.15";
        case Need::BELOW_VERTICAL: return "a finite angle between -90 and 90 degrees";
    }
    return "valid";
}

// False with ValueError "<name> must be <need>, got <value> <unit>" for
// the first input in `inputs` that fails its need.
bool check(std::initializer_list<Input> inputs) {
    for (const Input& in : inputs) {
        if (!meets(in.value, in.need)) {
            PyErr_Format(PyExc_ValueError, "%s must be %s, got %s%s%s", in.name,
                         need_text(in.need), text(in.value).c_str(), *in.unit ? " " : "",
                         in.unit);
            return false;
        }
    }
    return true;
}

}  // namespace

bool valid_inputs(const Shot& shot) {
    const TRELIX_ShotProps& p = shot.props;
    const TRELIX_Config& c = shot.config;
    const trelix::TRELIX_Atmosphere& a = p.atmo;
    const trelix::TRELIX_Coriolis& k = p.coriolis;
    // Causes before consequences: the atmosphere's temperature and pressure
    // come before the density and speed of sound computed from them.
    if (!check({
            {"cStepMultiplier", c.cStepMultiplier, Need::POSITIVE, ""},
            {"cZeroFindingAccuracy", c.cZeroFindingAccuracy, Need::NOT_NEGATIVE, "ft"},
            {"cMinimumVelocity", c.cMinimumVelocity, Need::FINITE, "ft/s"},
            {"cMaximumDrop", c.cMaximumDrop, Need::FINITE, "ft"},
            {"cGravityConstant", c.cGravityConstant, Need::FINITE, "ft/s^2"},
            {"cMinimumAltitude", c.cMinimumAltitude, Need::FINITE, "ft"},
            {"muzzle velocity", p.muzzle_velocity, Need::POSITIVE, "ft/s"},
            {"ammo.dm.BC", p.bc, Need::POSITIVE, ""},
            {"ammo.dm.weight", p.weight, Need::POSITIVE, "gr"},
            {"ammo.dm.diameter", p.diameter, Need::NOT_NEGATIVE, "in"},
            {"ammo.dm.length", p.length, Need::NOT_NEGATIVE, "in"},
            {"weapon.twist", p.twist, Need::FINITE, "in"},
            {"weapon.sight_height", p.sight_height, Need::FINITE, "ft"},
            {"look_angle", p.look_angle, Need::BELOW_VERTICAL, "rad"},
            {"barrel_elevation", p.barrel_elevation, Need::BELOW_VERTICAL, "rad"},
            {"barrel_azimuth", p.barrel_azimuth, Need::FINITE, "rad"},
            {"cant_angle cosine", p.cant_cosine, Need::FINITE, ""},
            {"cant_angle sine", p.cant_sine, Need::FINITE, ""},
            {"atmo.altitude", p.altitude, Need::FINITE, "ft"},
            {"atmosphere temperature (atmo._t0)", a._t0, Need::ABOVE_ABSOLUTE_ZERO, "C"},
            {"atmosphere base altitude (atmo._a0)", a._a0, Need::FINITE, "ft"},
            {"atmosphere pressure (atmo._p0)", a._p0, Need::POSITIVE, "hPa"},
            {"atmo.cLowestTempC", a.cLowestTempC, Need::ABOVE_ABSOLUTE_ZERO, "C"},
            {"atmosphere speed of sound (atmo._mach)", a._mach, Need::POSITIVE, "ft/s"},
            {"atmo.density_ratio", a.density_ratio, Need::POSITIVE, ""},
            {"coriolis sin_lat", k.sin_lat, Need::FINITE, ""},
            {"coriolis cos_lat", k.cos_lat, Need::FINITE, ""},
            {"coriolis sin_az", k.sin_az, Need::FINITE, ""},
            {"coriolis cos_az", k.cos_az, Need::FINITE, ""},
            {"coriolis range_east", k.range_east, Need::FINITE, ""},
            {"coriolis range_north", k.range_north, Need::FINITE, ""},
            {"coriolis cross_east", k.cross_east, Need::FINITE, ""},
            {"coriolis cross_north", k.cross_north, Need::FINITE, ""},
            {"coriolis muzzle_velocity_fps", k.muzzle_velocity_fps, Need::FINITE, "ft/s"},
            {"stability coefficient", p.stability_coefficient, Need::NOT_NEGATIVE, ""},
        })) {
        return false;
    }
    // A negative coefficient would push the bullet faster: the table's drag
    // coefficients (each segment's value at its left end) must be >= 0.
    for (std::size_t i = 0; i < p.curve.size(); ++i) {
        const trelix::TRELIX_CurvePoint& s = p.curve[i];
        if (!check({{"ammo.dm.drag_table cubic coefficient", s.a, Need::FINITE, ""},
                    {"ammo.dm.drag_table cubic coefficient", s.b, Need::FINITE, ""},
                    {"ammo.dm.drag_table cubic coefficient", s.c, Need::FINITE, ""},
                    {"ammo.dm.drag_table drag coefficient", s.d, Need::NOT_NEGATIVE, ""}})) {
            return false;
        }
    }
    // The table's last point is the end of the last segment, no segment's
    // left end: its coefficient is the last segment's value there (rounding
    // aside, hence the small allowance).
    const std::size_t knots = p.mach_list.size();
    if (!p.curve.empty() && knots == p.curve.size() + 1) {
        const trelix::TRELIX_CurvePoint& s = p.curve.back();
        const double dx = p.mach_list[knots - 1] - p.mach_list[knots - 2];
        const double last = ((s.a * dx + s.b) * dx + s.c) * dx + s.d;
        if (!(last >= -1e-9) &&
            !check({{"ammo.dm.drag_table drag coefficient", last, Need::NOT_NEGATIVE, ""}})) {
            return false;
        }
    }
    for (double mach : p.mach_list) {
        if (!check({{"ammo.dm.drag_table Mach number", mach, Need::FINITE, ""}})) {
            return false;
        }
    }
    for (const trelix::TRELIX_Wind& w : p.wind_sock.winds) {
        if (!check({{"wind velocity", w.velocity, Need::FINITE, "ft/s"},
                    {"wind direction_from", w.direction_from, Need::FINITE, "rad"},
                    {"wind until_distance", w.until_distance, Need::NOT_NAN, "ft"},
                    {"wind MAX_DISTANCE_FEET", w.MAX_DISTANCE_FEET, Need::NOT_NAN, "ft"}})) {
            return false;
        }
    }
    return true;
}

// ---- Shot: the native records of one call -------------------------------------------

// The method and tolerance keywords of a call (null when not given). False
// with ValueError set.
bool read_stepping(PyObject* method_obj, PyObject* tolerance_obj, Stepping& stepping) {
    stepping.method = Method::ADAPTIVE;
    if (!optional_text(method_obj, "method")) {
        return false;
    }
    if (method_obj != nullptr) {
        if (PyUnicode_CompareWithASCIIString(method_obj, "rk4") == 0) {
            stepping.method = Method::RK4;
        } else if (PyUnicode_CompareWithASCIIString(method_obj, "adaptive") != 0) {
            PyErr_Format(PyExc_ValueError, "method must be 'adaptive' or 'rk4', got %R",
                         method_obj);
            return false;
        }
    }
    stepping.tolerance = kDefaultTolerance;
    if (tolerance_obj != nullptr && tolerance_obj != Py_None) {
        const double tolerance = PyFloat_AsDouble(tolerance_obj);
        if (tolerance == -1.0 && PyErr_Occurred()) {
            return false;
        }
        if (!(tolerance > 0.0) || !std::isfinite(tolerance)) {
            PyErr_Format(PyExc_ValueError, "tolerance must be a finite number > 0, got %s",
                         text(tolerance).c_str());
            return false;
        }
        stepping.tolerance = tolerance;
    }
    return true;
}


// Reads the shot and the config through the table, once per call. False
// with a Python exception set (the readers' own, or a check of ours).
bool read_shot(PyObject* shot_obj, PyObject* config_obj, double drag_factor, Shot& shot) {
    // The optional value of the shot reader is handed to engines unchanged;
    // this engine takes it as a multiplier of the drag curve.
    trelix::TRELIX_ShotProps_OptArgs options{1, drag_factor};
    shot.props = api.TRELIX_ShotProps_from_pyobject(shot_obj, &options);
    if (PyErr_Occurred()) {
        return false;
    }
    shot.config = api.TRELIX_Config_from_pyobject(config_obj);
    if (PyErr_Occurred()) {
        return false;
    }
    if (!valid_inputs(shot)) {
        return false;
    }
    shot.stepping.time_step = kBaseTimeStep * shot.config.cStepMultiplier;
    return true;
}

std::string stop_reason(const Shot& shot, Stop stop) {
    const TRELIX_Config& c = shot.config;
    switch (stop) {
        case Stop::VELOCITY:
            return "the velocity fell below cMinimumVelocity (" + text(c.cMinimumVelocity) +
                   " ft/s)";
        case Stop::DROP:
            return "the drop passed cMaximumDrop (" + text(c.cMaximumDrop) + " ft)";
        case Stop::ALTITUDE:
            return "the altitude fell below cMinimumAltitude (" + text(c.cMinimumAltitude) +
                   " ft)";
        case Stop::STEPS:
            return "the step limit of " + std::to_string(kMaxSteps) + " steps was reached";
        case Stop::NOT_FINITE:
            return "the integration produced non-finite values";
        case Stop::INTERRUPTED:
            return "the computation was interrupted";
        case Stop::TARGET:
        case Stop::NONE:
            break;
    }
    return "the requested end was reached";
}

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

// ---- Rows -----------------------------------------------------------------------------

namespace {

// The names of a row's fields, in their order in a row, and of the result's
// keys: made and interned once when the module loads, not per row.
#define ENGINE_ROW_FIELDS(X)                                                              \
    X(time) X(distance) X(los_distance) X(drop) X(drop_angle) X(windage) X(windage_angle) \
    X(spin_drift) X(position) X(velocity) X(speed) X(mach) X(energy) X(ogw)
#define ENGINE_RESULT_KEYS(X) \
    X(rows) X(key) X(stop) X(stability_coefficient) X(barrel_elevation) X(muzzle_velocity) X(points)

enum Name : unsigned {
#define ENGINE_NAME(n) NAME_##n,
    ENGINE_ROW_FIELDS(ENGINE_NAME) ENGINE_RESULT_KEYS(ENGINE_NAME)
#undef ENGINE_NAME
    kNames
};
constexpr unsigned kRowFields = NAME_rows;  // the row fields come first
constexpr unsigned kAllRowFields = (1u << kRowFields) - 1;
const char* const kNameTexts[kNames] = {
#define ENGINE_NAME(n) #n,
    ENGINE_ROW_FIELDS(ENGINE_NAME) ENGINE_RESULT_KEYS(ENGINE_NAME)
#undef ENGINE_NAME
};
PyObject* names[kNames] = {};

// Stores a new reference under the interned name `key`; false when `value`
// is null (its producer's exception stays) or the store fails.
bool put(PyObject* dict, Name key, PyObject* value) {
    PyRef owned(value);
    return owned && PyDict_SetItem(dict, names[key], owned.get()) == 0;
}

}  // namespace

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
    TRELIX_V3dT position = p.coriolis.adjust_range(point.time, {point.px, point.py, point.pz});
    position.z += spin;
    return position;
}

}  // namespace

RowValues row_values(const Shot& shot, const TRELIX_TrajPoint& point) {
    const TRELIX_ShotProps& p = shot.props;
    const double spin = p.spin_drift(point.time);
    const TRELIX_V3dT position = row_position(p, point, spin);
    const TRELIX_V3dT velocity{point.vx, point.vy, point.vz};

    const double cos_look = std::cos(p.look_angle);
    const double sin_look = std::sin(p.look_angle);
    RowValues r;
    r.time = point.time;
    r.distance = position.x;
    r.drop = position.y * cos_look - position.x * sin_look;
    r.los_distance = position.x * cos_look + position.y * sin_look;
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

const char* const kRowColumnNames[kRowColumns] = {
    "time_s",    "distance_ft",       "los_distance_ft", "drop_ft",   "drop_angle_rad",
    "windage_ft", "windage_angle_rad", "spin_drift_ft",   "speed_fps", "mach",
    "energy_ftlb", "ogw_lb"};

void row_columns(const RowValues& r, double* out) {
    const double values[kRowColumns] = {r.time,    r.distance,      r.los_distance, r.drop,
                                        r.drop_angle, r.windage,    r.windage_angle,
                                        r.spin_drift, r.speed,      r.mach,
                                        r.energy,     r.ogw};
    std::copy(values, values + kRowColumns, out);
}

namespace {

// One row field as its Python value; null with an exception set.
PyObject* row_field(const RowValues& v, unsigned field) {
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
    PyErr_Format(PyExc_SystemError, "no row field %u", field);
    return nullptr;
}

}  // namespace

PyObject* make_row(const RowValues& v, unsigned fields) {
    PyRef row(PyDict_New());
    if (!row) {
        return nullptr;
    }
    for (unsigned f = 0; f < kRowFields; ++f) {
        if ((fields & (1u << f)) != 0 && !put(row.get(), static_cast<Name>(f), row_field(v, f))) {
            return nullptr;
        }
    }
    return row.release();
}

namespace {

// The mask of the row fields named in `fields_obj` (an iterable of str;
// null or None: all). False with TypeError or ValueError set.
bool read_fields(PyObject* fields_obj, unsigned& mask) {
    mask = kAllRowFields;
    if (fields_obj == nullptr || fields_obj == Py_None) {
        return true;
    }
    if (PyUnicode_Check(fields_obj)) {
        PyErr_SetString(PyExc_TypeError, "fields must be a sequence of field names, not a str");
        return false;
    }
    PyRef iterator(PyObject_GetIter(fields_obj));
    if (!iterator) {
        return false;
    }
    mask = 0;
    while (PyRef item{PyIter_Next(iterator.get())}) {
        if (!PyUnicode_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "row field names must be str, not %.200s",
                         Py_TYPE(item.get())->tp_name);
            return false;
        }
        unsigned f = 0;
        while (f < kRowFields && PyUnicode_Compare(item.get(), names[f]) != 0) {
            ++f;
        }
        if (f == kRowFields) {
            if (PyErr_Occurred()) {
                return false;
            }
            PyErr_Format(PyExc_ValueError, "unknown row field %R", item.get());
            return false;
        }
        mask |= 1u << f;
    }
    return !PyErr_Occurred();
}

// Every integration point as a py_orbitalquarry_exts.traj_data sequence,
// filled in one copy.
PyObject* make_points(const std::vector<TRELIX_TrajPoint>& points) {
    PyRef seq(PyObject_CallNoArgs(seq_type));
    if (!seq || TRELIX_TrajSeq_fill(seq.get(), points.data(),
                                    static_cast<Py_ssize_t>(points.size())) < 0) {
        return nullptr;
    }
    return seq.release();
}

// A requested value in the key's unit: feet for positions, ft/s for
// velocities, seconds or Mach as given.
bool request_value(PyObject* item, TRELIX_BaseTrajData_InterpKey key, const char* what,
                   double& out) {
    switch (key) {
        case TRELIX_BaseTrajData_InterpKey::POS_X:
        case TRELIX_BaseTrajData_InterpKey::POS_Y:
        case TRELIX_BaseTrajData_InterpKey::POS_Z:
            return number_from(item, "_feet", what, out);
        case TRELIX_BaseTrajData_InterpKey::VEL_X:
        case TRELIX_BaseTrajData_InterpKey::VEL_Y:
        case TRELIX_BaseTrajData_InterpKey::VEL_Z:
            return number_from(item, "_fps", what, out);
        default:
            return number_from(item, nullptr, what, out);
    }
}

// What a value read through `accessor` may also be, for messages.
const char* unit_kind(const char* accessor) {
    if (accessor == nullptr) {
        return "";
    }
    if (std::strcmp(accessor, "_feet") == 0) {
        return " or a Distance";
    }
    if (std::strcmp(accessor, "_fps") == 0) {
        return " or a Velocity";
    }
    return std::strcmp(accessor, "_rad") == 0 ? " or an Angular" : "";
}

}  // namespace

NativeError native_error() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return {PyExc_MemoryError, "out of memory"};
    } catch (const std::invalid_argument& e) {
        return {PyExc_ValueError, e.what()};
    } catch (const std::domain_error& e) {
        return {PyExc_ValueError, e.what()};
    } catch (const std::exception& e) {
        return {PyExc_RuntimeError, e.what()};
    } catch (...) {
        return {PyExc_RuntimeError, "Unknown exception"};
    }
}

void raise_native() {
    const NativeError error = native_error();
    if (error.type == PyExc_MemoryError) {
        PyErr_NoMemory();
    } else {
        PyErr_SetString(error.type, error.message);
    }
}

bool number_from(PyObject* item, const char* accessor, const char* what, double& out) {
    PyRef raw;
    if (accessor != nullptr) {
        // One read of the accessor: a missing one means a plain number.
        raw.reset(PyObject_GetAttrString(item, accessor));
        if (raw) {
            item = raw.get();
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            return false;
        }
    }
    // Something with no number in it at all is refused here, by name; the
    // errors of a conversion that runs (a raising __float__) stay its own.
    const PyNumberMethods* number = Py_TYPE(item)->tp_as_number;
    if (!PyFloat_Check(item) &&
        (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr))) {
        PyErr_Format(PyExc_TypeError, "%s must be a number%s, got %.100s", what,
                     unit_kind(accessor), Py_TYPE(item)->tp_name);
        return false;
    }
    out = PyFloat_AsDouble(item);
    if (out == -1.0 && PyErr_Occurred()) {
        return false;
    }
    if (std::isnan(out)) {
        PyErr_Format(PyExc_ValueError, "%s must not be NaN", what);
        return false;
    }
    return true;
}

bool read_drag_factor(PyObject* obj, double& drag_factor) {
    drag_factor = 1.0;
    if (obj == nullptr) {
        return true;
    }
    if (!number_from(obj, nullptr, "drag_factor", drag_factor)) {
        return false;
    }
    if (drag_factor >= 0.0 && std::isfinite(drag_factor)) {
        return true;
    }
    PyErr_Format(PyExc_ValueError, "drag_factor must be a finite number >= 0, got %s",
                 text(drag_factor).c_str());
    return false;
}

bool read_flag(PyObject* obj, bool& flag) {
    const int truth = obj == nullptr ? 0 : PyObject_IsTrue(obj);
    flag = truth > 0;
    return truth >= 0;
}

bool optional_text(PyObject* obj, const char* what) {
    if (obj == nullptr || PyUnicode_Check(obj)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(obj)->tp_name);
    return false;
}

PyObject* items_of(PyObject* obj, const char* message) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
        PyDict_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s, got %.100s", message, Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (PyTuple_CheckExact(obj)) {
        return Py_NewRef(obj);
    }
    const std::string refused = std::string(message) + ", got " + Py_TYPE(obj)->tp_name;
    PyRef fast(PySequence_Fast(obj, refused.c_str()));
    return fast ? PySequence_Tuple(fast.get()) : nullptr;
}

bool read_entries(PyObject* dict, const std::string& what, std::initializer_list<Entry> entries) {
    if (PyDict_GET_SIZE(dict) == 0) {
        return true;
    }
    PyRef items(PyDict_Items(dict));
    if (!items) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        const Entry* entry = nullptr;
        for (const Entry& e : entries) {
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, e.name) == 0) {
                entry = &e;
            }
        }
        if (entry == nullptr) {
            std::string known;
            for (const Entry& e : entries) {
                known += (known.empty() ? "" : ", ") + std::string(e.name);
            }
            PyErr_Format(PyExc_ValueError, "%s has an unknown entry %R (known: %s)",
                         what.c_str(), key, known.c_str());
            return false;
        }
        const std::string name = what + "[" + entry->name + "]";
        double value = 0.0;
        if (!number_from(PyTuple_GET_ITEM(pair, 1), entry->accessor, name.c_str(), value)) {
            return false;
        }
        if (!std::isfinite(value)) {
            PyErr_Format(PyExc_ValueError, "%s must be finite, got %s", name.c_str(),
                         text(value).c_str());
            return false;
        }
        *entry->out = value;
    }
    return true;
}

bool parse_arguments(PyObject* args, PyObject* kwargs, const char* function, int required,
                     std::initializer_list<Argument> parameters) {
    const Argument* list = parameters.begin();
    const Py_ssize_t count = static_cast<Py_ssize_t>(parameters.size());
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function,
                     count, given);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        *list[i].value = i < given ? PyTuple_GET_ITEM(args, i) : nullptr;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (kwargs != nullptr && PyDict_Next(kwargs, &position, &key, &value)) {
        Py_ssize_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(key, list[i].name) != 0) {
            ++i;
        }
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R",
                         function, key);
            return false;
        }
        if (i < given) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         function, list[i].name);
            return false;
        }
        *list[i].value = value;
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (*list[i].value == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)",
                         function, list[i].name, i + 1);
            return false;
        }
    }
    return true;
}

bool read_request(PyObject* key_obj, PyObject* at_obj, Request& request) {
    if (!optional_text(key_obj, "key")) {
        return false;
    }
    const TRELIX_BaseTrajData_InterpKey key =
        key_obj == nullptr ? TRELIX_BaseTrajData_InterpKey::POS_X : api._attribute_to_key(key_obj);
    if (PyErr_Occurred()) {
        return false;
    }
    PyRef key_name(api._key_to_attribute(key));
    if (!key_name) {
        return false;
    }
    const char* name = PyUnicode_AsUTF8(key_name.get());
    if (name == nullptr) {
        return false;
    }
    request.key = key;
    request.name = name;

    PyRef at(items_of(at_obj, "'at' must be a sequence of values"));
    if (!at) {
        return false;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(at.get());
    request.values.clear();
    for (Py_ssize_t i = 0; i < count; ++i) {
        double value = 0.0;
        const std::string what = "at[" + std::to_string(i) + "]";
        if (!request_value(PyTuple_GET_ITEM(at.get(), i), key, what.c_str(), value)) {
            return false;
        }
        if (value < 0.0 && (key == TRELIX_BaseTrajData_InterpKey::POS_X ||
                            key == TRELIX_BaseTrajData_InterpKey::TIME)) {
            PyErr_Format(PyExc_ValueError, "requested %U values must not be negative, got %s",
                         key_name.get(), text(value).c_str());
            return false;
        }
        request.values.push_back(value);
    }
    return true;
}

PyObject* make_result(const Summary& summary, const Request& request, PyObject* rows,
                      PyObject* points) {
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
    const bool ok =
        put(r, NAME_rows, owned_rows.release()) &&
        put(r, NAME_key, PyUnicode_FromString(request.name.c_str())) &&
        put(r, NAME_stop, PyUnicode_FromString(stop_name(summary.stop))) &&
        put(r, NAME_stability_coefficient, PyFloat_FromDouble(summary.stability_coefficient)) &&
        put(r, NAME_barrel_elevation, api.rad_from_c(summary.elevation)) &&
        put(r, NAME_muzzle_velocity, PyFloat_FromDouble(summary.muzzle_velocity)) &&
        put(r, NAME_points, owned_points.release());
    return ok ? result.release() : nullptr;
}

bool read_zero_distance(PyObject* distance_obj, double& zero_feet) {
    if (!number_from(distance_obj, "_feet", "zero_distance", zero_feet)) {
        return false;
    }
    if (!(zero_feet > 0.0) || !std::isfinite(zero_feet)) {
        PyErr_Format(PyExc_ValueError, "zero distance must be positive, got %s ft",
                     text(zero_feet).c_str());
        return false;
    }
    return true;
}

// ---- zero_elevation -------------------------------------------------------------------

namespace {

// One trial of the zero search: where the trajectory is `x_target` feet
// down range, its (Coriolis-adjusted) height above the line of sight.
struct Probe {
    bool reached = false;  // false: the flight ended short of x_target
    double height = 0.0;
    double end_x = 0.0;    // how far the flight got
    Stop stop = Stop::NONE;
};

Probe probe(const Shot& shot, double elevation, double x_target, Interrupt& interrupt) {
    const Flight flight = fly(shot.props, shot.config, shot.stepping, elevation, x_target,
                              INFINITY, [&interrupt] { return interrupt.poll(); });
    Probe result;
    result.end_x = flight.points.back().px;
    result.stop = flight.stop;
    TRELIX_TrajPoint point{};
    Cursor cursor;
    if (flight.stop != Stop::INTERRUPTED &&
        interpolate(shot.props, flight, TRELIX_BaseTrajData_InterpKey::POS_X, x_target, cursor,
                    point)) {
        const TRELIX_V3dT adjusted = shot.props.coriolis.adjust_range(
            point.time, TRELIX_V3dT{point.px, point.py, point.pz});
        result.reached = true;
        result.height = adjusted.y - adjusted.x * std::tan(shot.props.look_angle);
    }
    return result;
}

}  // namespace

// On the low branch of the trajectories the height at the zero distance
// grows with the elevation, and a flight that ends short counts as below
// the line. The search first brackets the root (angle corrections from each
// miss, or widening raises while the shot falls short), then narrows the
// bracket by regula falsi (Illinois variant). Every trial after the first
// counts against cMaxIterations.
bool find_zero(const Shot& shot, double zero_feet, double& elevation_out, std::string& error,
               Interrupt& interrupt) {
    const TRELIX_Config& c = shot.config;
    if (c.cMaxIterations < 1) {
        error = "cMaxIterations must be at least 1, got " + std::to_string(c.cMaxIterations);
        return false;
    }
    const double look = shot.props.look_angle;
    const double x_target = zero_feet * std::cos(look);
    // Drag brings the elevation of longest reach below 45 degrees above the
    // line of sight: higher raises cannot help.
    const double highest = std::fmin(look + kPi / 4.0, kPi / 2.0);

    enum class Side { NONE, LOW, HIGH };
    double lo = 0.0, hi = 0.0;    // elevations below / above the line of sight
    Probe at_lo, at_hi;
    double f_lo = 0.0, f_hi = 0.0;  // their (Illinois-weighted) heights
    bool have_lo = false, have_hi = false;
    Side last = Side::NONE;
    double raise = 0.5 * kPi / 180.0;
    Probe farthest;
    double closest = INFINITY;  // smallest miss of a trial that reached the zero

    double elevation = look;
    for (int trial = 0;; ++trial) {
        const Probe p = probe(shot, elevation, x_target, interrupt);
        if (p.stop == Stop::INTERRUPTED || interrupt.poll()) {
            error.clear();
            return false;
        }
        if (trial == 0 || p.end_x > farthest.end_x) {
            farthest = p;
        }
        if (p.reached) {
            closest = std::fmin(closest, std::fabs(p.height));
        }
        if (p.reached && std::fabs(p.height) < c.cZeroFindingAccuracy) {
            elevation_out = elevation;
            return true;
        }
        const Side side = (!p.reached || p.height < 0.0) ? Side::LOW : Side::HIGH;
        if (side == Side::LOW) {
            lo = elevation;
            at_lo = p;
            f_lo = p.height;
            have_lo = true;
            if (last == Side::LOW && have_hi) {
                f_hi /= 2.0;  // the high end survived twice: weigh it less
            }
        } else {
            hi = elevation;
            at_hi = p;
            f_hi = p.height;
            have_hi = true;
            if (last == Side::HIGH && have_lo) {
                f_lo /= 2.0;
            }
        }
        last = side;

        if (!have_hi && !p.reached && elevation >= highest) {
            error = "zero distance " + text(zero_feet) +
                    " ft is beyond the reach of this shot: the trajectory gets no farther than " +
                    text(farthest.end_x) + " ft down range, where " +
                    stop_reason(shot, farthest.stop);
            return false;
        }
        if (trial >= c.cMaxIterations) {
            const std::string miss =
                p.reached ? "misses the line of sight by " + text(p.height) + " ft"
                          : "ends short of it, at " + text(p.end_x) + " ft";
            error = "no zero found for " + text(zero_feet) + " ft within cMaxIterations (" +
                    std::to_string(c.cMaxIterations) + "): the last trajectory " + miss +
                    " (cZeroFindingAccuracy " + text(c.cZeroFindingAccuracy) + " ft)";
            return false;
        }

        // The accuracy is out of reach when the bracket has shrunk to
        // neighbouring angles or the trials run out: an accuracy of 0, or
        // below the rounding noise of the integration.
        const double middle = 0.5 * (lo + hi);
        const bool collapsed = have_lo && have_hi && (middle == lo || middle == hi);
        if (collapsed || trial + 1 >= kMaxZeroTrials) {
            error = "cZeroFindingAccuracy " + text(c.cZeroFindingAccuracy) +
                    " ft cannot be reached for " + text(zero_feet) + " ft: after " +
                    std::to_string(trial + 1) +
                    " trials the closest trajectory misses the line of sight by " +
                    text(closest) + " ft";
            return false;
        }

        if (have_lo && have_hi) {
            elevation = middle;
            if (at_lo.reached && at_hi.reached) {
                const double secant = hi - f_hi * (hi - lo) / (f_hi - f_lo);
                if (secant > lo && secant < hi) {
                    elevation = secant;
                }
            }
        } else if (p.reached) {
            // Turn the barrel by the angle the miss subtends at the zero.
            elevation = std::fmin(elevation - std::atan2(p.height, zero_feet), highest);
        } else {
            // Short, with nothing above the line yet: raise further.
            elevation = std::fmin(elevation + raise, highest);
            raise *= 2.0;
        }
    }
}

namespace {

PyObject* zero_elevation(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shot_obj, *config_obj, *distance_obj, *drag_obj, *method_obj, *tolerance_obj;
    if (!parse_arguments(args, kwargs, "zero_elevation", 3,
                         {{"shot", &shot_obj},
                          {"config", &config_obj},
                          {"zero_distance", &distance_obj},
                          {"drag_factor", &drag_obj},
                          {"method", &method_obj},
                          {"tolerance", &tolerance_obj}})) {
        return nullptr;
    }
    Shot shot;
    double drag_factor = 1.0;
    if (!read_drag_factor(drag_obj, drag_factor) ||
        !read_stepping(method_obj, tolerance_obj, shot.stepping)) {
        return nullptr;
    }
    double zero_feet = 0.0;
    if (!read_zero_distance(distance_obj, zero_feet)) {
        return nullptr;
    }
    try {
        if (!read_shot(shot_obj, config_obj, drag_factor, shot)) {
            return nullptr;
        }
        double elevation = 0.0;
        std::string error;
        bool found = false;
        {
            LongWork work;
            found = find_zero(shot, zero_feet, elevation, error, work.interrupt);
        }
        if (!found) {
            // Interrupted: the signal handler's exception is set already.
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ValueError, error.c_str());
            }
            return nullptr;
        }
        return api.rad_from_c(elevation);
    } catch (...) {
        raise_native();
        return nullptr;
    }
}

}  // namespace

// ---- trajectory -----------------------------------------------------------------------

bool fly_to(const Shot& shot, double elevation, const Request& request,
            std::vector<TRELIX_TrajPoint>& rows, Stop& stop, std::string& error,
            Interrupt& interrupt, std::vector<TRELIX_TrajPoint>* all_points) {
    const TRELIX_BaseTrajData_InterpKey key = request.key;
    const std::vector<double>& requests = request.values;
    // Range and time only grow: the flight can end just past the last
    // request. Other attributes are searched along the whole flight.
    double x_stop = INFINITY;
    double t_stop = INFINITY;
    if (!requests.empty()) {
        double largest = -INFINITY;
        for (double r : requests) {
            largest = std::fmax(largest, r);
        }
        if (key == TRELIX_BaseTrajData_InterpKey::POS_X) {
            x_stop = largest;
        } else if (key == TRELIX_BaseTrajData_InterpKey::TIME) {
            t_stop = largest;
        }
    }
    Flight flight = fly(shot.props, shot.config, shot.stepping, elevation, x_stop, t_stop,
                        [&interrupt] { return interrupt.poll(); });
    stop = flight.stop;
    error.clear();
    if (stop == Stop::INTERRUPTED) {
        return false;
    }
    rows.clear();
    rows.reserve(requests.size());
    Cursor cursor;
    for (double value : requests) {
        TRELIX_TrajPoint point{};
        if (!interpolate(shot.props, flight, key, value, cursor, point)) {
            const TRELIX_TrajPoint& last = flight.points.back();
            error = "the trajectory never reaches " + request.name + " = " + text(value) + ": it ends at " + text(last.px) +
                     " ft down range after " + text(last.time) + " s, where " +
                     stop_reason(shot, stop);
            return false;
        }
        // The inputs are checked, so this is a last guard: a row is a
        // result only when every number in it is one.
        if (!std::isfinite(point.time) || !std::isfinite(point.px) || !std::isfinite(point.py) ||
            !std::isfinite(point.pz) || !std::isfinite(point.vx) || !std::isfinite(point.vy) ||
            !std::isfinite(point.vz) || !std::isfinite(point.mach) ||
            !std::isfinite(shot.props.spin_drift(point.time))) {
            error = "the trajectory has no finite values at " + text(point.time) + " s";
            return false;
        }
        rows.push_back(point);
    }
    if (all_points != nullptr) {
        *all_points = std::move(flight.points);
    }
    return true;
}

namespace {

PyObject* trajectory(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shot_obj, *config_obj, *at_obj, *key_obj, *drag_obj, *points_obj, *method_obj,
        *tolerance_obj, *fields_obj, *native_obj;
    if (!parse_arguments(args, kwargs, "trajectory", 3,
                         {{"shot", &shot_obj},
                          {"config", &config_obj},
                          {"at", &at_obj},
                          {"key", &key_obj},
                          {"drag_factor", &drag_obj},
                          {"points", &points_obj},
                          {"method", &method_obj},
                          {"tolerance", &tolerance_obj},
                          {"fields", &fields_obj},
                          {"native", &native_obj}})) {
        return nullptr;
    }
    Request request;
    Shot shot;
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
    const double row_bytes = native ? kNativeRowBytes : kDictRowBytes;
    if (!fits_in_memory(static_cast<double>(request.values.size()) * row_bytes,
                        std::to_string(request.values.size()) + " rows")) {
        return nullptr;
    }
    if (native && fields_obj != nullptr && fields_obj != Py_None) {
        PyErr_SetString(PyExc_ValueError,
                        "fields choose the entries of dict rows; native rows hold every point");
        return nullptr;
    }

    try {
        if (!read_shot(shot_obj, config_obj, drag_factor, shot)) {
            return nullptr;
        }
        std::vector<TRELIX_TrajPoint> points;
        std::vector<TRELIX_TrajPoint> all_points;
        Stop stop = Stop::NONE;
        std::string error;
        bool reached = false;
        {
            LongWork work;
            reached = fly_to(shot, shot.props.barrel_elevation, request, points, stop, error,
                             work.interrupt, want_points ? &all_points : nullptr);
        }
        if (!reached) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ValueError, error.c_str());
            }
            return nullptr;
        }
        // Dict rows are converted one by one; native rows, which hold only
        // the position of a row's values, are handed over in one sequence.
        PyRef rows;
        if (native) {
            for (TRELIX_TrajPoint& point : points) {
                const TRELIX_V3dT position =
                    row_position(shot.props, point, shot.props.spin_drift(point.time));
                point.px = position.x;
                point.py = position.y;
                point.pz = position.z;
            }
            rows.reset(make_points(points));
        } else {
            rows.reset(PyList_New(static_cast<Py_ssize_t>(points.size())));
            for (std::size_t i = 0; rows && i < points.size(); ++i) {
                PyObject* row = make_row(row_values(shot, points[i]), fields);
                if (row == nullptr) {
                    return nullptr;
                }
                PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row);
            }
        }
        if (!rows) {
            return nullptr;
        }
        const Summary summary{shot.props.barrel_elevation, shot.props.stability_coefficient,
                              shot.props.muzzle_velocity, stop};
        return make_result(summary, request, rows.release(),
                           want_points ? make_points(all_points) : Py_NewRef(Py_None));
    } catch (...) {
        raise_native();
        return nullptr;
    }
}

PyObject* derivative_evaluations(PyObject*, PyObject*) {
    return PyLong_FromLong(total_evaluations());
}

// ---- Module ---------------------------------------------------------------------------

int engine_exec(PyObject*) {
    if (trelix::trelix_import_capi(&api) < 0) {
        return -1;
    }
    PyRef traj_data(PyImport_ImportModule("py_orbitalquarry_exts.traj_data"));
    PyRef type(traj_data ? PyObject_GetAttrString(traj_data.get(), "NativizedBaseTrajSeq")
                         : nullptr);
    if (!type) {
        return -1;
    }
    if (!PyType_Check(type.get()) ||
        reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize !=
            static_cast<Py_ssize_t>(sizeof(NativizedBaseTrajSeqObject))) {
        PyErr_SetString(PyExc_ImportError,
                        "py_orbitalquarry_exts.traj_data.NativizedBaseTrajSeq is not the "
                        "sequence type of traj_data.h");
        return -1;
    }
    Py_XSETREF(seq_type, type.release());
    for (unsigned i = 0; i < kNames; ++i) {
        PyObject* name = PyUnicode_InternFromString(kNameTexts[i]);
        if (name == nullptr) {
            return -1;
        }
        Py_XSETREF(names[i], name);
    }
    // Signals reach Python only in its main thread; single calls made there
    // look at them while they run without the lock.
    PyRef threading(PyImport_ImportModule("threading"));
    PyRef main_thread(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr)
                                : nullptr);
    PyRef ident(main_thread ? PyObject_GetAttrString(main_thread.get(), "ident") : nullptr);
    if (!ident) {
        return -1;
    }
    main_thread_ident = PyLong_AsUnsignedLong(ident.get());
    return PyErr_Occurred() ? -1 : 0;
}

PyCFunction as_function(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

PyMethodDef engine_methods[] = {
    {"zero_elevation", as_function(zero_elevation), METH_VARARGS | METH_KEYWORDS,
     "zero_elevation(shot, config, zero_distance, drag_factor=1.0, method='adaptive',\n"
     "               tolerance=None) -> Angular\n\n"
     "Barrel elevation from the horizontal that puts the trajectory on the line of\n"
     "sight at zero_distance (a Distance along the line of sight, or feet)."},
    {"trajectory", as_function(trajectory), METH_VARARGS | METH_KEYWORDS,
     "trajectory(shot, config, at, key='position.x', drag_factor=1.0, points=False,\n"
     "           method='adaptive', tolerance=None, fields=None, native=False) -> dict\n\n"
     "Integrates the shot and returns {'rows': [...], 'key', 'stop',\n"
     "'stability_coefficient', 'barrel_elevation', 'muzzle_velocity', 'points'}.\n"
     "One row per value in `at`, where the attribute `key` first takes it\n"
     "(Distance or feet for positions, ft/s for velocities, seconds, Mach).\n"
     "Row fields: time (s), distance, los_distance, drop, windage, spin_drift\n"
     "(Distance), drop_angle, windage_angle (Angular), position (Vector, ft,\n"
     "spin drift and flat-fire Coriolis included), velocity (Vector, ft/s),\n"
     "speed (ft/s), mach, energy (ft-lb), ogw (lb); `fields` names the ones to\n"
     "build (default all). native=True gives the rows as one\n"
     "py_orbitalquarry_exts.traj_data.NativizedBaseTrajSeq instead: time,\n"
     "position (as in the rows), velocity and Mach per row, no Python objects."},
    {"derivative_evaluations", derivative_evaluations, METH_NOARGS,
     "derivative_evaluations() -> int\n\n"
     "Evaluations of the equations of motion by all flights since the engine loaded\n"
     "(a measure of integration work for benchmarks and tests)."},
    {"trajectories", as_function(trajectories), METH_VARARGS | METH_KEYWORDS, kTrajectoriesDoc},
    {"monte_carlo", as_function(monte_carlo), METH_VARARGS | METH_KEYWORDS, kMonteCarloDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&engine_exec)},
    {0, nullptr},
};

PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT,
    "trelix_example_engine",
    "Point-mass trajectory engine on the py_orbitalquarry_exts.bind C-API.",
    0,
    engine_methods,
    engine_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace engine

PyMODINIT_FUNC PyInit_trelix_example_engine(void) {
    return PyModuleDef_Init(&engine::engine_module);
}
