// C-API functions of the drag-table readers.
#include "capi.h"
#include "errors.h"
#include "py_readers.h"
#include "traceback_lines.h"

namespace trelix {

// A failure returns a value-initialized record with a Python exception pending, so callers tell it
// from a real result by PyErr_Occurred().
TRELIX_Curve TRELIX_Curve_from_pylist(PyObject* data_points) {
    return call_core_reader<TRELIX_Curve>(
        TRELIX_Curve_fromPylist, data_points,
        "py_orbitalquarry_exts.bind.TRELIX_Curve_from_pylist", tb_line::curve_entry,
        tb_line::curve);
}

// Enter with no exception pending: call_core_reader checks PyErr_Occurred() after the read and
// would discard a good list.
TRELIX_MachList TRELIX_MachList_from_pylist(PyObject* data_points) {
    return call_core_reader<TRELIX_MachList>(
        TRELIX_MachList_fromPylist, data_points,
        "py_orbitalquarry_exts.bind.TRELIX_MachList_from_pylist", tb_line::mach_list_entry,
        tb_line::mach_list);
}

}  // namespace trelix
