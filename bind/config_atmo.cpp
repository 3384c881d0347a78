// C-API functions of the config and atmosphere readers.
#include "capi.h"
#include "errors.h"
#include "py_readers.h"
#include "traceback_lines.h"

namespace trelix {

// The record comes back by value and has no spare failure value, so a caller can tell a failed
// read from an all-zero config only by testing PyErr_Occurred().
TRELIX_Config TRELIX_Config_from_pyobject(PyObject* config) {
    return call_core_reader<TRELIX_Config>(
        TRELIX_Config_fromPyObject, config,
        "py_orbitalquarry_exts.bind.TRELIX_Config_from_pyobject", tb_line::config_entry,
        tb_line::config);
}

TRELIX_Atmosphere TRELIX_Atmosphere_from_pyobject(PyObject* atmo) {
    return call_core_reader<TRELIX_Atmosphere>(
        TRELIX_Atmosphere_fromPyObject, atmo,
        "py_orbitalquarry_exts.bind.TRELIX_Atmosphere_from_pyobject",
        tb_line::atmosphere_entry, tb_line::atmosphere);
}

}  // namespace trelix
