// Core readers that build core records straight from Python objects.
//
// Each takes a borrowed reference, runs with the interpreter lock held and
// reports failure only by leaving a Python exception set (the record it
// returns is then empty or all zero).
#pragma once

#include <Python.h>

#include "base_types.h"

namespace trelix {

// Drag table (list of points with `Mach` and `CD`) to monotone cubic segments.
TRELIX_Curve TRELIX_Curve_fromPylist(PyObject* data_points);
// The Mach numbers of the same table, in table order.
TRELIX_MachList TRELIX_MachList_fromPylist(PyObject* data_points);

TRELIX_Config TRELIX_Config_fromPyObject(PyObject* obj);
TRELIX_Atmosphere TRELIX_Atmosphere_fromPyObject(PyObject* obj);

}  // namespace trelix
