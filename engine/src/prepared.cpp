// trelix_engine.PreparedShot (prepared.h). The object owns one Shot, built
// by the same reader the calls use and never changed afterwards: a new
// elevation makes a new object.
#include "prepared.h"

#include <new>
#include <string>

#include "arguments.h"
#include "flight.h"
#include "pyref.h"

namespace engine {

using trelix::PyRef;

namespace {

struct PreparedObject {
    PyObject_HEAD
    Shot shot;
};

PyTypeObject* prepared_type = nullptr;

PreparedObject* as_prepared(PyObject* obj) { return reinterpret_cast<PreparedObject*>(obj); }

// A new object holding `shot` (moved in).
PyObject* wrap(Shot&& shot) {
    PyObject* obj = PyType_GenericAlloc(prepared_type, 0);
    if (obj == nullptr) {
        return nullptr;
    }
    new (&as_prepared(obj)->shot) Shot(std::move(shot));
    return obj;
}

void prepared_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    as_prepared(obj)->shot.~Shot();
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* prepared_repr(PyObject* obj) {
    const trelix::TRELIX_ShotProps& p = as_prepared(obj)->shot.props;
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
        Shot shot = as_prepared(obj)->shot;
        std::string error;
        if (!vary(shot, variation, error)) {
            PyErr_SetString(PyExc_ValueError, error.c_str());
            return nullptr;
        }
        return wrap(std::move(shot));
    } catch (...) {
        raise_native();
        return nullptr;
    }
}

PyObject* get_number(PyObject* obj, void* which) {
    const trelix::TRELIX_ShotProps& p = as_prepared(obj)->shot.props;
    const std::string name = static_cast<const char*>(which);
    if (name == "barrel_elevation") {
        return api.rad_from_c(p.barrel_elevation);
    }
    if (name == "muzzle_velocity") {
        return PyFloat_FromDouble(p.muzzle_velocity);
    }
    return PyFloat_FromDouble(p.stability_coefficient);
}

PyMethodDef prepared_methods[] = {
    {"with_elevation", with_elevation, METH_O, kWithElevationDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef prepared_getset[] = {
    {"barrel_elevation", get_number, nullptr, "The barrel elevation the shot flies at (Angular).",
     const_cast<char*>("barrel_elevation")},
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
    "does not change it (prepare again to see the change).";

PyType_Slot prepared_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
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
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    prepared_slots,
};

}  // namespace

bool make_prepared_type() {
    PyObject* type = PyType_FromSpec(&prepared_spec);
    if (type == nullptr) {
        return false;
    }
    Py_XSETREF(prepared_type, reinterpret_cast<PyTypeObject*>(type));
    return true;
}

bool is_prepared(PyObject* obj) { return prepared_type != nullptr && Py_IS_TYPE(obj, prepared_type); }

const Shot& prepared_records(PyObject* obj) { return as_prepared(obj)->shot; }

PyObject* prepared_type_object() { return reinterpret_cast<PyObject*>(prepared_type); }

bool read_shot_or_prepared(PyObject* shot_obj, PyObject* config_obj, double drag_factor,
                           Shot& shot) {
    if (is_prepared(shot_obj)) {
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
        return wrap(std::move(shot));
    } catch (...) {
        raise_native();
        return nullptr;
    }
}

}  // namespace engine
