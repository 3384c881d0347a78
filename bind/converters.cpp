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

}  // namespace

PyObject* v3d_to_vector(const TRELIX_V3dT* v) {
    if (!in_module_interpreter()) {
        add_traceback("py_orbitalquarry_exts.bind.v3d_to_vector", tb_line::vector_entry);
        return nullptr;
    }
    PyObject* result = make_vector(*v);
    if (result == nullptr) {
        add_traceback("py_orbitalquarry_exts.bind.v3d_to_vector", tb_line::vector);
    }
    return result;
}

PyObject* feet_from_c(double value) {
    if (!in_module_interpreter()) {
        add_traceback("py_orbitalquarry_exts.bind.feet_from_c", tb_line::feet_entry);
        return nullptr;
    }
    PyObject* result = make_measure(S().Distance, value, S().Foot);
    if (result == nullptr) {
        add_traceback("py_orbitalquarry_exts.bind.feet_from_c", tb_line::feet);
    }
    return result;
}

PyObject* rad_from_c(double value) {
    if (!in_module_interpreter()) {
        add_traceback("py_orbitalquarry_exts.bind.rad_from_c", tb_line::rad_entry);
        return nullptr;
    }
    PyObject* result = make_measure(S().Angular, value, S().Radian);
    if (result == nullptr) {
        add_traceback("py_orbitalquarry_exts.bind.rad_from_c", tb_line::rad);
    }
    return result;
}

}  // namespace trelix
