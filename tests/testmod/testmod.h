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

// Python -> core, for building records in tests. False with an exception set.
bool tuple_to_v3d(PyObject* obj, trelix::TRELIX_V3dT& out);
bool list_to_curve(PyObject* obj, trelix::TRELIX_Curve& out);        // sequence of 4-tuples
bool list_to_mach_list(PyObject* obj, trelix::TRELIX_MachList& out);  // sequence of floats
bool list_to_winds(PyObject* obj, std::vector<trelix::TRELIX_Wind>& out);  // sequence of 4-tuples

}  // namespace testmod
