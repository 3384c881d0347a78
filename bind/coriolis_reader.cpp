// Coriolis object to TRELIX_Coriolis.
#include "capi.h"

namespace trelix {

// Not written yet: fails cleanly so that the table can be published.
TRELIX_Coriolis TRELIX_Coriolis_from_pyobject(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "TRELIX_Coriolis_from_pyobject"); return {}; }

}  // namespace trelix
