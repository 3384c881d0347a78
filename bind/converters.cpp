// Core values back to py_orbitalquarry objects.
#include "capi.h"

namespace trelix {

// Not written yet: fails cleanly so that the table can be published.
PyObject* v3d_to_vector(const TRELIX_V3dT*) { PyErr_SetString(PyExc_NotImplementedError, "v3d_to_vector"); return nullptr; }
PyObject* feet_from_c(double) { PyErr_SetString(PyExc_NotImplementedError, "feet_from_c"); return nullptr; }
PyObject* rad_from_c(double) { PyErr_SetString(PyExc_NotImplementedError, "rad_from_c"); return nullptr; }

}  // namespace trelix
