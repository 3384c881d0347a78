// Interpolation keys and attribute names, both ways.
#include "capi.h"

namespace trelix {

// Not written yet: fails cleanly so that the table can be published.
PyObject* _key_to_attribute(TRELIX_BaseTrajData_InterpKey) { PyErr_SetString(PyExc_NotImplementedError, "_key_to_attribute"); return nullptr; }
TRELIX_BaseTrajData_InterpKey _attribute_to_key(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "_attribute_to_key"); return TRELIX_BaseTrajData_InterpKey::TIME; }

}  // namespace trelix
