// C-API functions of the drag-table readers.
#include "capi.h"
#include "errors.h"
#include "py_readers.h"

namespace trelix {

TRELIX_Curve TRELIX_Curve_from_pylist(PyObject* data_points) {
    return call_core_reader<TRELIX_Curve>(
        TRELIX_Curve_fromPylist, data_points,
        "py_orbitalquarry_exts.bind.TRELIX_Curve_from_pylist", 50, 51);
}

TRELIX_MachList TRELIX_MachList_from_pylist(PyObject* data_points) {
    return call_core_reader<TRELIX_MachList>(
        TRELIX_MachList_fromPylist, data_points,
        "py_orbitalquarry_exts.bind.TRELIX_MachList_from_pylist", 42, 43);
}

}  // namespace trelix
