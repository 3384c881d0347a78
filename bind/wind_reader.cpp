// Tuple of winds to TRELIX_WindSock.
#include "capi.h"

namespace trelix {

// Not written yet: fails cleanly so that the table can be published.
TRELIX_WindSock TRELIX_WindSock_from_pytuple(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "TRELIX_WindSock_from_pytuple"); return {}; }

}  // namespace trelix
