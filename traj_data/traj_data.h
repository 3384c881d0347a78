// Instance records of py_orbitalquarry_exts.traj_data.
//
// `bind` compares these sizes with the types it finds at load time, so a
// change here must be made on both sides.
#pragma once

#include <Python.h>

// One trajectory point: time, position, velocity (ft, ft/s) and Mach.
struct TRELIX_TrajPoint {
    double time;
    double px;
    double py;
    double pz;
    double vx;
    double vy;
    double vz;
    double mach;
};

struct NativizedBaseTrajDataObject {
    PyObject_HEAD
    TRELIX_TrajPoint point;
};

struct NativizedBaseTrajSeqObject {
    PyObject_HEAD
    TRELIX_TrajPoint* points;
    Py_ssize_t length;
    Py_ssize_t capacity;
};
