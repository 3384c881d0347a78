// The C-level interface of py_orbitalquarry_exts.bind.
//
// The module publishes twelve functions in its attribute `__pyx_capi__`, a
// dict of capsules keyed by function name; each capsule is named by the
// function's signature string below. An engine fills a TRELIX_CApi with
// trelix_import_capi() and calls through it with the interpreter lock held.
//
// Error contract: on failure a function leaves a Python exception set and
// returns its fixed failure value (null, key 0, a zero or empty record), so
// callers test PyErr_Occurred() after every call.
#pragma once

#include <Python.h>

#include <cstring>

#include "base_types.h"
#include "pyref.h"

namespace trelix {

enum class TRELIX_BaseTrajData_InterpKey : int {
    TIME = 0,
    MACH = 1,
    POS_X = 2,
    POS_Y = 3,
    POS_Z = 4,
    VEL_X = 5,
    VEL_Y = 6,
    VEL_Z = 7,
};

}  // namespace trelix

// Optional arguments of TRELIX_ShotProps_from_pyobject. The tag and layout
// are fixed: engines built elsewhere fill it in. `count` is the number of
// optional values set (0 or 1).
struct __pyx_opt_args_21py_orbitalquarry_exts_4bind_TRELIX_ShotProps_from_pyobject {
    int count;
    double engine_param;
};

namespace trelix {

using TRELIX_ShotProps_OptArgs =
    __pyx_opt_args_21py_orbitalquarry_exts_4bind_TRELIX_ShotProps_from_pyobject;

// ---- The twelve functions -----------------------------------------------------

PyObject* _key_to_attribute(TRELIX_BaseTrajData_InterpKey key);
PyObject* v3d_to_vector(const TRELIX_V3dT* v);
PyObject* feet_from_c(double value);
PyObject* rad_from_c(double value);
TRELIX_BaseTrajData_InterpKey _attribute_to_key(PyObject* name);
TRELIX_Atmosphere TRELIX_Atmosphere_from_pyobject(PyObject* atmo);
TRELIX_Config TRELIX_Config_from_pyobject(PyObject* config);
TRELIX_Coriolis TRELIX_Coriolis_from_pyobject(PyObject* coriolis);
TRELIX_Curve TRELIX_Curve_from_pylist(PyObject* data_points);
TRELIX_MachList TRELIX_MachList_from_pylist(PyObject* data_points);
TRELIX_ShotProps TRELIX_ShotProps_from_pyobject(
    PyObject* shot_info, TRELIX_ShotProps_OptArgs* __pyx_optional_args);
TRELIX_WindSock TRELIX_WindSock_from_pytuple(PyObject* winds);

// ---- Function pointer types and the table an engine imports -------------------

using TRELIX_key_to_attribute_t = PyObject* (*)(TRELIX_BaseTrajData_InterpKey);
using TRELIX_v3d_to_vector_t = PyObject* (*)(const TRELIX_V3dT*);
using TRELIX_feet_from_c_t = PyObject* (*)(double);
using TRELIX_rad_from_c_t = PyObject* (*)(double);
using TRELIX_attribute_to_key_t = TRELIX_BaseTrajData_InterpKey (*)(PyObject*);
using TRELIX_Atmosphere_from_pyobject_t = TRELIX_Atmosphere (*)(PyObject*);
using TRELIX_Config_from_pyobject_t = TRELIX_Config (*)(PyObject*);
using TRELIX_Coriolis_from_pyobject_t = TRELIX_Coriolis (*)(PyObject*);
using TRELIX_Curve_from_pylist_t = TRELIX_Curve (*)(PyObject*);
using TRELIX_MachList_from_pylist_t = TRELIX_MachList (*)(PyObject*);
using TRELIX_ShotProps_from_pyobject_t =
    TRELIX_ShotProps (*)(PyObject*, TRELIX_ShotProps_OptArgs*);
using TRELIX_WindSock_from_pytuple_t = TRELIX_WindSock (*)(PyObject*);

struct TRELIX_CApi {
    TRELIX_key_to_attribute_t _key_to_attribute;
    TRELIX_v3d_to_vector_t v3d_to_vector;
    TRELIX_feet_from_c_t feet_from_c;
    TRELIX_rad_from_c_t rad_from_c;
    TRELIX_attribute_to_key_t _attribute_to_key;
    TRELIX_Atmosphere_from_pyobject_t TRELIX_Atmosphere_from_pyobject;
    TRELIX_Config_from_pyobject_t TRELIX_Config_from_pyobject;
    TRELIX_Coriolis_from_pyobject_t TRELIX_Coriolis_from_pyobject;
    TRELIX_Curve_from_pylist_t TRELIX_Curve_from_pylist;
    TRELIX_MachList_from_pylist_t TRELIX_MachList_from_pylist;
    TRELIX_ShotProps_from_pyobject_t TRELIX_ShotProps_from_pyobject;
    TRELIX_WindSock_from_pytuple_t TRELIX_WindSock_from_pytuple;
};

// Keys and capsule names, in the order the module publishes them.
struct TRELIX_CApiRow {
    const char* key;
    const char* signature;
};

inline constexpr int TRELIX_CAPI_ROWS = 12;

inline constexpr TRELIX_CApiRow TRELIX_CAPI_TABLE[TRELIX_CAPI_ROWS] = {
    {"_key_to_attribute",
     "PyObject *(__PYX_ENUM_CLASS_DECL trelix::TRELIX_BaseTrajData_InterpKey)"},
    {"v3d_to_vector", "PyObject *(trelix::TRELIX_V3dT const *)"},
    {"feet_from_c", "PyObject *(double)"},
    {"rad_from_c", "PyObject *(double)"},
    {"_attribute_to_key",
     "__PYX_ENUM_CLASS_DECL trelix::TRELIX_BaseTrajData_InterpKey (PyObject *)"},
    {"TRELIX_Atmosphere_from_pyobject", "trelix::TRELIX_Atmosphere (PyObject *)"},
    {"TRELIX_Config_from_pyobject", "trelix::TRELIX_Config (PyObject *)"},
    {"TRELIX_Coriolis_from_pyobject", "trelix::TRELIX_Coriolis (PyObject *)"},
    {"TRELIX_Curve_from_pylist", "trelix::TRELIX_Curve (PyObject *)"},
    {"TRELIX_MachList_from_pylist", "trelix::TRELIX_MachList (PyObject *)"},
    {"TRELIX_ShotProps_from_pyobject",
     "trelix::TRELIX_ShotProps (PyObject *, struct "
     "__pyx_opt_args_21py_orbitalquarry_exts_4bind_TRELIX_ShotProps_from_pyobject "
     "*__pyx_optional_args)"},
    {"TRELIX_WindSock_from_pytuple", "trelix::TRELIX_WindSock (PyObject *)"},
};

// Imports py_orbitalquarry_exts.bind and fills `api` from its __pyx_capi__.
// Returns 0 on success; -1 with a Python exception set, leaving `api`
// untouched: ImportError when a function is missing from the table,
// TypeError when its capsule carries another signature than this header's.
inline int trelix_import_capi(TRELIX_CApi* api) {
    static const char* const module_name = "py_orbitalquarry_exts.bind";
    PyRef module(PyImport_ImportModule(module_name));
    if (!module) {
        return -1;
    }
    PyRef table(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
    if (!table) {
        return -1;
    }
    if (!PyDict_Check(table.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__pyx_capi__ is not a dict (got %.200s)",
                     module_name, Py_TYPE(table.get())->tp_name);
        return -1;
    }
    void* slots[TRELIX_CAPI_ROWS];
    for (int i = 0; i < TRELIX_CAPI_ROWS; ++i) {
        const TRELIX_CApiRow& row = TRELIX_CAPI_TABLE[i];
        PyRef key(PyUnicode_FromString(row.key));
        if (!key) {
            return -1;
        }
        // Borrowed; the table keeps it alive while we read it.
        PyObject* capsule = PyDict_GetItemWithError(table.get(), key.get());
        if (capsule == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ImportError,
                             "%.200s does not export expected C function %.200s",
                             module_name, row.key);
            }
            return -1;
        }
        // A capsule without a name reports null and sets no error.
        const char* name = nullptr;
        if (PyCapsule_CheckExact(capsule)) {
            name = PyCapsule_GetName(capsule);
            if (name == nullptr && PyErr_Occurred()) {
                return -1;
            }
        }
        if (name == nullptr || std::strcmp(name, row.signature) != 0) {
            if (PyCapsule_CheckExact(capsule)) {
                PyErr_Format(PyExc_TypeError,
                             "C function %.200s.%.200s has wrong signature "
                             "(expected %.500s, got %.500s)",
                             module_name, row.key, row.signature,
                             name != nullptr ? name : "(none)");
            } else {
                PyErr_Format(PyExc_TypeError,
                             "C function %.200s.%.200s has wrong signature "
                             "(expected %.500s, got %.200s object)",
                             module_name, row.key, row.signature,
                             Py_TYPE(capsule)->tp_name);
            }
            return -1;
        }
        slots[i] = PyCapsule_GetPointer(capsule, row.signature);
        if (slots[i] == nullptr) {
            return -1;
        }
    }
    api->_key_to_attribute = reinterpret_cast<TRELIX_key_to_attribute_t>(slots[0]);
    api->v3d_to_vector = reinterpret_cast<TRELIX_v3d_to_vector_t>(slots[1]);
    api->feet_from_c = reinterpret_cast<TRELIX_feet_from_c_t>(slots[2]);
    api->rad_from_c = reinterpret_cast<TRELIX_rad_from_c_t>(slots[3]);
    api->_attribute_to_key = reinterpret_cast<TRELIX_attribute_to_key_t>(slots[4]);
    api->TRELIX_Atmosphere_from_pyobject =
        reinterpret_cast<TRELIX_Atmosphere_from_pyobject_t>(slots[5]);
    api->TRELIX_Config_from_pyobject =
        reinterpret_cast<TRELIX_Config_from_pyobject_t>(slots[6]);
    api->TRELIX_Coriolis_from_pyobject =
        reinterpret_cast<TRELIX_Coriolis_from_pyobject_t>(slots[7]);
    api->TRELIX_Curve_from_pylist =
        reinterpret_cast<TRELIX_Curve_from_pylist_t>(slots[8]);
    api->TRELIX_MachList_from_pylist =
        reinterpret_cast<TRELIX_MachList_from_pylist_t>(slots[9]);
    api->TRELIX_ShotProps_from_pyobject =
        reinterpret_cast<TRELIX_ShotProps_from_pyobject_t>(slots[10]);
    api->TRELIX_WindSock_from_pytuple =
        reinterpret_cast<TRELIX_WindSock_from_pytuple_t>(slots[11]);
    return 0;
}

}  // namespace trelix
