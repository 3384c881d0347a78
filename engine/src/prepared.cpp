// trelix_engine.PreparedShot (prepared.h). The object owns one Shot, built
// by the same reader the calls use and never changed afterwards: a new
// elevation makes a new object.
//
// It also keeps the Python shot and config it was read from. What needs
// Python objects again - a pickle (a prepared shot sent to a Dask worker),
// a zero in conditions of its own (trelix_engine.shooting) - takes them,
// after checking that they still read as the object's records (barrel
// elevation aside, which the object carries itself): a pickled prepared
// shot travels as its shot, config and barrel elevation and is read, and
// checked, again on arrival, never as records trusted as they come.
#include "prepared.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "arguments.h"
#include "flight.h"
#include "pyref.h"
#include "unwind.h"

namespace engine {

using trelix::PyRef;

namespace {

struct Prepared {
    Shot shot;
    // What `shot` was read from (see the top of this file).
    PyRef shot_obj;
    PyRef config_obj;
};

struct PreparedObject {
    PyObject_HEAD
    Prepared held;
};

PyTypeObject* prepared_type = nullptr;

PreparedObject* as_prepared(PyObject* obj) { return reinterpret_cast<PreparedObject*>(obj); }

bool own_prepared(PyObject* obj) {
    return prepared_type != nullptr && Py_IS_TYPE(obj, prepared_type);
}

// A new object holding `shot` (moved in), read from `shot_obj` and
// `config_obj` (borrowed).
PyObject* wrap(Shot&& shot, PyObject* shot_obj, PyObject* config_obj) {
    PyObject* obj = PyType_GenericAlloc(prepared_type, 0);
    if (obj == nullptr) {
        return nullptr;
    }
    new (&as_prepared(obj)->held)
        Prepared{std::move(shot), PyRef::borrow(shot_obj), PyRef::borrow(config_obj)};
    return obj;
}

void prepared_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    as_prepared(obj)->held.~Prepared();
    type->tp_free(obj);
    Py_DECREF(type);
}

// A shot subclass may hold its prepared shot: the collector sees the references.
int prepared_traverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(as_prepared(obj)->held.shot_obj.get());
    Py_VISIT(as_prepared(obj)->held.config_obj.get());
    return 0;
}

int prepared_clear(PyObject* obj) {
    as_prepared(obj)->held.shot_obj.reset();
    as_prepared(obj)->held.config_obj.reset();
    return 0;
}

// ---- Records that read alike ------------------------------------------------------------

// The same bits: NaN is NaN, -0 is not 0.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(int a, int b) { return a == b; }
bool same(std::uint32_t a, std::uint32_t b) { return a == b; }
bool same(const trelix::TRELIX_V3dT& a, const trelix::TRELIX_V3dT& b) {
    return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z);
}
bool same(const trelix::TRELIX_CurvePoint& a, const trelix::TRELIX_CurvePoint& b) {
    return same(a.a, b.a) && same(a.b, b.b) && same(a.c, b.c) && same(a.d, b.d);
}
bool same(const trelix::TRELIX_Wind& a, const trelix::TRELIX_Wind& b) {
    return same(a.velocity, b.velocity) && same(a.direction_from, b.direction_from) &&
           same(a.until_distance, b.until_distance) &&
           same(a.MAX_DISTANCE_FEET, b.MAX_DISTANCE_FEET);
}
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) {
            return false;
        }
    }
    return true;
}
bool same(const trelix::TRELIX_WindSock& a, const trelix::TRELIX_WindSock& b) {
    return same(a.winds, b.winds) && same(a.current, b.current) &&
           same(a.next_range, b.next_range) && same(a.last_vector_cache, b.last_vector_cache);
}
bool same(const trelix::TRELIX_Atmosphere& a, const trelix::TRELIX_Atmosphere& b) {
    return same(a._t0, b._t0) && same(a._a0, b._a0) && same(a._p0, b._p0) &&
           same(a._mach, b._mach) && same(a.density_ratio, b.density_ratio) &&
           same(a.cLowestTempC, b.cLowestTempC);
}
bool same(const trelix::TRELIX_Coriolis& a, const trelix::TRELIX_Coriolis& b) {
    return same(a.sin_lat, b.sin_lat) && same(a.cos_lat, b.cos_lat) &&
           same(a.sin_az, b.sin_az) && same(a.cos_az, b.cos_az) &&
           same(a.range_east, b.range_east) && same(a.range_north, b.range_north) &&
           same(a.cross_east, b.cross_east) && same(a.cross_north, b.cross_north) &&
           same(a.flat_fire_only, b.flat_fire_only) &&
           same(a.muzzle_velocity_fps, b.muzzle_velocity_fps);
}
bool same(const trelix::TRELIX_Config& a, const trelix::TRELIX_Config& b) {
    return same(a.cStepMultiplier, b.cStepMultiplier) &&
           same(a.cZeroFindingAccuracy, b.cZeroFindingAccuracy) &&
           same(a.cMinimumVelocity, b.cMinimumVelocity) && same(a.cMaximumDrop, b.cMaximumDrop) &&
           same(a.cMaxIterations, b.cMaxIterations) &&
           same(a.cGravityConstant, b.cGravityConstant) &&
           same(a.cMinimumAltitude, b.cMinimumAltitude);
}

// Every field of the two shots' records but the barrel elevation.
bool same_but_elevation(const Shot& a, const Shot& b) {
    const trelix::TRELIX_ShotProps& p = a.props;
    const trelix::TRELIX_ShotProps& q = b.props;
    return same(p.bc, q.bc) && same(p.look_angle, q.look_angle) && same(p.twist, q.twist) &&
           same(p.length, q.length) && same(p.diameter, q.diameter) &&
           same(p.weight, q.weight) && same(p.barrel_azimuth, q.barrel_azimuth) &&
           same(p.sight_height, q.sight_height) && same(p.cant_cosine, q.cant_cosine) &&
           same(p.cant_sine, q.cant_sine) && same(p.altitude, q.altitude) &&
           same(p.engine_param, q.engine_param) && same(p.muzzle_velocity, q.muzzle_velocity) &&
           same(p.stability_coefficient, q.stability_coefficient) && same(p.curve, q.curve) &&
           same(p.mach_list, q.mach_list) && same(p.atmo, q.atmo) &&
           same(p.coriolis, q.coriolis) && same(p.wind_sock, q.wind_sock) &&
           same(static_cast<std::uint32_t>(p.traj_flags), static_cast<std::uint32_t>(q.traj_flags)) &&
           same(a.config, b.config) && same(a.stepping.time_step, b.stepping.time_step);
}

// The records that the prepared shot's Python shot and config give now, if
// they still give its own (barrel elevation aside). Otherwise false with a
// ValueError: "`use`, and these have changed since it was prepared ...".
bool read_again(PyObject* obj, const char* use, Shot& again) {
    const Prepared& held = as_prepared(obj)->held;
    const char* const changed = "%s, and these have changed since it was prepared%s: prepare it again";
    if (!held.shot_obj || !held.config_obj) {  // cleared by the collector
        PyErr_Format(PyExc_ValueError, changed, use, "");
        return false;
    }
    if (!read_shot(held.shot_obj.get(), held.config_obj.get(), 1.0, again)) {
        PyRef raised(PyErr_GetRaisedException());
        if (!PyErr_GivenExceptionMatches(raised.get(), PyExc_Exception)) {
            PyErr_SetRaisedException(raised.release());  // Ctrl-C and the like stay themselves
            return false;
        }
        PyRef said(PyObject_Str(raised.get()));
        const char* text = said ? PyUnicode_AsUTF8(said.get()) : nullptr;
        if (text == nullptr) {
            return false;
        }
        const std::string detail = std::string(" (they now read: ") + text + ")";
        PyErr_Format(PyExc_ValueError, changed, use, detail.c_str());
        return false;
    }
    if (!same_but_elevation(again, held.shot)) {
        PyErr_Format(PyExc_ValueError, changed, use, "");
        return false;
    }
    return true;
}

PyObject* prepared_repr(PyObject* obj) {
    const trelix::TRELIX_ShotProps& p = as_prepared(obj)->held.shot.props;
    const std::string text = "<trelix_engine.PreparedShot: " + engine::text(p.muzzle_velocity) +
                             " ft/s, bc " + engine::text(p.bc) + ", barrel elevation " +
                             engine::text(p.barrel_elevation) + " rad, " +
                             std::to_string(p.wind_sock.winds.size()) + " winds>";
    return PyUnicode_FromString(text.c_str());
}

const char* const kWithElevationDoc =
    "with_elevation(barrel_elevation) -> PreparedShot\n\n"
    "A prepared shot like this one with the barrel at `barrel_elevation` (an\n"
    "Angular or radians from the horizontal, e.g. zero_elevation()'s result),\n"
    "without reading the Python shot again.";

PyObject* with_elevation(PyObject* obj, PyObject* elevation_obj) {
    Variation variation;
    if (!number_from(elevation_obj, "_rad", "barrel_elevation", variation.barrel_elevation)) {
        return nullptr;
    }
    try {
        const Prepared& held = as_prepared(obj)->held;
        Shot shot = held.shot;
        std::string error;
        if (!vary(shot, variation, error)) {
            PyErr_SetString(PyExc_ValueError, error.c_str());
            return nullptr;
        }
        return wrap(std::move(shot), held.shot_obj.get(), held.config_obj.get());
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the host ending this thread at exit
        }
        raise_native();
        return nullptr;
    }
}

// How a pickled prepared shot travels.
const char* const kTravels =
    "a PreparedShot is pickled as the shot and config it was read from (and read again "
    "from them on arrival)";

const char* const kReduceDoc =
    "__reduce__() -> (callable, args)\n\n"
    "Pickled, a prepared shot is its Python shot and config (and its barrel\n"
    "elevation, where that is not the shot's own): unpickling prepares them\n"
    "again, with every check of prepare() and with_elevation(). They must\n"
    "read as they did when it was prepared (ValueError otherwise).";

PyObject* reduce(PyObject* obj, PyObject*) {
    try {
        Shot again;
        if (!read_again(obj, kTravels, again)) {
            return nullptr;
        }
        const Prepared& held = as_prepared(obj)->held;
        const double elevation = held.shot.props.barrel_elevation;
        if (same(again.props.barrel_elevation, elevation)) {
            PyRef module(PyImport_ImportModule("trelix_engine._native"));
            PyRef prepare_call(module ? PyObject_GetAttrString(module.get(), "prepare") : nullptr);
            if (!prepare_call) {
                return nullptr;
            }
            return Py_BuildValue("O(OO)", prepare_call.get(), held.shot_obj.get(),
                                 held.config_obj.get());
        }
        // The shot as read, then the elevation (checked again as with_elevation checks it).
        PyRef as_read(wrap(std::move(again), held.shot_obj.get(), held.config_obj.get()));
        PyRef method(as_read ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(prepared_type),
                                                      "with_elevation")
                             : nullptr);
        if (!method) {
            return nullptr;
        }
        return Py_BuildValue("O(Od)", method.get(), as_read.get(), elevation);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the host ending this thread at exit
        }
        raise_native();
        return nullptr;
    }
}

const char* const kInputsDoc =
    "_inputs(use) -> (shot, config)\n\n"
    "The Python shot and config this prepared shot was read from, once they are\n"
    "seen to read as it still (its barrel elevation aside); otherwise a\n"
    "ValueError whose message starts with `use` (a str).";

PyObject* inputs(PyObject* obj, PyObject* use_obj) {
    if (!PyUnicode_Check(use_obj)) {
        PyErr_Format(PyExc_TypeError, "use must be a str, got %.100s", Py_TYPE(use_obj)->tp_name);
        return nullptr;
    }
    const char* use = PyUnicode_AsUTF8(use_obj);
    if (use == nullptr) {
        return nullptr;
    }
    try {
        Shot again;
        if (!read_again(obj, use, again)) {
            return nullptr;
        }
        const Prepared& held = as_prepared(obj)->held;
        return PyTuple_Pack(2, held.shot_obj.get(), held.config_obj.get());
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the host ending this thread at exit
        }
        raise_native();
        return nullptr;
    }
}

// It never changes: a copy is the object itself.
PyObject* copy_of(PyObject* obj, PyObject*) { return Py_NewRef(obj); }

PyObject* get_number(PyObject* obj, void* which) {
    const trelix::TRELIX_ShotProps& p = as_prepared(obj)->held.shot.props;
    const std::string name = static_cast<const char*>(which);
    if (name == "barrel_elevation") {
        return api.rad_from_c(p.barrel_elevation);
    }
    if (name == "look_angle") {
        return api.rad_from_c(p.look_angle);
    }
    if (name == "muzzle_velocity") {
        return PyFloat_FromDouble(p.muzzle_velocity);
    }
    return PyFloat_FromDouble(p.stability_coefficient);
}

PyMethodDef prepared_methods[] = {
    {"with_elevation", with_elevation, METH_O, kWithElevationDoc},
    {"__reduce__", reduce, METH_NOARGS, kReduceDoc},
    {"__copy__", copy_of, METH_NOARGS, "The prepared shot itself (it never changes)."},
    {"__deepcopy__", copy_of, METH_O, "The prepared shot itself (it never changes)."},
    {"_inputs", inputs, METH_O, kInputsDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef prepared_getset[] = {
    {"barrel_elevation", get_number, nullptr, "The barrel elevation the shot flies at (Angular).",
     const_cast<char*>("barrel_elevation")},
    {"look_angle", get_number, nullptr, "The slope of the line of sight (Angular).",
     const_cast<char*>("look_angle")},
    {"muzzle_velocity", get_number, nullptr, "Muzzle velocity, ft/s.",
     const_cast<char*>("muzzle_velocity")},
    {"stability_coefficient", get_number, nullptr, "The shot's stability coefficient.",
     const_cast<char*>("stability_coefficient")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char* const kPreparedShotDoc =
    "A shot and its config read once into the engine's native records\n"
    "(made by trelix_engine.prepare). Every call takes it in place of the shot,\n"
    "with config left out or None, and reads no Python object of the shot\n"
    "again. It is a snapshot: changing the Python shot or config afterwards\n"
    "does not change it (prepare again to see the change). Pickled (sent to\n"
    "a Dask worker) it travels as that shot and config and is prepared again\n"
    "on arrival: it pickles while they read as they did when it was prepared\n"
    "(a change of their barrel elevation aside).";

PyType_Slot prepared_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(prepared_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(prepared_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(prepared_repr)},
    {Py_tp_methods, prepared_methods},
    {Py_tp_getset, prepared_getset},
    {Py_tp_doc, const_cast<char*>(kPreparedShotDoc)},
    {0, nullptr},
};

PyType_Spec prepared_spec = {
    "trelix_engine._native.PreparedShot",
    static_cast<int>(sizeof(PreparedObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_HAVE_GC,
    prepared_slots,
};

}  // namespace

bool make_prepared_type() {
    // Made once: the module imported again (or reloaded) keeps the type, and
    // the prepared shots made before stay its own. (Bind serves one
    // interpreter per process, so no other interpreter loads this module.)
    if (prepared_type != nullptr) {
        return true;
    }
    PyObject* type = PyType_FromSpec(&prepared_spec);
    if (type == nullptr) {
        return false;
    }
    prepared_type = reinterpret_cast<PyTypeObject*>(type);
    return true;
}

bool is_prepared(PyObject* obj) {
    // Another copy of this module (loaded from another file) has a type of its own by this name.
    return own_prepared(obj) || std::strcmp(Py_TYPE(obj)->tp_name, prepared_spec.name) == 0;
}

const Shot& prepared_records(PyObject* obj) { return as_prepared(obj)->held.shot; }

PyObject* prepared_type_object() { return reinterpret_cast<PyObject*>(prepared_type); }

bool read_shot_or_prepared(PyObject* shot_obj, PyObject* config_obj, double drag_factor,
                           Shot& shot) {
    if (is_prepared(shot_obj) && !own_prepared(shot_obj)) {
        PyErr_SetString(PyExc_TypeError,
                        "a PreparedShot of another copy of the engine (trelix_engine._native "
                        "loaded from another file): prepare the shot again with this one");
        return false;
    }
    if (own_prepared(shot_obj)) {
        if (config_obj != nullptr && config_obj != Py_None) {
            PyErr_Format(PyExc_TypeError,
                         "a prepared shot holds its config: leave config out or pass None, "
                         "got %.100s",
                         Py_TYPE(config_obj)->tp_name);
            return false;
        }
        // Checked when prepared; the drag factor and the stepping stay the
        // call's own (the factor goes where the reader puts it).
        const Shot& prepared = prepared_records(shot_obj);
        shot.props = prepared.props;
        shot.props.engine_param = drag_factor;
        shot.config = prepared.config;
        shot.stepping.time_step = kBaseTimeStep * shot.config.cStepMultiplier;
        return true;
    }
    if (config_obj == nullptr || config_obj == Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "config is required with a py_orbitalquarry shot (only a prepared shot "
                        "holds its own)");
        return false;
    }
    return read_shot(shot_obj, config_obj, drag_factor, shot);
}

const char* const kPrepareDoc =
    "prepare($module, /, shot, config)\n--\n\n"
    "The shot read once: a PreparedShot.\n\n"
    "Reads the shot and the config once into the engine's native records and\n"
    "checks them as every call does. zero_elevation, trajectory, trajectories\n"
    "and monte_carlo take the result in place of the shot (config left out or\n"
    "None) and read nothing of the Python objects again; drag_factor, method\n"
    "and tolerance stay options of each call. The prepared shot is a snapshot:\n"
    "a later change of the shot or the config does not change it.";

PyObject* prepare(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shot_obj, *config_obj;
    static const char* const keywords[] = {"shot", "config", nullptr};
    if (!parse_call(args, kwargs, "OO:prepare", keywords, &shot_obj, &config_obj)) {
        return nullptr;
    }
    try {
        Shot shot;
        if (!read_shot_or_prepared(shot_obj, config_obj, 1.0, shot)) {
            return nullptr;
        }
        if (own_prepared(shot_obj)) {  // the same snapshot, read from the same objects
            const Prepared& held = as_prepared(shot_obj)->held;
            return wrap(std::move(shot), held.shot_obj.get(), held.config_obj.get());
        }
        return wrap(std::move(shot), shot_obj, config_obj);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the host ending this thread at exit
        }
        raise_native();
        return nullptr;
    }
}

}  // namespace engine
