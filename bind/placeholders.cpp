// Rows of the C-API table whose readers are not written yet. Each fails
// cleanly with NotImplementedError; delete an entry when its file lands.
#include "capi.h"

namespace trelix {

namespace {
void not_yet(const char* name) { PyErr_Format(PyExc_NotImplementedError, "%s", name); }
}  // namespace

PyObject* _key_to_attribute(TRELIX_BaseTrajData_InterpKey) { not_yet("_key_to_attribute"); return nullptr; }
TRELIX_BaseTrajData_InterpKey _attribute_to_key(PyObject*) { not_yet("_attribute_to_key"); return TRELIX_BaseTrajData_InterpKey::TIME; }
PyObject* v3d_to_vector(const TRELIX_V3dT*) { not_yet("v3d_to_vector"); return nullptr; }
PyObject* feet_from_c(double) { not_yet("feet_from_c"); return nullptr; }
PyObject* rad_from_c(double) { not_yet("rad_from_c"); return nullptr; }
TRELIX_Coriolis TRELIX_Coriolis_from_pyobject(PyObject*) { not_yet("TRELIX_Coriolis_from_pyobject"); return {}; }
TRELIX_WindSock TRELIX_WindSock_from_pytuple(PyObject*) { not_yet("TRELIX_WindSock_from_pytuple"); return {}; }
TRELIX_ShotProps TRELIX_ShotProps_from_pyobject(PyObject*, TRELIX_ShotProps_OptArgs*) { not_yet("TRELIX_ShotProps_from_pyobject"); return {}; }

}  // namespace trelix
