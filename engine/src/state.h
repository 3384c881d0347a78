// The records every room of the engine shares, the module's state, and the
// one mapping of native exceptions to Python ones.
//
// The module state is process-wide, set once when the module loads
// (module.cpp) and only read afterwards: the native threads of a batch and
// the flights run without the interpreter lock and without a module object
// at hand, and what they read - bind's C-API table, filled from its
// capsules - is the same for every interpreter of the process. The Python
// objects below (the points type, the interned names) are references the
// state owns for the life of the process (a new load replaces them), used
// with the lock held only.
#pragma once

#include <Python.h>

#include <string>

#include "base_types.h"
#include "capi.h"
#include "integrate.h"

namespace engine {

// ---- Module state ---------------------------------------------------------------------

// Filled from py_orbitalquarry_exts.bind.__pyx_capi__ when the module loads.
extern trelix::TRELIX_CApi api;
// py_orbitalquarry_exts.traj_data.NativizedBaseTrajSeq, whose instances
// hold a trajectory's integration points (traj_data.h).
extern PyObject* points_type;
// trelix_engine._native.FlightError, a ValueError subclass: a flight or a
// zero search that gave no result, its reason and quantities as attributes
// (results.h builds one from a FlightFailure); made by the first load of
// the module and kept for the process.
extern PyObject* flight_error_type;

// The names of a row's fields, in their order in a row, and of a result's
// keys: made and interned once when the module loads, not per row.
#define ENGINE_ROW_FIELDS(X)                                                              \
    X(time) X(distance) X(los_distance) X(drop) X(drop_angle) X(windage) X(windage_angle) \
    X(spin_drift) X(position) X(velocity) X(speed) X(mach) X(energy) X(ogw)
#define ENGINE_RESULT_KEYS(X)                                                          \
    X(rows) X(key) X(stop) X(stability_coefficient) X(barrel_elevation) X(muzzle_velocity) \
    X(points) X(columns)

enum Name : unsigned {
#define ENGINE_NAME(n) NAME_##n,
    ENGINE_ROW_FIELDS(ENGINE_NAME) ENGINE_RESULT_KEYS(ENGINE_NAME)
#undef ENGINE_NAME
    kNames
};
constexpr unsigned kRowFields = NAME_rows;  // the row fields come first
constexpr unsigned kAllRowFields = (1u << kRowFields) - 1;
extern const char* const kNameTexts[kNames];
extern PyObject* names[kNames];

// ---- Records ----------------------------------------------------------------------------

// The native records of one shot, read once per call (arguments.h) and
// read-only while it flies: each flight positions its own copy of the wind
// schedule.
struct Shot {
    trelix::TRELIX_ShotProps props;
    trelix::TRELIX_Config config;
    Stepping stepping;
};

// Short text of a number for messages ("3000", "0.5", "-1500").
std::string text(double value);

// ---- Native exceptions --------------------------------------------------------------------

// The Python exception a native exception stands for (only inside a catch
// block; `message` lives as long as the exception). Safe without the
// interpreter lock.
struct NativeError {
    PyObject* type;
    const char* message;
};
NativeError native_error();
// Turns a native exception into a Python one (only inside a catch block,
// with the lock held).
void raise_native();

// Makes FlightError and adds it to `module`; false with a Python error.
bool make_flight_error_type(PyObject* module);

}  // namespace engine
