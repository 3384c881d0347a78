// tiny_engine._core: the smallest useful trajectory engine. It reads a shot
// through bind's C API and evaluates the shot's drag on the native core.
#include <Python.h>

#include <exception>

#include "capi.h"  // C++17: from py_orbitalquarry_exts.get_include()

namespace {

trelix::TRELIX_CApi api;

// drag(shot, mach) -> (drag term at mach, bc, muzzle velocity in ft/s)
PyObject* drag(PyObject*, PyObject* args) {
    PyObject* shot = nullptr;
    double mach = 0.0;
    if (!PyArg_ParseTuple(args, "Od", &shot, &mach)) {
        return nullptr;
    }
    trelix::TRELIX_ShotProps props = api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    if (PyErr_Occurred()) {  // the C API's error contract: test after every call
        return nullptr;
    }
    try {
        return Py_BuildValue("(ddd)", props.drag_by_mach(mach), props.bc, props.muzzle_velocity);
    } catch (const std::exception& error) {  // never let a C++ exception reach Python
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"drag", drag, METH_VARARGS, "drag(shot, mach) -> (drag term, bc, muzzle velocity ft/s)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_core", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    // Imports py_orbitalquarry_exts.bind and checks its table and record
    // layouts against the headers this file was compiled with.
    if (trelix::trelix_import_capi(&api) < 0) {
        return nullptr;
    }
    return PyModule_Create(&module);
}
