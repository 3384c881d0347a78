// Instance records of py_orbitalquarry_exts.traj_data.
//
// `bind` compares these sizes with the types it finds at load time, so a
// change here must be made on both sides.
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
