// Shot object to TRELIX_ShotProps.
#include "capi.h"

namespace trelix {

// Not written yet: fails cleanly so that the table can be published.
TRELIX_ShotProps TRELIX_ShotProps_from_pyobject(PyObject*, TRELIX_ShotProps_OptArgs*) { PyErr_SetString(PyExc_NotImplementedError, "TRELIX_ShotProps_from_pyobject"); return {}; }

}  // namespace trelix
