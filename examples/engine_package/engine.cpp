// tiny_engine._core: the smallest trajectory engine that flies. It reads a
// shot through bind's C API and integrates its flight on the native core:
// drag by Mach number, the air at each height, the wind at each distance
// and the Earth's rotation, in the core's units (ft, ft/s, s).
#include <Python.h>

#include <cmath>
#include <exception>
#include <utility>

#include "capi.h"    // C++17: from py_orbitalquarry_exts.get_include()
#include "unwind.h"  // trelix::caught_forced_unwind(), for the catch (...) below

namespace {

using trelix::TRELIX_ShotProps;
using trelix::TRELIX_V3dT;

trelix::TRELIX_CApi api;

TRELIX_V3dT axpy(const TRELIX_V3dT& a, double k, const TRELIX_V3dT& b) {
    return {a.x + k * b.x, a.y + k * b.y, a.z + k * b.z};
}

struct State {
    TRELIX_V3dT position;  // ft: x down range, y up, z right
    TRELIX_V3dT velocity;  // ft/s
};

// The slope of the state: velocity, and the acceleration of drag (against
// the air's motion), gravity and Coriolis.
State slope(const TRELIX_ShotProps& p, double gravity, const State& s,
            const TRELIX_V3dT& wind) {
    const TRELIX_V3dT air = axpy(s.velocity, -1.0, wind);
    const double speed = std::sqrt(air.x * air.x + air.y * air.y + air.z * air.z);
    double density = 0.0;
    double sound = 0.0;
    p.atmo.update_density_factor_and_mach_for_altitude(p.altitude + s.position.y,
                                                       density, sound);
    const double k = density * p.drag_by_mach(speed / sound) * speed;
    TRELIX_V3dT accel{0.0, 0.0, 0.0};
    p.coriolis.coriolis_acceleration_local(s.velocity, accel);
    accel = axpy(accel, -k, air);
    accel.y += gravity;
    return {s.velocity, accel};
}

State advance(const State& s, double h, const State& d) {
    return {axpy(s.position, h, d.position), axpy(s.velocity, h, d.velocity)};
}

// Height and windage (ft) and time (s) at `distance` ft down range: classic
// fourth-order steps of `step` s, the wind held over each step.
PyObject* fly_record(TRELIX_ShotProps p, double gravity, double distance, double step) {
    const double e = p.barrel_elevation;
    const double a = p.barrel_azimuth;
    State s{{0.0, -p.sight_height, 0.0},
            {p.muzzle_velocity * std::cos(e) * std::cos(a),
             p.muzzle_velocity * std::sin(e),
             p.muzzle_velocity * std::cos(e) * std::sin(a)}};
    double time = 0.0;
    while (s.position.x < distance) {
        // The record's wind schedule: a cursor that moves on with the range.
        const TRELIX_V3dT wind = p.wind_sock.vector_for_range(s.position.x);
        const State k1 = slope(p, gravity, s, wind);
        const State k2 = slope(p, gravity, advance(s, step / 2, k1), wind);
        const State k3 = slope(p, gravity, advance(s, step / 2, k2), wind);
        const State k4 = slope(p, gravity, advance(s, step, k3), wind);
        const State last = s;
        s = advance(s, step / 6, k1);
        s = advance(s, step / 3, k2);
        s = advance(s, step / 3, k3);
        s = advance(s, step / 6, k4);
        time += step;
        if (s.velocity.x <= 0.0 || !std::isfinite(s.position.y)) {
            PyErr_SetString(PyExc_ValueError, "the bullet does not reach that distance");
            return nullptr;
        }
        if (s.position.x >= distance) {  // back to `distance` along the step
            const double f =
                (distance - last.position.x) / (s.position.x - last.position.x);
            const TRELIX_V3dT along = axpy(s.position, -1.0, last.position);
            const TRELIX_V3dT at = axpy(last.position, f, along);
            return Py_BuildValue("(ddd)", at.y, at.z, time - step + f * step);
        }
    }
    return Py_BuildValue("(ddd)", s.position.y, s.position.z, time);
}

// fly(shot, config, distance, step=0.0005) -> (height ft, windage ft, time s)
PyObject* fly(PyObject*, PyObject* args) {
    PyObject* shot = nullptr;
    PyObject* config = nullptr;
    double distance = 0.0;
    double step = 0.0005;
    if (!PyArg_ParseTuple(args, "OOd|d", &shot, &config, &distance, &step)) {
        return nullptr;
    }
    if (!(step > 0.0) || !(distance >= 0.0)) {
        PyErr_SetString(PyExc_ValueError, "fly() needs a step > 0 s and a distance >= 0");
        return nullptr;
    }
    TRELIX_ShotProps props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {  // the C API's error contract: test after every call
        return nullptr;
    }
    const trelix::TRELIX_Config settings = api.TRELIX_Config_from_pyobject(config);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    try {
        return fly_record(std::move(props), settings.cGravityConstant, distance, step);
    } catch (const std::exception& error) {  // never let a C++ exception reach Python
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    } catch (...) {
        // A thread the interpreter ends at exit is unwound: let it go on.
        if (trelix::caught_forced_unwind()) throw;
        PyErr_SetString(PyExc_RuntimeError, "fly() failed");
        return nullptr;
    }
}

// drag(shot, mach) -> (drag term at mach, bc, muzzle velocity in ft/s)
PyObject* drag(PyObject*, PyObject* args) {
    PyObject* shot = nullptr;
    double mach = 0.0;
    if (!PyArg_ParseTuple(args, "Od", &shot, &mach)) {
        return nullptr;
    }
    TRELIX_ShotProps props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    try {
        return Py_BuildValue("(ddd)", props.drag_by_mach(mach), props.bc,
                             props.muzzle_velocity);
    } catch (const std::exception& error) {  // never let a C++ exception reach Python
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"fly", fly, METH_VARARGS,
     "fly(shot, config, distance ft, step=0.0005 s) -> (height ft, windage ft, time s)"},
    {"drag", drag, METH_VARARGS,
     "drag(shot, mach) -> (drag term, bc, muzzle velocity ft/s)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_core", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    // Imports py_orbitalquarry_exts.bind and checks its table and record
    // layouts against the headers this file was compiled with.
    if (trelix::trelix_import_capi(&api) < 0) {
        return nullptr;
    }
    return PyModule_Create(&module);
}
