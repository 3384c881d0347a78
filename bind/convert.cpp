/*
 * Turns Python objects into C ints and resolves names for code that builds Python objects. Integer
 * conversion sends both direct ints and __int__ results through one range check, so neither can be
 * silently truncated. Name lookup reads the shared module state, trying the module dict before
 * builtins, and hands the caller an owned reference.
 */
#include "convert.h"

#include <climits>

#include "pyref.h"
#include "state.h"

namespace trelix {

namespace {

bool int_from_pylong(PyObject* value, int& out) {
    int overflow = 0;
    const long result = PyLong_AsLongAndOverflow(value, &overflow);
    if (result == -1 && PyErr_Occurred()) {
        return false;
    }
    // Overflow leaves result at -1 with no exception, so the flag must be tested too. 2147483648
    // fits a 64-bit long and fails the INT_MAX test; with a 32-bit long only the flag catches it.
    if (overflow != 0 || result < INT_MIN || result > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError,
                        "Python int too large to convert to C int");
        return false;
    }
    out = static_cast<int>(result);
    return true;
}

}  // namespace

bool as_int32(PyObject* obj, int& out) {
    if (PyLong_Check(obj)) {
        return int_from_pylong(obj, out);
    }
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
        }
        return false;
    }
    PyRef value(number->nb_int(obj));
    if (!value) {
        return false;
    }
    if (!PyLong_CheckExact(value.get())) {
        if (!PyLong_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(value.get())->tp_name);
            return false;
        }
        // A strict int subclass is still accepted unless the warning filters turn this warning
        // into an exception.
        if (PyErr_WarnFormat(
                PyExc_DeprecationWarning, 1,
                "__int__ returned non-int (type %.200s).  The ability to return an "
                "instance of a strict subclass of int is deprecated, and may be "
                "removed in a future version of Python.",
                Py_TYPE(value.get())->tp_name) < 0) {
            return false;
        }
    }
    return int_from_pylong(value.get(), out);
}

PyObject* lookup_module_global(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(g_module_state.dict, name);
    if (found != nullptr) {
        // The dict lookup lends its reference, whereas the builtins lookup below already returns
        // an owned one.
        return Py_NewRef(found);
    }
    if (PyErr_Occurred()) {
        return nullptr;  // a key's comparison failed: not a missing name
    }
    found = PyObject_GetAttr(g_module_state.builtins, name);
    if (found != nullptr) {
        return found;
    }
    // Only a missing attribute becomes NameError; other lookup errors reach the caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return nullptr;
}

}  // namespace trelix
