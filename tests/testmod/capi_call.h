// One call of any function of the C-API table with its argument taken from
// Python objects: each parameter type of the table has one rule for reading
// its argument, so every wrapper of a C-API function is made from the
// function's pointer alone.
#pragma once

#include <Python.h>

#include <cstdint>

#include "testmod.h"

namespace testmod {

// The argument of one function, converted once so that a loop of calls
// measures only the function itself.
struct Call {
    int row = 0;
    PyObject* obj = nullptr;  // borrowed
    int key = 0;
    double value = 0.0;
    trelix::TRELIX_V3dT v{0.0, 0.0, 0.0};
    bool has_opt = false;
    trelix::TRELIX_ShotProps_OptArgs opt{0, 0.0};
};

namespace call_detail {

using Key = trelix::TRELIX_BaseTrajData_InterpKey;

// Each parameter type of the table takes its argument from `arg` (or, for
// the optional-arguments record, from `opt`: None or (count, engine_param)).
inline bool parse(Key*, PyObject* arg, PyObject*, Call& call) {
    // Any 32-bit value may reach the function, so pass it unchecked.
    const long key = PyLong_AsLong(arg);
    if (key == -1 && PyErr_Occurred()) {
        return false;
    }
    if (key < INT32_MIN || key > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "key out of 32-bit range");
        return false;
    }
    call.key = static_cast<int>(key);
    return true;
}
inline bool parse(const trelix::TRELIX_V3dT**, PyObject* arg, PyObject*, Call& call) {
    return tuple_to_v3d(arg, call.v);
}
inline bool parse(double*, PyObject* arg, PyObject*, Call& call) {
    call.value = PyFloat_AsDouble(arg);
    return !(call.value == -1.0 && PyErr_Occurred());
}
inline bool parse(PyObject**, PyObject*, PyObject*, Call&) { return true; }
inline bool parse(trelix::TRELIX_ShotProps_OptArgs**, PyObject*, PyObject* opt, Call& call) {
    if (opt != nullptr && opt != Py_None) {
        if (!PyArg_ParseTuple(opt, "id", &call.opt.count, &call.opt.engine_param)) {
            return false;
        }
        call.has_opt = true;
    }
    return true;
}

inline Key argument(Key*, Call& call) { return static_cast<Key>(call.key); }
inline const trelix::TRELIX_V3dT* argument(const trelix::TRELIX_V3dT**, Call& call) {
    return &call.v;
}
inline double argument(double*, Call& call) { return call.value; }
inline PyObject* argument(PyObject**, Call& call) { return call.obj; }
inline trelix::TRELIX_ShotProps_OptArgs* argument(trelix::TRELIX_ShotProps_OptArgs**,
                                                  Call& call) {
    return call.has_opt ? &call.opt : nullptr;
}

}  // namespace call_detail

// Reads the arguments of `function` into `call`; false with an exception set.
template <typename R, typename... A>
bool prepare_for(R (*)(A...), PyObject* arg, PyObject* opt, Call& call) {
    call.obj = arg;
    return (call_detail::parse(static_cast<A*>(nullptr), arg, opt, call) && ...);
}

// Calls `function` with the arguments read into `call`.
template <typename R, typename... A>
R invoke(R (*function)(A...), Call& call) {
    return function(call_detail::argument(static_cast<A*>(nullptr), call)...);
}

}  // namespace testmod
