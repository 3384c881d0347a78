// Core values back to py_orbitalquarry objects.
#include "capi.h"
#include "convert.h"
#include "errors.h"
#include "pyref.h"
#include "state.h"
#include "traceback_lines.h"

namespace trelix {

namespace {

// Vector(x, y, z) with the class looked up afresh, so a rebound module
// attribute takes effect at once.
PyObject* make_vector(const TRELIX_V3dT& v) {
    PyRef vector_class(lookup_module_global(S().Vector));
    if (!vector_class) {
        return nullptr;
    }
    PyRef x(PyFloat_FromDouble(v.x));
    if (!x) {
        return nullptr;
    }
    PyRef y(PyFloat_FromDouble(v.y));
    if (!y) {
        return nullptr;
    }
    PyRef z(PyFloat_FromDouble(v.z));
    if (!z) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(vector_class.get(), x.get(), y.get(), z.get(),
                                        nullptr);
}

// class_name(value, Unit.<member_name>), all names looked up at this call.
PyObject* make_measure(PyObject* class_name, double value, PyObject* member_name) {
    PyRef measure_class(lookup_module_global(class_name));
    if (!measure_class) {
        return nullptr;
    }
    // Declared before the float so the float goes first, then the member,
    // then the class.
    PyRef member;
    PyRef number(PyFloat_FromDouble(value));
    if (!number) {
        return nullptr;
    }
    {
        PyRef unit(lookup_module_global(S().Unit));
        if (!unit) {
            return nullptr;
        }
        member = PyRef(PyObject_GetAttr(unit.get(), member_name));
    }
    if (!member) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(measure_class.get(), number.get(), member.get(),
                                        nullptr);
}

// Runs `make` under the converters' error contract: a call in another
// interpreter fails at `entry_line`, a failure of `make` adds the traceback
// entry at `line`.
template <typename Make>
PyObject* run_converter(const char* qualified_name, int entry_line, int line, Make make) {
    if (!in_module_interpreter()) {
        add_traceback(qualified_name, entry_line);
        return nullptr;
    }
    PyObject* result = make();
    if (result == nullptr) {
        add_traceback(qualified_name, line);
    }
    return result;
}

}  // namespace

PyObject* v3d_to_vector(const TRELIX_V3dT* v) {
    return run_converter("py_orbitalquarry_exts.bind.v3d_to_vector", tb_line::vector_entry,
                         tb_line::vector, [v] { return make_vector(*v); });
}

PyObject* feet_from_c(double value) {
    return run_converter("py_orbitalquarry_exts.bind.feet_from_c", tb_line::feet_entry,
                         tb_line::feet,
                         [value] { return make_measure(S().Distance, value, S().Foot); });
}

PyObject* rad_from_c(double value) {
    return run_converter("py_orbitalquarry_exts.bind.rad_from_c", tb_line::rad_entry,
                         tb_line::rad,
                         [value] { return make_measure(S().Angular, value, S().Radian); });
}

}  // namespace trelix
