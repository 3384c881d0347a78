// Instance records of py_orbitalquarry_exts.traj_data.
//
// `bind` compares these sizes with the types it finds at load time, so a
// change here must be made on both sides. An engine gets the module's two
// types with TRELIX_TrajData_import (below), which makes sure they are the
// ones the module made.
#pragma once

#include <Python.h>

#include <cstdlib>
#include <cstring>

// One trajectory point: time, position, velocity (ft, ft/s) and Mach. The
// field order is the column order of the types' buffers.
struct TRELIX_TrajPoint {
    double time;  // s since the muzzle
    double px;    // ft down range
    double py;    // ft up
    double pz;    // ft cross range
    double vx;    // ft/s down range
    double vy;    // ft/s up
    double vz;    // ft/s cross range
    double mach;  // speed over the local speed of sound
};

struct NativizedBaseTrajDataObject {
    PyObject_HEAD
    TRELIX_TrajPoint point;
};

// `points` is a block of the C library's allocator (std::malloc/realloc),
// released with std::free when the sequence goes.
struct NativizedBaseTrajSeqObject {
    PyObject_HEAD
    TRELIX_TrajPoint* points;
    Py_ssize_t length;
    Py_ssize_t capacity;
};

// Gives `count` points to a sequence that holds none yet (one just made by
// calling NativizedBaseTrajSeq), in one block instead of `count` appends.
// An empty sequence has no memory a buffer could show, so this is safe
// whatever views of it exist. 0, or -1 with a Python exception set.
inline int TRELIX_TrajSeq_fill(PyObject* seq_obj, const TRELIX_TrajPoint* points,
                               Py_ssize_t count) {
    auto* seq = reinterpret_cast<NativizedBaseTrajSeqObject*>(seq_obj);
    if (seq->length != 0 || seq->points != nullptr) {
        PyErr_SetString(PyExc_ValueError, "TRELIX_TrajSeq_fill needs an empty sequence");
        return -1;
    }
    if (count <= 0) {
        return 0;
    }
    if (static_cast<size_t>(count) > PY_SSIZE_T_MAX / sizeof(TRELIX_TrajPoint)) {
        PyErr_NoMemory();
        return -1;
    }
    void* block = std::malloc(static_cast<size_t>(count) * sizeof(TRELIX_TrajPoint));
    if (block == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    std::memcpy(block, points, static_cast<size_t>(count) * sizeof(TRELIX_TrajPoint));
    seq->points = static_cast<TRELIX_TrajPoint*>(block);
    seq->length = count;
    seq->capacity = count;
    return 0;
}

// ---- The module's own types -------------------------------------------------------
//
// The module publishes its types in the capsule `_types` (named
// TRELIX_TRAJ_DATA_TYPES_CAPSULE), which only the module itself can make:
// a class put in the module's namespace in place of one of them (a Python
// class of the same instance size, say) is not accepted as the real type.

#define TRELIX_TRAJ_DATA_TYPES_CAPSULE "py_orbitalquarry_exts.traj_data._types"
// Raised with every change of TRELIX_TrajDataTypes or of the instance records.
#define TRELIX_TRAJ_DATA_TYPES_VERSION 1

struct TRELIX_TrajDataTypes {
    int version;                // TRELIX_TRAJ_DATA_TYPES_VERSION of the module
    PyTypeObject* data_type;    // NativizedBaseTrajData (borrowed)
    PyTypeObject* seq_type;     // NativizedBaseTrajSeq (borrowed)
    Py_ssize_t data_size;       // sizeof(NativizedBaseTrajDataObject) in the module
    Py_ssize_t seq_size;        // sizeof(NativizedBaseTrajSeqObject) in the module
};

// Imports py_orbitalquarry_exts.traj_data and gives new references to its
// real NativizedBaseTrajData and NativizedBaseTrajSeq types, after checking
// that the module's names still stand for them and that the module was
// built with this header's records. 0, or -1 with ImportError set (and both
// outputs left null).
inline int TRELIX_TrajData_import(PyTypeObject** data_type, PyTypeObject** seq_type) {
    static const char* const module_name = "py_orbitalquarry_exts.traj_data";
    *data_type = nullptr;
    *seq_type = nullptr;
    auto* types = static_cast<const TRELIX_TrajDataTypes*>(
        PyCapsule_Import(TRELIX_TRAJ_DATA_TYPES_CAPSULE, 0));
    if (types == nullptr) {
        // Kept as the cause: it tells what was found instead.
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_ImportError,
                     "%s does not publish its types (capsule %s): it is not the module "
                     "traj_data.h describes",
                     module_name, TRELIX_TRAJ_DATA_TYPES_CAPSULE);
        if (cause != nullptr) {
            PyObject* raised = PyErr_GetRaisedException();
            PyException_SetCause(raised, cause);  // steals cause
            PyErr_SetRaisedException(raised);
        }
        return -1;
    }
    if (types->version != TRELIX_TRAJ_DATA_TYPES_VERSION ||
        types->data_size != static_cast<Py_ssize_t>(sizeof(NativizedBaseTrajDataObject)) ||
        types->seq_size != static_cast<Py_ssize_t>(sizeof(NativizedBaseTrajSeqObject))) {
        PyErr_Format(PyExc_ImportError,
                     "%s was built with other records (types version %d, instance sizes "
                     "%zd and %zd) than the traj_data.h this module was compiled against "
                     "(version %d, sizes %zd and %zd); rebuild this module against the "
                     "installed py_orbitalquarry_exts",
                     module_name, types->version, types->data_size, types->seq_size,
                     TRELIX_TRAJ_DATA_TYPES_VERSION,
                     static_cast<Py_ssize_t>(sizeof(NativizedBaseTrajDataObject)),
                     static_cast<Py_ssize_t>(sizeof(NativizedBaseTrajSeqObject)));
        return -1;
    }
    PyObject* module = PyImport_ImportModule(module_name);  // cached by PyCapsule_Import
    if (module == nullptr) {
        return -1;
    }
    const char* const names[2] = {"NativizedBaseTrajData", "NativizedBaseTrajSeq"};
    PyTypeObject* const real[2] = {types->data_type, types->seq_type};
    for (int i = 0; i < 2; ++i) {
        PyObject* found = PyObject_GetAttrString(module, names[i]);
        if (found == nullptr) {
            Py_DECREF(module);
            return -1;
        }
        const bool same = found == reinterpret_cast<PyObject*>(real[i]);
        if (!same) {
            PyErr_Format(PyExc_ImportError,
                         "%s.%s is not the module's own type (found %.200R): the name was "
                         "rebound after the module was imported",
                         module_name, names[i], found);
        }
        Py_DECREF(found);
        if (!same) {
            Py_DECREF(module);
            return -1;
        }
    }
    Py_DECREF(module);
    Py_INCREF(types->data_type);
    Py_INCREF(types->seq_type);
    *data_type = types->data_type;
    *seq_type = types->seq_type;
    return 0;
}
