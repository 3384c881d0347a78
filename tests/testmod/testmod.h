// The test module _trelix_test: it uses bind the way a trajectory engine
// does (functions from __pyx_capi__, the core linked from the bind shared
// object) and exposes small wrappers to pytest.
//
// Each source file of the test module registers its wrappers with a
// static `Register` object, so files can be added without touching others.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <vector>

#include "base_types.h"
#include "capi.h"
#include "pyref.h"

namespace testmod {

std::vector<PyMethodDef>& methods();

struct Register {
    Register(std::initializer_list<PyMethodDef> defs) {
        for (const PyMethodDef& def : defs) {
            methods().push_back(def);
        }
    }
};

// Filled by trelix_import_capi() when the test module is imported.
extern trelix::TRELIX_CApi api;

// Python views of core records (new references, null on failure). Field
// names are the record's member names.
PyObject* v3d_to_tuple(const trelix::TRELIX_V3dT& v);
PyObject* config_to_dict(const trelix::TRELIX_Config& c);
PyObject* atmosphere_to_dict(const trelix::TRELIX_Atmosphere& a);
PyObject* curve_to_list(const trelix::TRELIX_Curve& curve);   // [(a, b, c, d), ...]
PyObject* mach_list_to_list(const trelix::TRELIX_MachList& mach_list);
PyObject* wind_to_tuple(const trelix::TRELIX_Wind& w);        // (velocity, direction_from, until_distance, MAX_DISTANCE_FEET)
PyObject* wind_sock_to_dict(const trelix::TRELIX_WindSock& ws);  // winds, current, next_range, last_vector_cache
PyObject* coriolis_to_dict(const trelix::TRELIX_Coriolis& c);
PyObject* shot_props_to_dict(const trelix::TRELIX_ShotProps& s);  // all members, nested records as above

// The fifteen numeric members of TRELIX_ShotProps, in the order of the
// record and of its full constructor's parameters; every list of them in
// this module is made from this one.
#define TESTMOD_SHOT_NUMBERS(X)                                                  \
    X(bc) X(look_angle) X(twist) X(length) X(diameter) X(weight) X(barrel_elevation) \
    X(barrel_azimuth) X(sight_height) X(cant_cosine) X(cant_sine) X(altitude)      \
    X(engine_param) X(muzzle_velocity) X(stability_coefficient)

struct ShotNumber {
    const char* name;
    double trelix::TRELIX_ShotProps::*member;
};

inline constexpr ShotNumber kShotNumbers[] = {
#define TESTMOD_SHOT_NUMBER(member) {#member, &trelix::TRELIX_ShotProps::member},
    TESTMOD_SHOT_NUMBERS(TESTMOD_SHOT_NUMBER)
#undef TESTMOD_SHOT_NUMBER
};
inline constexpr int kShotNumberCount = sizeof kShotNumbers / sizeof kShotNumbers[0];

// ---- What one call returned ------------------------------------------------------

// The result of one call of a reader or converter, taken apart: the Python
// view of the result (the result itself for an object result, null if that
// was null), the exception the call left pending, and whether the result
// is the function's failure value. The exception is taken off the thread
// before the view is built, so the conversion runs with none pending.
struct Outcome {
    trelix::PyRef view;
    trelix::PyRef raised;
    bool failure_value = false;
    bool view_failed = false;  // building the view itself failed; its error is pending
};

// Whether two doubles have the same bits (NaN payloads and signed zeros too).
bool same_bits(double a, double b);

// The records the C-API readers return.
#define TESTMOD_RECORDS(X)                                                          \
    X(TRELIX_Config) X(TRELIX_Atmosphere) X(TRELIX_Coriolis) X(TRELIX_Curve)         \
    X(TRELIX_MachList) X(TRELIX_ShotProps) X(TRELIX_WindSock)

// Whether a record is its reader's failure value: every number +0.0
// exactly, sequences empty, nested records their own failure values.
#define TESTMOD_DECLARE_IS_FAILURE_VALUE(Record) bool is_failure_value(const trelix::Record& r);
TESTMOD_RECORDS(TESTMOD_DECLARE_IS_FAILURE_VALUE)
#undef TESTMOD_DECLARE_IS_FAILURE_VALUE

Outcome outcome(PyObject* result);  // takes over the result
Outcome outcome(trelix::TRELIX_BaseTrajData_InterpKey key);
template <typename Record>  // made in testmod.cpp for each of TESTMOD_RECORDS
Outcome outcome(const Record& r);

// The view, or null with the call's exception (or the view's own error).
PyObject* view_or_raise(Outcome out);
// (view or None, exception or None); null with the view's own error.
PyObject* view_and_exception(Outcome out);

// Python -> core, for building records in tests. False with an exception set.
bool tuple_to_v3d(PyObject* obj, trelix::TRELIX_V3dT& out);
bool list_to_curve(PyObject* obj, trelix::TRELIX_Curve& out);        // sequence of 4-tuples
bool list_to_mach_list(PyObject* obj, trelix::TRELIX_MachList& out);  // sequence of floats
bool list_to_winds(PyObject* obj, std::vector<trelix::TRELIX_Wind>& out);  // sequence of 4-tuples

}  // namespace testmod
