// C-API wrappers of the config and atmosphere readers.
#include "capi.h"
#include "errors.h"
#include "py_readers.h"

namespace trelix {

TRELIX_Config TRELIX_Config_from_pyobject(PyObject* config) {
    TRELIX_Config result = TRELIX_Config_fromPyObject(config);
    if (PyErr_Occurred()) {
        add_traceback("py_orbitalquarry_exts.bind.TRELIX_Config_from_pyobject", 31);
        return TRELIX_Config{};
    }
    return result;
}

TRELIX_Atmosphere TRELIX_Atmosphere_from_pyobject(PyObject* atmo) {
    TRELIX_Atmosphere result = TRELIX_Atmosphere_fromPyObject(atmo);
    if (PyErr_Occurred()) {
        add_traceback("py_orbitalquarry_exts.bind.TRELIX_Atmosphere_from_pyobject", 37);
        return TRELIX_Atmosphere{};
    }
    return result;
}

}  // namespace trelix
