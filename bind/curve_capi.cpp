// C-API wrappers of the drag-table readers.
#include "capi.h"
#include "errors.h"
#include "py_readers.h"

namespace trelix {

TRELIX_Curve TRELIX_Curve_from_pylist(PyObject* data_points) {
    TRELIX_Curve curve = TRELIX_Curve_fromPylist(data_points);
    if (PyErr_Occurred()) {
        add_traceback("py_orbitalquarry_exts.bind.TRELIX_Curve_from_pylist", 51);
        return {};
    }
    return curve;
}

TRELIX_MachList TRELIX_MachList_from_pylist(PyObject* data_points) {
    TRELIX_MachList mach_list = TRELIX_MachList_fromPylist(data_points);
    if (PyErr_Occurred()) {
        add_traceback("py_orbitalquarry_exts.bind.TRELIX_MachList_from_pylist", 43);
        return {};
    }
    return mach_list;
}

}  // namespace trelix
