// Core readers that build core records straight from Python objects.
//
// Each takes a borrowed reference, runs with the interpreter lock held and
// reports failure only by leaving a Python exception set (the record it
// returns is then empty or all zero).
#pragma once

#include <Python.h>

#include "base_types.h"

namespace trelix {

// Double from any object, the conversion of every reader: exact floats
// directly (the host gives them the same value, and no Python code runs for
// them), everything else through the host's float conversion. False with the
// host's exception set on failure.
inline bool as_double(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    out = PyFloat_AsDouble(obj);
    return !(out == -1.0 && PyErr_Occurred());
}

// Drag table (list of points with `Mach` and `CD`) to monotone cubic segments.
TRELIX_Curve TRELIX_Curve_fromPylist(PyObject* data_points);
// The Mach numbers of the same table, in table order.
TRELIX_MachList TRELIX_MachList_fromPylist(PyObject* data_points);

TRELIX_Config TRELIX_Config_fromPyObject(PyObject* obj);
TRELIX_Atmosphere TRELIX_Atmosphere_fromPyObject(PyObject* obj);

}  // namespace trelix
